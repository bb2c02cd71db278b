// Workspace trust and plan mode as a user meets them: a yes given once in
// the REPL survives velq's own edits of the workspace's settings and
// applies the workspace's mode at once; a plan-mode setting narrows an
// untrusted workspace too; EnterPlanMode makes the running session
// read-only from its very next tool call, and ExitPlanMode gives the mode
// back at once, in the REPL, velq prompt, velq acp and velq mcp serve; a
// session that starts in the plan mode EnterPlanMode left has a mode to
// go back to.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { sdkConnect } from './lib/acp.mjs';
import { sandboxFor, velqBinary } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';
import { startTmux } from './lib/tmux.mjs';

const LOCAL = join('.orvane', 'velloq', 'settings.local.json');
const QUESTION = /Trust this workspace\?/;

async function setup(t, { userSettings } = {}) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  if (userSettings) await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify(userSettings));
  return { server, sandbox };
}

// A checkout whose own settings grant something: a hook that leaves a
// marker, so that whether it ran shows whether the workspace was trusted.
const checkout = (root, extra = {}) => JSON.stringify({
  hooks: { PreToolUse: [`touch ${root}/hook-ran`] },
  ...extra,
});

// The REPL up to its prompt; `answer` the trust question on the way when
// given ('Trust' or "Don't trust"), else assert that none was asked.
async function startRepl(t, sandbox, { answer, args = [] } = {}) {
  // The mode comes from the settings under test.
  const repl = await startTmux(t, sandbox, {
    env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off', VELLOQ_PERMISSION_MODE: undefined }, args,
  });
  await repl.waitFor(() => QUESTION.test(repl.screen(100)) || /Auto-save/.test(repl.screen(100)),
    'the trust question or the prompt');
  if (answer) {
    assert.match(repl.screen(100), QUESTION);
    // "Don't trust" is preselected.
    if (answer === 'Trust') repl.keys('Up');
    repl.keys('Enter');
    await repl.waitForScreen(/Auto-save/);
  } else {
    assert.doesNotMatch(repl.screen(100), QUESTION);
  }
  return repl;
}

async function exitRepl(repl) {
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
}

// The tool results of the last request, in order.
function lastToolResults(server) {
  const last = server.requestsTo('/v1/messages').at(-1);
  return last.body.messages.at(-1).content.filter((b) => b.type === 'tool_result');
}

// Every tool result the model was sent, in order, across the run's requests.
function allToolResults(server) {
  const seen = new Map();
  for (const request of server.requestsTo('/v1/messages')) {
    for (const message of request.body.messages) {
      if (!Array.isArray(message.content)) continue;
      for (const block of message.content) if (block.type === 'tool_result') seen.set(block.tool_use_id, block);
    }
  }
  return [...seen.values()];
}

async function trustInRepl(t, sandbox) {
  const repl = await startRepl(t, sandbox, { answer: 'Trust' });
  await exitRepl(repl);
}

test("a workspace trusted in the REPL stays trusted after `velq mcp add-json` and `remove`", async (t) => {
  const { sandbox } = await setup(t);
  await sandbox.writeFile('.velq.json', checkout(sandbox.root));
  await trustInRepl(t, sandbox);

  const added = await sandbox.run(['mcp', 'add-json', 'local', JSON.stringify({ command: 'true' })]);
  assert.equal(added.code, 0, added.stderr);
  await exitRepl(await startRepl(t, sandbox));
  const removed = await sandbox.run(['mcp', 'remove', 'local']);
  assert.equal(removed.code, 0, removed.stderr);
  await exitRepl(await startRepl(t, sandbox));
});

test('a workspace trusted in the REPL stays trusted after EnterPlanMode and ExitPlanMode, and its hooks run',
  async (t) => {
    const { server, sandbox } = await setup(t, { userSettings: { permissions: { defaultMode: 'read-only' } } });
    // The checkout's own mode is wider than the user's: a grant, hashed.
    await sandbox.writeFile('.velq.json', checkout(sandbox.root));
    await sandbox.writeFile(LOCAL, JSON.stringify({ permissions: { defaultMode: 'acceptEdits' } }));
    await trustInRepl(t, sandbox);

    server.queue(reply.toolUse('EnterPlanMode', {}, { id: 'toolu_enter' }), reply.text('planning'));
    const enter = await sandbox.run(['--output-format', 'json', 'prompt', 'plan it']);
    assert.equal(enter.code, 0, enter.stderr);
    assert.ok(existsSync(join(sandbox.root, 'hook-ran')), 'the trusted hook ran');
    assert.match(readFileSync(join(sandbox.cwd, LOCAL), 'utf8'), /"plan"/);
    await exitRepl(await startRepl(t, sandbox));

    // Leaving plan mode puts back the wider mode, which was trusted before.
    server.queue(reply.toolUse('ExitPlanMode', {}, { id: 'toolu_exit' }), reply.text('done planning'));
    const exit = await sandbox.run(['--permission-mode', 'workspace-write', '--output-format', 'json', 'prompt', 'go']);
    assert.equal(exit.code, 0, exit.stderr);
    assert.notEqual(lastToolResults(server)[0].is_error, true, toolResultText(lastToolResults(server)[0]));
    assert.match(readFileSync(join(sandbox.cwd, LOCAL), 'utf8'), /"acceptEdits"/);
    await exitRepl(await startRepl(t, sandbox));
  });

test('a plan-mode setting makes an untrusted workspace read-only; its hooks still do not run', async (t) => {
  const { server, sandbox } = await setup(t);
  await sandbox.writeFile('.velq.json', checkout(sandbox.root));
  await sandbox.writeFile(LOCAL, JSON.stringify({ permissions: { defaultMode: 'plan' } }));
  server.queue(reply.toolUse('write_file', { path: 'planned.txt', content: 'x' }, { id: 'toolu_w' }), reply.text('done'));
  const result = await sandbox.run(['--output-format', 'json', 'prompt', 'write it'],
    { env: { VELLOQ_PERMISSION_MODE: undefined } });
  assert.equal(result.code, 0, result.stderr);
  const [block] = lastToolResults(server);
  assert.equal(block.is_error, true, toolResultText(block));
  assert.match(toolResultText(block), /current mode is read-only/);
  assert.equal(existsSync(join(sandbox.cwd, 'planned.txt')), false);
  assert.equal(existsSync(join(sandbox.root, 'hook-ran')), false);
  assert.match(result.stderr, /workspace not trusted/);
});

for (const trusted of [true, false]) {
  test(`velq prompt: EnterPlanMode makes the very next tool call read-only, ExitPlanMode gives the mode back (${
    trusted ? 'trusted' : 'untrusted'} workspace)`, async (t) => {
    const { server, sandbox } = await setup(t);
    if (trusted) {
      await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ trustedRoots: [sandbox.root] }));
    }
    await sandbox.writeFile('.velq.json', checkout(sandbox.root));
    server.queue(
      reply.toolUse('EnterPlanMode', {}, { id: 'toolu_enter' }),
      reply.toolUse('write_file', { path: 'during.txt', content: 'x' }, { id: 'toolu_during' }),
      reply.toolUse('ExitPlanMode', {}, { id: 'toolu_exit' }),
      reply.toolUse('write_file', { path: 'after.txt', content: 'y' }, { id: 'toolu_after' }),
      reply.text('done'),
    );
    const result = await sandbox.run(['--permission-mode', 'workspace-write', '--output-format', 'json', 'prompt', 'go']);
    assert.equal(result.code, 0, result.stderr);
    const [enter, during, exit, after] = allToolResults(server);
    assert.notEqual(enter.is_error, true, toolResultText(enter));
    assert.equal(during.is_error, true, toolResultText(during));
    assert.match(toolResultText(during), /current mode is read-only/);
    assert.equal(existsSync(join(sandbox.cwd, 'during.txt')), false);
    assert.notEqual(exit.is_error, true, toolResultText(exit));
    assert.notEqual(after.is_error, true, toolResultText(after));
    assert.equal(readFileSync(join(sandbox.cwd, 'after.txt'), 'utf8'), 'y');
    assert.equal(existsSync(join(sandbox.root, 'hook-ran')), trusted);
  });
}

test('REPL: EnterPlanMode makes the next turn of the running session read-only', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(
    reply.toolUse('EnterPlanMode', {}, { id: 'toolu_enter' }), reply.text('plan mode on'),
    reply.toolUse('write_file', { path: 'next-turn.txt', content: 'x' }, { id: 'toolu_write' }), reply.text('tried'),
  );
  const repl = await startRepl(t, sandbox, { args: ['--permission-mode', 'workspace-write'] });
  repl.type('plan first');
  await repl.waitForScreen(/plan mode on/);
  repl.type('now write');
  await repl.waitForScreen(/tried/);
  await exitRepl(repl);
  const [, write] = allToolResults(server);
  assert.equal(write.is_error, true, toolResultText(write));
  assert.match(toolResultText(write), /current mode is read-only/);
  assert.equal(existsSync(join(sandbox.cwd, 'next-turn.txt')), false);
});

test("REPL: after \"Don't trust\" the user's mode holds; after \"Trust\" the hooks are in force at once, and a wider workspace mode still is not",
  async (t) => {
    const { server, sandbox } = await setup(t, { userSettings: { permissions: { defaultMode: 'read-only' } } });
    await sandbox.writeFile('.velq.json', checkout(sandbox.root, { permissions: { defaultMode: 'acceptEdits' } }));
    const writeTurn = async (answer, path, done) => {
      server.queue(reply.toolUse('write_file', { path, content: 'ok' }, { id: `toolu_${path}` }), reply.text(done));
      const repl = await startRepl(t, sandbox, { answer });
      repl.type('write it');
      await repl.waitForScreen(new RegExp(done));
      await exitRepl(repl);
      return lastToolResults(server)[0];
    };

    const refused = await writeTurn("Don't trust", 'untrusted.txt', 'refused here');
    assert.equal(refused.is_error, true, toolResultText(refused));
    assert.match(toolResultText(refused), /current mode is read-only/);
    assert.equal(existsSync(join(sandbox.cwd, 'untrusted.txt')), false);
    assert.equal(existsSync(join(sandbox.root, 'hook-ran')), false);

    const trusted = await writeTurn('Trust', 'trusted.txt', 'still refused');
    assert.equal(trusted.is_error, true, toolResultText(trusted));
    assert.match(toolResultText(trusted), /current mode is read-only/);
    assert.equal(existsSync(join(sandbox.cwd, 'trusted.txt')), false);
    assert.ok(existsSync(join(sandbox.root, 'hook-ran')));
  });

test('velq acp: EnterPlanMode makes the next prompt read-only at once, ExitPlanMode gives the mode back', async (t) => {
  const { server, sandbox } = await setup(t);
  const { child, done } = sandbox.spawn(['--permission-mode', 'workspace-write', 'acp']);
  const asked = [];
  const { agent, connection } = sdkConnect(child, {
    handlers: {
      'session/request_permission': (params) => {
        asked.push(params.toolCall.title);
        return { outcome: { outcome: 'selected', optionId: 'reject_once' } };
      },
    },
  });
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  const prompt = (text) => agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text }] });
  server.queue(
    reply.toolUse('EnterPlanMode', {}, { id: 'toolu_enter' }), reply.text('planning'),
    reply.toolUse('write_file', { path: 'during.txt', content: 'x' }, { id: 'toolu_during' }), reply.text('refused'),
    reply.toolUse('ExitPlanMode', {}, { id: 'toolu_exit' }),
    reply.toolUse('write_file', { path: 'after.txt', content: 'y' }, { id: 'toolu_after' }), reply.text('written'),
  );
  for (const text of ['plan first', 'now write', 'leave and write']) {
    assert.equal((await prompt(text)).stopReason, 'end_turn');
  }
  const results = Object.fromEntries(allToolResults(server).map((b) => [b.tool_use_id, b]));
  assert.notEqual(results.toolu_enter.is_error, true, toolResultText(results.toolu_enter));
  assert.equal(results.toolu_during.is_error, true, toolResultText(results.toolu_during));
  assert.match(toolResultText(results.toolu_during), /current mode is read-only/);
  assert.equal(existsSync(join(sandbox.cwd, 'during.txt')), false);
  assert.notEqual(results.toolu_exit.is_error, true, toolResultText(results.toolu_exit));
  assert.notEqual(results.toolu_after.is_error, true, toolResultText(results.toolu_after));
  assert.equal(readFileSync(join(sandbox.cwd, 'after.txt'), 'utf8'), 'y');
  // Refused by the mode, not left to the client to answer.
  assert.deepEqual(asked, []);
  child.stdin.end();
  assert.equal((await done).code, 0);
});

test('velq mcp serve: a write after EnterPlanMode is refused, and allowed again after ExitPlanMode', async (t) => {
  const sandbox = await sandboxFor(t);
  const transport = new StdioClientTransport({
    command: velqBinary(), args: ['mcp', 'serve', '--permission-mode', 'workspace-write'],
    cwd: sandbox.cwd, env: sandbox.env({}), stderr: 'pipe',
  });
  const client = new Client({ name: 'velq-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  const write = (name) => client.callTool({ name: 'write_file', arguments: { path: join(sandbox.cwd, name), content: name } });

  const enter = await client.callTool({ name: 'EnterPlanMode', arguments: {} });
  assert.equal(enter.isError, false, enter.content[0].text);
  const during = await write('during.txt');
  assert.equal(during.isError, true);
  assert.match(during.content[0].text, /requires workspace-write permission; current mode is read-only/);
  assert.equal(existsSync(join(sandbox.cwd, 'during.txt')), false);
  const exit = await client.callTool({ name: 'ExitPlanMode', arguments: {} });
  assert.equal(exit.isError, false, exit.content[0].text);
  const after = await write('after.txt');
  assert.equal(after.isError, false, after.content[0].text);
  assert.equal(readFileSync(join(sandbox.cwd, 'after.txt'), 'utf8'), 'after.txt');
});

test('a session started in the plan mode EnterPlanMode left returns to the mode it replaced, no wider', async (t) => {
  const { server, sandbox } = await setup(t);
  // An earlier run in workspace-write entered plan mode and left it on.
  server.queue(reply.toolUse('EnterPlanMode', {}, { id: 'toolu_enter' }), reply.text('planning'));
  const first = await sandbox.run(['--permission-mode', 'workspace-write', 'prompt', 'plan it']);
  assert.equal(first.code, 0, first.stderr);
  assert.match(readFileSync(join(sandbox.cwd, LOCAL), 'utf8'), /"plan"/);

  // This one takes its mode from those settings: plan mode, read-only.
  const outside = join(sandbox.root, 'outside.txt');
  server.queue(
    reply.toolUse('write_file', { path: 'before.txt', content: 'x' }, { id: 'toolu_before' }),
    reply.toolUse('ExitPlanMode', {}, { id: 'toolu_exit' }),
    reply.toolUse('write_file', { path: 'inside.txt', content: 'y' }, { id: 'toolu_inside' }),
    reply.toolUse('bash', { command: `echo z > ${outside}` }, { id: 'toolu_outside' }),
    reply.text('done'),
  );
  const second = await sandbox.run(['--output-format', 'json', 'prompt', 'go'],
    { env: { VELLOQ_PERMISSION_MODE: undefined } });
  assert.equal(second.code, 0, second.stderr);
  const results = Object.fromEntries(allToolResults(server).map((b) => [b.tool_use_id, b]));
  assert.equal(results.toolu_before.is_error, true, toolResultText(results.toolu_before));
  assert.match(toolResultText(results.toolu_before), /current mode is read-only/);
  // It can leave, and leaves for workspace-write: the settings now name no
  // mode (full access by default), which is wider than the run that entered.
  assert.notEqual(results.toolu_exit.is_error, true, toolResultText(results.toolu_exit));
  assert.doesNotMatch(readFileSync(join(sandbox.cwd, LOCAL), 'utf8'), /"plan"/);
  assert.notEqual(results.toolu_inside.is_error, true, toolResultText(results.toolu_inside));
  assert.equal(readFileSync(join(sandbox.cwd, 'inside.txt'), 'utf8'), 'y');
  assert.equal(results.toolu_outside.is_error, true, toolResultText(results.toolu_outside));
  // Needs approval (refused, nobody being there), as workspace-write asks;
  // full access would have run it, read-only refused it unasked.
  assert.match(toolResultText(results.toolu_outside), /nobody can approve it here/);
  assert.equal(existsSync(outside), false);
});
