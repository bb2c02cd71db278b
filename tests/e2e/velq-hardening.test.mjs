// What a deny rule, the process and velq's own files hold against a
// command in the shell: interpreters that run commands (awk's system, sed's
// e, coproc, trap, make --eval, a git alias), velq's environment through
// /proc, a key in the log, the modes under the config home, and sessions
// that `git add -A` would commit.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chownSync, existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor, velqBinary } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCalls } from './lib/tool-call.mjs';

const BYPASSES = [
  `awk 'BEGIN{system("rm v1")}'`,
  "sed -n '1e rm v2' x",
  'coproc rm v3',
  "trap 'rm v4' EXIT",
  "make --eval='all:; rm v5'",
  "git -c alias.x='!rm v7' x",
  `gawk 'BEGIN { print "v1" | "xargs rm" }'`,
  "sed 's/.*/rm v2/e' x",
  'make -f /dev/stdin <<< $\'all:\\n\\trm v6\'',
];

test("a deny rule bash(rm:*) sees interpreters that run commands", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { deny: ['bash(rm:*)'] } }));
  for (const name of ['x', 'v1', 'v2', 'v3', 'v4', 'v5', 'v6', 'v7']) await sandbox.writeFile(name, 'keep\n');
  execFileSync('git', ['init', '-q'], { cwd: sandbox.cwd, env: { PATH: process.env.PATH, HOME: sandbox.home } });
  const { texts } = await runToolCalls(server, sandbox, BYPASSES.map((command) => ['bash', { command }]),
    { args: ['--permission-mode', 'danger-full-access'] });
  const ran = BYPASSES.filter((form, i) => !/denied by rule 'bash\(rm:\*\)'/.test(texts[i]));
  assert.deepEqual(ran, [], 'forms that were not refused');
  for (const name of ['v1', 'v2', 'v3', 'v4', 'v5', 'v6', 'v7']) assert.ok(existsSync(join(sandbox.cwd, name)), name);

  // Their harmless forms still run.
  const plain = await runToolCalls(server, sandbox, [
    ['bash', { command: "awk '{ if ($1 || 1) print }' x" }],
    ['bash', { command: "sed -n '/keep/p; s/k/K/p' x" }],
    ['bash', { command: "trap - EXIT; echo reset" }],
  ], { args: ['--permission-mode', 'danger-full-access'] });
  assert.match(plain.texts[0], /keep/);
  assert.match(plain.texts[1], /keep[\s\S]*Keep/);
  assert.match(plain.texts[2], /reset/);
});

test("a shell command cannot read velq's environment through /proc/$PPID/environ (as another user)", async (t) => {
  if (process.getuid() !== 0) {
    t.skip('needs root to run velq as a throwaway user');
    return;
  }
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const uid = 40000 + (process.pid % 20000);
  execFileSync('chown', ['-R', `${uid}:${uid}`, sandbox.root]);
  chownSync(sandbox.root, uid, uid);
  server.queue(reply.toolUse('bash', {
    command: 'cat /proc/$PPID/environ | tr "\\0" "\\n" | grep -c VELQ_E2E_SECRET; grep -i dumpable /proc/$PPID/status; echo end',
  }, { id: 'toolu_env' }), reply.text('done'));
  const result = await sandbox.run([
    `--reuid=${uid}`, `--regid=${uid}`, '--clear-groups', velqBinary(),
    '--permission-mode', 'danger-full-access', '--output-format', 'json', 'prompt', 'go',
  ], { binary: 'setpriv', env: { VELQ_E2E_SECRET: 'sk-e2e-not-for-children' } });
  assert.equal(result.code, 0, result.stderr);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2, result.stderr);
  const text = JSON.stringify(requests[1].body.messages.at(-1).content);
  assert.match(text, /end/, text);
  assert.match(text, /environ: Permission denied/, text);
  assert.equal(text.includes('sk-e2e-not-for-children'), false, text);
});

test('the log shows no character of a key; files under the config home are 0600 in 0700 folders; sessions are ignored by git',
  async (t) => {
    const server = await startMockModelServer(t);
    const sandbox = await sandboxFor(t);
    const key = 'sk-ant-VISIBLEPREFIX-0123456789abcdef';
    await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl, apiKey: key });
    execFileSync('git', ['init', '-q'], { cwd: sandbox.cwd, env: { PATH: process.env.PATH, HOME: sandbox.home } });
    server.queue(reply.text('hi'));
    const log = join(sandbox.root, 'velq.log');
    const result = await sandbox.run(['--output-format', 'json', 'prompt', 'hello'], { env: { VELQ_LOG_PATH: log } });
    assert.equal(result.code, 0, result.stderr);
    const text = readFileSync(log, 'utf8');
    assert.match(text, /\(hidden\)/, 'the request headers are logged, masked');
    assert.equal(text.includes('sk-ant-VIS'), false, 'the log shows the start of the key');
    // Every file velq wrote beneath the config home is the user's alone.
    const walk = (dir) => readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
      const path = join(dir, e.name);
      return e.isDirectory() ? [[path, 0o700], ...walk(path)] : [[path, 0o600]];
    });
    const loose = walk(sandbox.configHome)
      .filter(([path]) => !path.endsWith('velloq.json') && !path.endsWith('settings.json'))
      .filter(([path, mode]) => (statSync(path).mode & 0o777) !== mode)
      .map(([path]) => `${path} ${(statSync(path).mode & 0o777).toString(8)}`);
    assert.deepEqual(loose, []);
    // `git add -A` leaves the sessions out.
    execFileSync('git', ['add', '-A'], { cwd: sandbox.cwd, env: { PATH: process.env.PATH, HOME: sandbox.home } });
    const staged = execFileSync('git', ['diff', '--cached', '--name-only'], { cwd: sandbox.cwd, encoding: 'utf8' });
    assert.doesNotMatch(staged, /\.velq\/sessions/, staged);
    assert.ok(existsSync(join(sandbox.cwd, '.velq', 'sessions', '.gitignore')));
  });
