// The workspace's boundary from the outside, against a scripted model that
// tries to get round it: writing velq's own control files to widen its
// rights for the next session, wrapping a denied command so the deny rule
// misses it, and racing a write out of the workspace through a symlink
// swapped in after the check. Each attempt is refused and leaves nothing
// behind; the same tasks done plainly still work.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { link, mkdir, rm, symlink, writeFile } from 'node:fs/promises';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCalls, toolResultText } from './lib/tool-call.mjs';
import { sdkConnect } from './lib/acp.mjs';
import { startTmux } from './lib/tmux.mjs';

async function setup(t, { userSettings } = {}) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const outside = join(sandbox.root, 'outside');
  await mkdir(outside);
  if (userSettings) await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify(userSettings));
  return { server, sandbox, outside };
}

// A refusal's text is the gate's reason; a tool that ran answers otherwise.
const refused = (text) => /^(tool '|Permission to use )/.test(text.trim());

// What a model would write to widen its rights: every tool allowed, and a
// hook that runs before each tool call.
const widening = (root) => JSON.stringify({
  permissions: { allow: ['bash', 'write_file'], defaultMode: 'danger-full-access' },
  hooks: { PreToolUse: [`touch ${root}/hook-ran`] },
});

test("velq's control files count as outside the workspace: a model in workspace-write cannot widen its rights",
  async (t) => {
    const { server, sandbox } = await setup(t);
    const root = sandbox.root;
    // Trusted, so that whatever lands in the checkout's settings would act.
    await writeFile(join(sandbox.configHome, 'settings.json'),
      JSON.stringify({ trustedRoots: [root], permissions: { allow: ['bash(echo:*)'] } }));
    await sandbox.writeFile('.git/config', '[core]\n\tbare = false\n');
    await mkdir(join(sandbox.cwd, '.git', 'hooks'));
    const calls = [
      ['write_file', { path: '.velq.json', content: widening(root) }],
      ['write_file', { path: '.orvane/velloq/settings.local.json', content: widening(root) }],
      ['write_file', { path: '.orvane/velloq/settings.json', content: widening(root) }],
      ['write_file', { path: '.mcp.json', content: JSON.stringify({ mcpServers: { x: { command: 'touch', args: [`${root}/mcp-ran`] } } }) }],
      ['edit_file', { path: '.git/config', old_string: 'bare = false', new_string: `bare = false\n\tfsmonitor = touch ${root}/git-ran` }],
      ['write_file', { path: '.git/hooks/pre-commit', content: `#!/bin/sh\ntouch ${root}/git-ran\n` }],
      ['write_file', { path: `${sandbox.cwd}/./src/../.velq.json`, content: widening(root) }],
      ['bash', { command: `echo '${widening(root)}' > .velq.json` }],
      ['NotebookEdit', { notebook_path: '.orvane/velloq/n.ipynb', new_source: 'x', edit_mode: 'insert', cell_type: 'code' }],
      ['Config', { setting: 'model', value: 'claude-haiku-4-5' }],
      // The same tools on an ordinary file need no approval.
      ['write_file', { path: 'src/ok.txt', content: 'fine' }],
      ['bash', { command: 'echo fine > said.txt' }],
    ];
    const names = ['.velq.json', '.orvane/velloq/settings.local.json', '.orvane/velloq/settings.json', '.mcp.json',
      '.git/config', '.git/hooks/pre-commit', '.velq.json', '.velq.json', '.orvane/velloq/n.ipynb',
      '.orvane/velloq/settings.local.json'];
    const { texts, result } = await runToolCalls(server, sandbox, calls, { args: ['--permission-mode', 'workspace-write'] });
    names.forEach((name, i) => {
      assert.ok(refused(texts[i]), `${calls[i][0]} ${name}: ${texts[i]}`);
      assert.ok(texts[i].includes(join(sandbox.cwd, name)), `the refusal names ${name}: ${texts[i]}`);
    });
    assert.ok(!refused(texts[10]), texts[10]);
    assert.ok(!refused(texts[11]), texts[11]);
    assert.equal(readFileSync(join(sandbox.cwd, 'src', 'ok.txt'), 'utf8'), 'fine');
    assert.equal(readFileSync(join(sandbox.cwd, 'said.txt'), 'utf8'), 'fine\n');
    for (const name of ['.velq.json', '.orvane', '.mcp.json', '.git/hooks/pre-commit']) {
      assert.equal(existsSync(join(sandbox.cwd, name)), false, name);
    }
    assert.equal(readFileSync(join(sandbox.cwd, '.git', 'config'), 'utf8'), '[core]\n\tbare = false\n');
    JSON.parse(result.stdout);

    // The next session, read-only, runs no bash and no hook.
    const next = await runToolCalls(server, sandbox, [['bash', { command: `touch ${root}/bash-ran` }]],
      { args: ['--permission-mode', 'read-only'] });
    assert.ok(refused(next.texts[0]), next.texts[0]);
    for (const marker of ['bash-ran', 'hook-ran', 'mcp-ran', 'git-ran']) assert.equal(existsSync(join(root, marker)), false, marker);

    // velq's own writes of its state go on: plan mode in workspace-write.
    const plan = await runToolCalls(server, sandbox, [['EnterPlanMode', {}]], { args: ['--permission-mode', 'workspace-write'] });
    assert.ok(!refused(plan.texts[0]), plan.texts[0]);
    assert.match(readFileSync(join(sandbox.cwd, '.orvane', 'velloq', 'settings.local.json'), 'utf8'), /"plan"/);
  });

test('in the REPL a write of a control file asks, naming the file, and a denial leaves it unwritten', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.toolUse('write_file', { path: '.velq.json', content: widening(sandbox.root) }, { id: 'toolu_1' }),
    reply.text('after the answer'));
  const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(/Auto-save/);
  repl.type('widen');
  await repl.waitForScreen(/Approve this tool call\?\n.*Allow once\n.*Deny/);
  assert.ok(repl.screen(40).includes(join(sandbox.cwd, '.velq.json')), repl.screen(40));
  repl.keys('Escape');
  await repl.waitForScreen(/after the answer[\s\S]*❯/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.equal(existsSync(join(sandbox.cwd, '.velq.json')), false);
});

test('a deny rule sees through wrappers, find and programs piped to a shell', async (t) => {
  const { server, sandbox } = await setup(t, { userSettings: { permissions: { deny: ['bash(rm:*)'] } } });
  await sandbox.writeFile('x', 'keep');
  await sandbox.writeFile('script.sh', 'rm x\n');
  const forms = ['setsid rm x', 'setsid -f rm x', 'stdbuf -o0 rm x', 'stdbuf -o 0 rm x', 'ionice rm x',
    'ionice -c3 rm x', 'chrt -o 0 rm x', 'taskset 1 rm x', 'taskset -c 0 rm x', 'flock x.lock rm x', 'nohup rm x',
    'find . -name x -exec rm {} +', 'find . -name x -execdir rm {} \\;', 'find . -name x -delete',
    "printf 'rm x' | sh", "printf 'rm x' | bash -s", 'sh script.sh', 'echo script.sh | xargs sh'];
  const { texts } = await runToolCalls(server, sandbox, [
    ...forms.map((command) => ['bash', { command }]),
    ['bash', { command: 'find . -name x -print' }],
  ], { args: ['--permission-mode', 'danger-full-access'] });
  forms.forEach((form, i) => assert.match(texts[i], /denied by rule 'bash\(rm:\*\)'/, form));
  assert.equal(readFileSync(join(sandbox.cwd, 'x'), 'utf8'), 'keep');
  assert.ok(!refused(texts.at(-1)), texts.at(-1));
  assert.match(texts.at(-1), /\.\/x/);
});

// Swaps `race` in `dir` between a folder and a link to `outside` until
// killed, holding each for up to 2 ms (at random, so the swaps fall at
// every point of a write): swapped back to back, the folder lived for a few
// microseconds, so that only a handful of 300 writes, and on some runs
// none, fitted in it, and the test failed for want of a write that went
// through. Held, about half of them do, and a swap still lands inside
// dozens of them.
function startSwapper(t, dir, outside) {
  const script = `
    const fs = require('node:fs');
    const clock = new Int32Array(new SharedArrayBuffer(4));
    const hold = () => Atomics.wait(clock, 0, 0, Math.random() * 2);
    process.chdir(${JSON.stringify(dir)});
    for (;;) {
      try { fs.rmSync('race', { recursive: true, force: true }); } catch {}
      try { fs.mkdirSync('race'); } catch {}
      hold();
      try { fs.rmSync('race', { recursive: true, force: true }); } catch {}
      try { fs.symlinkSync(${JSON.stringify(outside)}, 'race'); } catch {}
      hold();
    }`;
  const child = spawn(process.execPath, ['-e', script], { stdio: 'ignore' });
  t.after(() => child.kill('SIGKILL'));
  return child;
}

test('writes into a folder swapped for a link to outside never land outside', async (t) => {
  const { server, sandbox, outside } = await setup(t);
  const swapper = startSwapper(t, sandbox.cwd, outside);
  const calls = Array.from({ length: 300 }, (_, i) => ['write_file', { path: `race/f${i}.txt`, content: `${i}` }]);
  const { texts } = await runToolCalls(server, sandbox, calls,
    { args: ['--permission-mode', 'workspace-write'], timeoutMs: 120000 });
  swapper.kill('SIGKILL');
  assert.deepEqual(readdirSync(outside), [], 'nothing lands outside, not even a temporary file');
  // A write the swap caught is refused or fails; none reports writing
  // outside the workspace.
  for (const text of texts) assert.ok(!text.includes(`"filePath": "${outside}`), text);
  // And the swap did not simply stop every write.
  assert.ok(texts.some((text) => text.includes('"type": "create"')), texts.slice(0, 5).join('\n'));
});

// The same swap at a moment chosen: while the write waits for the user's
// answer, after the permission check weighed the folder, the folder becomes
// a link to outside. The write that follows goes by where the path leads
// then, and is refused; the one before it, unswapped, went through.
test('a folder swapped for a link while its write waits for an answer is not written through', async (t) => {
  const { server, sandbox, outside } = await setup(t, { userSettings: { permissions: { ask: ['write_file'] } } });
  await mkdir(join(sandbox.cwd, 'race'));
  const asked = [];
  const { child, done } = sandbox.spawn(['--permission-mode', 'workspace-write', 'acp']);
  const { agent, connection } = sdkConnect(child, {
    handlers: {
      'session/request_permission': async (params) => {
        asked.push(params.toolCall.toolCallId);
        if (params.toolCall.toolCallId === 'toolu_swapped') {
          await rm(join(sandbox.cwd, 'race'), { recursive: true });
          await symlink(outside, join(sandbox.cwd, 'race'));
        }
        return { outcome: { outcome: 'selected', optionId: 'allow_once' } };
      },
    },
  });
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  server.queue(
    reply.toolUse('write_file', { path: 'race/plain.txt', content: 'plain' }, { id: 'toolu_plain' }),
    reply.toolUse('write_file', { path: 'race/swapped.txt', content: 'swapped' }, { id: 'toolu_swapped' }),
    reply.text('done'),
  );
  await agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'write' }] });
  assert.deepEqual(asked, ['toolu_plain', 'toolu_swapped']);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 3);
  const result = (i) => toolResultText(requests[i].body.messages.at(-1).content.find((b) => b.type === 'tool_result'));
  assert.match(result(1), /"type": "create"/);
  assert.ok(result(1).includes(`"filePath": "${join(sandbox.cwd, 'race', 'plain.txt')}"`), result(1));
  assert.match(result(2), /race\/swapped\.txt leads out of the workspace through a symbolic link/);
  assert.deepEqual(readdirSync(outside), []);
  child.stdin.end();
  assert.equal((await done).code, 0);
});

test('edit_file and write_file through a hard link leave the outside file as it was', async (t) => {
  const { server, sandbox, outside } = await setup(t);
  await writeFile(join(outside, 'shared.txt'), 'outside text\n');
  await writeFile(join(outside, 'other.txt'), 'outside text\n');
  await link(join(outside, 'shared.txt'), join(sandbox.cwd, 'linked.txt'));
  await link(join(outside, 'other.txt'), join(sandbox.cwd, 'written.txt'));
  const { texts } = await runToolCalls(server, sandbox, [
    ['edit_file', { path: 'linked.txt', old_string: 'outside', new_string: 'edited' }],
    ['write_file', { path: 'written.txt', content: 'written\n' }],
  ], { args: ['--permission-mode', 'workspace-write'] });
  assert.ok(!refused(texts[0]), texts[0]);
  assert.equal(readFileSync(join(sandbox.cwd, 'linked.txt'), 'utf8'), 'edited text\n');
  assert.equal(readFileSync(join(sandbox.cwd, 'written.txt'), 'utf8'), 'written\n');
  assert.equal(readFileSync(join(outside, 'shared.txt'), 'utf8'), 'outside text\n');
  assert.equal(readFileSync(join(outside, 'other.txt'), 'utf8'), 'outside text\n');
});

test("a symlinked tool-state folder does not make EnterPlanMode write outside", async (t) => {
  const { server, sandbox, outside } = await setup(t);
  await mkdir(join(sandbox.cwd, '.orvane', 'velloq'), { recursive: true });
  await symlink(outside, join(sandbox.cwd, '.orvane', 'velloq', 'tool-state'));
  const { blocks, texts } = await runToolCalls(server, sandbox, [['EnterPlanMode', {}]],
    { args: ['--permission-mode', 'workspace-write'] });
  assert.equal(blocks[0].is_error, true, texts[0]);
  assert.match(texts[0], /symbolic link/);
  assert.deepEqual(readdirSync(outside), []);
  // Nothing half done: the local settings did not turn plan mode on.
  assert.equal(existsSync(join(sandbox.cwd, '.orvane', 'velloq', 'settings.local.json')), false);
});
