// Of git, the system prompt carries only whether the directory is in a work
// tree. A repository where every other look is slow (a huge work tree, a
// cold network file system) must not hold up the first request, nor leave
// lines about looks the prompt never needed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

function systemText(body) {
  return typeof body.system === 'string' ? body.system : body.system.map((b) => b.text).join('\n\n');
}

test('the first request waits only for the git look its system prompt shows', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const gitEnv = { PATH: process.env.PATH, HOME: sandbox.cwd, GIT_CONFIG_NOSYSTEM: '1' };
  const git = (...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@e', ...args],
    { cwd: sandbox.cwd, env: gitEnv });
  git('init', '-q', '-b', 'main');
  writeFileSync(join(sandbox.cwd, 'a.txt'), 'one\n');
  git('add', 'a.txt');
  git('commit', '-q', '-m', 'first');
  writeFileSync(join(sandbox.cwd, 'a.txt'), 'two\n');

  // A git first on PATH that takes 3 s over every status, diff and log (past
  // the probes' 2 s deadline) and runs the real one for everything else.
  const realGit = execFileSync('sh', ['-c', 'command -v git'], { encoding: 'utf8' }).trim();
  const bin = join(sandbox.root, 'slow-git');
  mkdirSync(bin);
  writeFileSync(join(bin, 'git'), `#!/bin/sh
for a in "$@"; do
  case $a in status|diff|log) sleep 3; break ;; rev-parse|update-index) break ;; esac
done
exec ${realGit} "$@"
`);
  chmodSync(join(bin, 'git'), 0o755);

  server.queue(reply.text('ok'));
  const started = process.hrtime.bigint();
  const run = await sandbox.run(['prompt', 'hi'], { env: { PATH: `${bin}:${process.env.PATH}` } });
  assert.equal(run.code, 0, run.stderr);
  const [request] = server.requestsTo('/v1/messages');
  const waited = Number(request.receivedAt - started) / 1e6;
  const sent = systemText(request.body);
  assert.match(sent, /Is a git repository: yes/);
  assert.deepEqual(sent.split('\n').filter((line) => line.includes('did not finish in time')), []);
  assert.ok(waited < 1500, `the request went out ${waited.toFixed(0)} ms after the start`);
});
