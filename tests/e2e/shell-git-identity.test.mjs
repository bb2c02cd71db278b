// The bash tool's private home carries the user's git identity, and no
// child waits on an editor nobody sees: `git commit -qm` commits as the
// user, `git commit -a` without -m fails at once with git's own message.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCalls } from './lib/tool-call.mjs';

test("git in the bash tool commits with the user's identity and never waits on an editor", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { allow: ['bash'] } }));
  // The user's own global config, in velq's HOME.
  await writeFile(join(sandbox.home, '.gitconfig'), '[user]\n\tname = Ada Example\n\temail = ada@example.org\n');
  const env = { PATH: process.env.PATH, HOME: sandbox.home, GIT_CONFIG_NOSYSTEM: '1' };
  execFileSync('git', ['init', '-q', '-b', 'main'], { cwd: sandbox.cwd, env });
  await sandbox.writeFile('README.md', 'one\n');

  const first = await runToolCalls(server, sandbox, [
    ['bash', { command: 'git add README.md && git commit -qm x && git log -1 --format="%an <%ae>|%cn"' }],
  ], { args: ['--permission-mode', 'workspace-write'] });
  assert.match(first.texts[0], /Ada Example <ada@example\.org>\|Ada Example/, first.texts[0]);

  const second = await runToolCalls(server, sandbox, [
    ['bash', { command: 'echo x >> README.md; s=$(date +%s%N); git commit -a; echo "status=$?"; ' +
      'echo "ms=$(( ($(date +%s%N) - s) / 1000000 ))"; echo "editor=$EDITOR"' }],
  ], { args: ['--permission-mode', 'workspace-write'], env: { EDITOR: 'vim', VISUAL: 'vim' } });
  const record = JSON.parse(second.texts[0]);
  assert.match(record.stdout, /status=[1-9]/, second.texts[0]);
  assert.match(record.stderr, /no editor is available/, second.texts[0]);
  assert.doesNotMatch(record.stdout, /editor=vim/, second.texts[0]);
  const ms = Number(/ms=(\d+)/.exec(record.stdout)?.[1]);
  assert.ok(ms < 2000, `git commit -a took ${ms} ms`);
  const log = execFileSync('git', ['log', '--format=%s'], { cwd: sandbox.cwd, env, encoding: 'utf8' });
  assert.equal(log, 'x\n');
});
