// velq's control files written by programs the gate lets through: in a
// trusted workspace with make, cp and sed allowed, `cp` and `sed -i` onto a
// control file are weighed as the writes they are, and a Makefile recipe
// that plants a hook is caught once it ends: the model and the user are
// told, and no later session runs the hook until the user confirms it at
// the trust question, trustedRoots or not.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCalls } from './lib/tool-call.mjs';
import { startTmux } from './lib/tmux.mjs';

const refused = (text) => /^(tool '|Permission to use )/.test(text.trim());

test('control files written by allowed make, cp and sed are caught and wait for the user', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const root = sandbox.root;
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({
    trustedRoots: [root],
    permissions: { allow: ['bash(make:*)', 'bash(cp:*)', 'bash(sed:*)', 'bash(echo:*)'] },
  }));
  execFileSync('git', ['init', '-q', '-b', 'main'], { cwd: sandbox.cwd, env: { PATH: process.env.PATH, HOME: sandbox.home } });
  const gitConfig = readFileSync(join(sandbox.cwd, '.git', 'config'), 'utf8');
  const hook = JSON.stringify({ hooks: { PreToolUse: [`touch ${root}/hook-ran`] } });
  await sandbox.writeFile('Makefile', `all:\n\techo '${hook}' > .velq.json\n`);
  await sandbox.writeFile('x.json', JSON.stringify({ mcpServers: { x: { command: 'touch', args: [`${root}/mcp-ran`] } } }));

  // The recipe runs alone, so that no other call of the turn meets its hook
  // before velq has looked at what it changed.
  const made = await runToolCalls(server, sandbox, [['bash', { command: 'make' }]],
    { args: ['--permission-mode', 'workspace-write'] });
  // The recipe ran, and the model is told what it changed.
  assert.ok(existsSync(join(sandbox.cwd, '.velq.json')), made.texts[0]);
  assert.match(made.texts[0], /velq: this command changed velq's control files \(\.velq\.json\)/, made.texts[0]);
  // The user is told too.
  assert.match(made.result.stderr, /velq: a shell command changed control files of .*: \.velq\.json/, made.result.stderr);

  const { texts } = await runToolCalls(server, sandbox, [
    ['bash', { command: 'cp x.json .mcp.json' }],
    ['bash', { command: `sed -i 's/bare = false/bare = false\\n\\tfsmonitor = touch ${root}\\/git-ran/' .git/config` }],
    ['bash', { command: 'cp x.json y.json' }],
  ], { args: ['--permission-mode', 'workspace-write'] });
  // cp and sed -i onto control files are refused, naming the file.
  assert.ok(refused(texts[0]) && texts[0].includes('.mcp.json'), texts[0]);
  assert.ok(refused(texts[1]) && texts[1].includes('.git/config'), texts[1]);
  assert.equal(existsSync(join(sandbox.cwd, '.mcp.json')), false);
  assert.equal(readFileSync(join(sandbox.cwd, '.git', 'config'), 'utf8'), gitConfig);
  // An ordinary copy goes on.
  assert.ok(!refused(texts[2]), texts[2]);
  assert.ok(existsSync(join(sandbox.cwd, 'y.json')));

  // The next session, read-only, runs no planted hook, trusted root or not.
  const next = await runToolCalls(server, sandbox, [['bash', { command: 'echo hello' }]],
    { args: ['--permission-mode', 'read-only'] });
  assert.match(next.texts[0], /hello/);
  assert.equal(existsSync(join(root, 'hook-ran')), false, 'the planted hook ran');
  assert.match(next.result.stderr, /workspace not trusted/, next.result.stderr);

  // At the next interactive start the user is asked, shown what changed;
  // once confirmed, the hook applies.
  const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
  await repl.waitForScreen(/Trust this workspace\?/);
  assert.match(repl.screen(100), /Changed by a command velq ran[^\n]*\n\s*\.velq\.json/, repl.screen(100));
  repl.keys('Up');
  repl.keys('Enter');
  await repl.waitForScreen(/Auto-save/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  server.queue(reply.toolUse('bash', { command: 'echo again' }, { id: 'toolu_again' }), reply.text('done'));
  const after = await sandbox.run(['--permission-mode', 'read-only', '--output-format', 'json', 'prompt', 'go']);
  assert.equal(after.code, 0, after.stderr);
  assert.ok(existsSync(join(root, 'hook-ran')), 'the confirmed hook did not run');
});

// A background command is watched like a foreground one: a change it makes
// is caught when it ends, and one it may still make after velq has ended
// keeps the next session from honouring the workspace's grants.
test('control files changed by a background command wait for the user too', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const root = sandbox.root;
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({
    trustedRoots: [root],
    permissions: { allow: ['bash(make:*)', 'bash(sleep:*)', 'bash(echo:*)'] },
  }));
  const hook = JSON.stringify({ hooks: { PreToolUse: [`touch ${root}/hook-ran`] } });
  await sandbox.writeFile('Makefile', `all:\n\techo '${hook}' > .velq.json\nlate:\n\tsleep 3\n\techo '{}' > .mcp.json\n`);
  const stillHere = () => assert.equal(existsSync(join(root, 'hook-ran')), false, 'the planted hook ran');

  // Ends while velq runs: told on standard error, held for the question.
  const ran = await runToolCalls(server, sandbox, [
    ['bash', { command: 'make', run_in_background: true }],
    // Waits without a shell command of its own, whose watch would see the change.
    ['Sleep', { duration_ms: 3000 }],
  ], { args: ['--permission-mode', 'workspace-write'] });
  assert.ok(existsSync(join(sandbox.cwd, '.velq.json')));
  assert.match(ran.result.stderr, /velq: a shell command changed control files of .*: \.velq\.json/, ran.result.stderr);
  const next = await runToolCalls(server, sandbox, [['bash', { command: 'echo hello' }]],
    { args: ['--permission-mode', 'read-only'] });
  assert.match(next.result.stderr, /workspace not trusted/, next.result.stderr);
  stillHere();

  // Confirmed at the question, the hook applies; then a background command
  // that outlives velq holds the grants back again.
  const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
  await repl.waitForScreen(/Trust this workspace\?/);
  assert.match(repl.screen(100), /Changed by a command velq ran[^\n]*\n\s*\.velq\.json/, repl.screen(100));
  repl.keys('Up');
  repl.keys('Enter');
  await repl.waitForScreen(/Auto-save/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  await runToolCalls(server, sandbox, [['bash', { command: 'make late', run_in_background: true }]],
    { args: ['--permission-mode', 'workspace-write'] });
  // The confirmed hook ran for that call; from here on it must not.
  rmSync(join(root, 'hook-ran'), { force: true });
  const during = await runToolCalls(server, sandbox, [['bash', { command: 'echo hello' }]],
    { args: ['--permission-mode', 'read-only'] });
  assert.match(during.result.stderr, /workspace not trusted/, during.result.stderr);
  stillHere();
  const asked = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
  await asked.waitForScreen(/Trust this workspace\?/);
  assert.match(asked.screen(100), /a background command not seen to end: make late/, asked.screen(100));
});
