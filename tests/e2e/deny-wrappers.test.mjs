// A deny rule for a command holds however the model wraps it: behind
// process wrappers and their options, inside find's actions, and when a
// shell or interpreter reads a program velq cannot see. Each form is
// refused and the file survives; near-misses still run.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCalls } from './lib/tool-call.mjs';

const WRAPPED = [
  // Process wrappers, with and without their options.
  'setsid rm x', 'setsid --fork --wait rm x', 'stdbuf -o0 rm x', 'stdbuf --output=L -e 0 rm x',
  'ionice rm x', 'ionice -c 3 -n7 rm x', 'chrt -o 0 rm x', 'chrt --idle 0 rm x', 'taskset -c 0 rm x',
  'taskset --cpu-list 0-1 rm x', 'flock -w 1 x.lock rm x', 'flock -n x.lock rm x', 'nohup rm x',
  'nice rm x', 'nice -n 5 rm x', 'nice --adjustment=5 rm x', 'timeout 5 rm x', 'timeout -s KILL 5 rm x',
  'timeout --kill-after=1 -v 5 rm x', 'env rm x', 'env -i PATH=/usr/bin:/bin rm x', 'env -u HOME -- rm x',
  'nohup nice -n 1 timeout 5 setsid rm x', 'command rm x', 'exec rm x', 'time -p rm x',
  'xargs rm < list', 'echo x | xargs -r rm', 'echo x | xargs -I{} rm {}', 'busybox rm x',
  'numactl --interleave=all rm x', 'unshare -U rm x', 'strace -f -o /dev/null rm x', 'prlimit --nofile=64 rm x',
  'fakeroot rm x', 'chroot / rm x', 'watch -n 1 rm x', 'script -qc "rm x" /dev/null',
  // What find runs or removes.
  'find . -name x -exec rm {} +', 'find . -name x -execdir rm {} \\;', 'find . -name x -ok rm {} \\;',
  'find . -name x -okdir rm {} +', 'find . -name x -delete', 'find -L . -maxdepth 1 -name x -delete',
  'find . -name x -exec /bin/rm -f {} +', 'find . -name x -exec nice rm {} \\;',
  // A shell or interpreter that reads a program velq cannot see.
  "printf 'rm x' | sh", "printf 'rm x' | bash -s", 'sh script.sh', 'bash ./script.sh', 'sh < script.sh',
  'bash -s < script.sh', 'echo script.sh | xargs sh', 'python3 < script.py', 'python3 script.py',
  'cat script.sh | env sh', "printf 'rm x' | nohup bash",
];

test("a deny rule bash(rm:*) refuses rm behind wrappers, find's actions and programs it cannot read",
  async (t) => {
    const server = await startMockModelServer(t);
    const sandbox = await sandboxFor(t);
    await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
    await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { deny: ['bash(rm:*)'] } }));
    await sandbox.writeFile('x', 'keep');
    await sandbox.writeFile('list', 'x\n');
    await sandbox.writeFile('script.sh', 'rm x\n');
    await sandbox.writeFile('script.py', "import os\nos.remove('x')\n");
    const { texts } = await runToolCalls(server, sandbox, WRAPPED.map((command) => ['bash', { command }]),
      { args: ['--permission-mode', 'danger-full-access'], timeoutMs: 120000 });
    const ran = WRAPPED.filter((form, i) => !/denied by rule 'bash\(rm:\*\)'/.test(texts[i]));
    assert.deepEqual(ran, [], 'forms that were not refused');
    assert.equal(readFileSync(join(sandbox.cwd, 'x'), 'utf8'), 'keep');
  });

test('near-misses of the deny rule still run; an allow rule covers a wrapped command it names', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({
    permissions: { deny: ['bash(rm:*)'], allow: ['bash(touch:*)', 'bash(echo:*)'] },
  }));
  await sandbox.writeFile('x', 'keep');
  const refusal = /^(tool '|Permission to use )/;
  const near = await runToolCalls(server, sandbox, [
    ['bash', { command: 'find . -name x -print' }],
    ['bash', { command: 'echo rm x' }],
    ['bash', { command: "sh -c 'echo hi'" }],
  ], { args: ['--permission-mode', 'danger-full-access'] });
  assert.doesNotMatch(near.texts[0], refusal);
  assert.match(near.texts[0], /\.\/x/);
  assert.match(near.texts[1], /rm x/);
  // A shell given a string runs what the text shows only to a reader of
  // that string: it stays an unknown command, which the deny rule takes.
  assert.match(near.texts[2], /denied by rule/);

  // Under workspace-write the allow rules alone let these run.
  const allowed = await runToolCalls(server, sandbox, [
    ['bash', { command: 'nice -n 5 touch made-by-nice' }],
    ['bash', { command: 'timeout 5 echo fine' }],
  ], { args: ['--permission-mode', 'workspace-write'] });
  for (const text of allowed.texts) assert.doesNotMatch(text, refusal);
  assert.ok(existsSync(join(sandbox.cwd, 'made-by-nice')));
  assert.match(allowed.texts[1], /fine/);
  assert.equal(readFileSync(join(sandbox.cwd, 'x'), 'utf8'), 'keep');
});
