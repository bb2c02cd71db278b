// ACP prompt turns: the official SDK client drives `velq acp` against the
// mock model server: streamed updates, usage, permission requests answered
// by the client, questions, cancel, the error answers, and the editor dying
// mid-turn.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { MockModelServer, mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { anthropicRoutes } from './lib/mock/anthropic.mjs';
import { sandboxFor, velqBinary } from './lib/velq.mjs';
import { sdkConnect, startWithMortalParent } from './lib/acp.mjs';
import { toolResultText } from './lib/tool-call.mjs';

// A mock server whose /v1/messages also records when velq closes a
// response, `velq [args] acp` with the SDK client, and one open session.
async function setup(t, { args = [], handlers = {}, extensions = {} } = {}) {
  const server = await MockModelServer.start({ providers: [] });
  t.after(() => server.close());
  const closes = [];
  for (const route of anthropicRoutes()) {
    if (route.name !== 'anthropic.messages') {
      server.route(route);
      continue;
    }
    server.route({
      ...route,
      handle: (ctx) => {
        ctx.res.once('close', () => closes.push(ctx.seq));
        return route.handle(ctx);
      },
    });
  }
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const { child, done } = sandbox.spawn([...args, 'acp']);
  const { agent, connection, updates } = sdkConnect(child, { handlers, extensions });
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  const prompt = (text) => agent.request(methods.agent.session.prompt, {
    sessionId, prompt: [{ type: 'text', text }],
  });
  return {
    server, closes, sandbox, agent, updates, sessionId, prompt,
    async finish() {
      child.stdin.end();
      return done;
    },
  };
}

const kinds = (updates) => updates.map((u) => u.update.sessionUpdate);
const messageText = (updates) => updates
  .filter((u) => u.update.sessionUpdate === 'agent_message_chunk')
  .map((u) => u.update.content.text).join('');

test('a plain turn streams its chunks and answers with usage and _meta.velloq', async (t) => {
  const ctx = await setup(t);
  ctx.server.queue(reply.text('Hello from the mock, in several pieces.', {
    deltaSize: 5, usage: { input_tokens: 12, output_tokens: 7, cache_read_input_tokens: 3 },
  }));
  const answer = await ctx.prompt('  hi  ');
  assert.equal(answer.stopReason, 'end_turn');
  assert.deepEqual(Object.keys(answer._meta), ['velloq']);
  assert.deepEqual(answer.usage, {
    totalTokens: 22, inputTokens: 12, outputTokens: 7, cachedReadTokens: 3, cachedWriteTokens: 0,
  });
  assert.equal(answer._meta.velloq.contextWindowTokens > 0, true);
  assert.equal(answer._meta.velloq.cumulativeUsage.totalTokens, 22);
  assert.equal(messageText(ctx.updates), 'Hello from the mock, in several pieces.');
  assert.ok(ctx.updates.filter((u) => u.update.sessionUpdate === 'agent_message_chunk').length > 1);
  for (const u of ctx.updates) assert.equal(u.sessionId, ctx.sessionId);
  const request = ctx.server.requestsTo('/v1/messages')[0];
  assert.equal(request.body.messages.at(-1).content.at(-1).text, 'hi');

  // The session file holds the finished turn.
  const root = join(ctx.sandbox.cwd, '.velq', 'sessions');
  const dir = join(root, readdirSync(root).find((d) => !d.startsWith('.')));
  const file = readFileSync(join(dir, `${ctx.sessionId}.jsonl`), 'utf8');
  assert.match(file, /"hi"/);
  assert.match(file, /Hello from the mock, in several pieces\./);
  assert.equal((await ctx.finish()).code, 0);
});

// One bash call that needs approval under workspace-write, answered by
// `answer`; returns the tool_call_update and the tool_result text.
async function permissionTurn(t, answer) {
  const asked = [];
  const ctx = await setup(t, {
    args: ['--permission-mode', 'workspace-write'],
    handlers: {
      'session/request_permission': (params) => {
        asked.push(params);
        return answer(params);
      },
    },
  });
  ctx.server.queue(reply.toolUse('bash', { command: 'expr 40 + 2' }, { id: 'toolu_b' }), reply.text('done'));
  const result = await ctx.prompt('run it');
  assert.equal(result.stopReason, 'end_turn');
  // The call's result; a shell's progress lines come before it.
  const update = ctx.updates.find((u) => u.update.sessionUpdate === 'tool_call_update' && u.update.status !== 'in_progress').update;
  const requests = ctx.server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2);
  const block = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  return { ctx, asked, update, text: toolResultText(block), call: ctx.updates.find((u) => u.update.sessionUpdate === 'tool_call').update };
}

test('permission requests: the client\'s answer decides the tool call', async (t) => {
  const rows = [
    ['allow_once', () => ({ outcome: { outcome: 'selected', optionId: 'allow_once' } }), 'completed', /"stdout": "42\\n"/],
    ['reject_once', () => ({ outcome: { outcome: 'selected', optionId: 'reject_once' } }), 'failed',
      /^tool 'bash' denied by user approval prompt \(user selected: reject_once\)$/],
    ['cancelled', () => ({ outcome: { outcome: 'cancelled' } }), 'failed',
      /^tool 'bash' denied by user approval prompt \(user cancelled permission prompt\)$/],
    ['a thrown handler', () => { throw new Error('no'); }, 'failed', /ACP permission request failed/],
  ];
  for (const [name, answer, status, text] of rows) {
    await t.test(name, async (tt) => {
      const turn = await permissionTurn(tt, answer);
      assert.equal(turn.asked.length, 1);
      const request = turn.asked[0];
      assert.equal(request.sessionId, turn.ctx.sessionId);
      assert.equal(request.toolCall.toolCallId, 'toolu_b', 'the question names the tool call it is about');
      assert.equal(request.toolCall.title, 'bash');
      assert.deepEqual(request.toolCall.rawInput, { command: 'expr 40 + 2' });
      assert.deepEqual(request.options.map((o) => o.optionId), ['allow_once', 'allow_always', 'reject_once', 'reject_always']);
      assert.equal(turn.call.toolCallId, 'toolu_b');
      assert.equal(turn.call.title, 'bash');
      assert.deepEqual(turn.call.rawInput, { command: 'expr 40 + 2' });
      assert.equal(turn.update.toolCallId, 'toolu_b');
      assert.equal(turn.update.status, status);
      assert.match(turn.text, text);
    });
  }
});

test('allow_always is remembered for the session: the second call asks nothing', async (t) => {
  let asked = 0;
  const ctx = await setup(t, {
    args: ['--permission-mode', 'workspace-write'],
    handlers: {
      'session/request_permission': () => {
        asked += 1;
        return { outcome: { outcome: 'selected', optionId: 'allow_always' } };
      },
    },
  });
  ctx.server.queue(reply.toolUse('bash', { command: 'expr 1 + 1' }, { id: 'toolu_1' }), reply.text('one'),
    reply.toolUse('bash', { command: 'expr 2 + 2' }, { id: 'toolu_2' }), reply.text('two'));
  assert.equal((await ctx.prompt('first')).stopReason, 'end_turn');
  assert.equal((await ctx.prompt('second')).stopReason, 'end_turn');
  assert.equal(asked, 1);
  const results = ctx.updates.filter((u) => u.update.sessionUpdate === 'tool_call_update' && u.update.status !== 'in_progress')
    .map((u) => u.update.status);
  assert.deepEqual(results, ['completed', 'completed']);
  const last = ctx.server.requestsTo('/v1/messages').at(-1);
  const out = JSON.parse(toolResultText(last.body.messages.at(-1).content.find((b) => b.type === 'tool_result')));
  assert.equal(out.stdout, '4\n');
});

test('AskUserQuestion goes to the client\'s extension handler', async (t) => {
  const seen = [];
  const ctx = await setup(t, {
    extensions: {
      '_velq/ask_user_question': (params) => {
        seen.push(params);
        return { answers: [{ id: params.questions[0].id, value: 'blue', label: 'blue' }] };
      },
    },
  });
  ctx.server.queue(reply.toolUse('AskUserQuestion', { question: 'Pick', options: ['red', 'blue'] }, { id: 'toolu_q' }),
    reply.text('done'));
  assert.equal((await ctx.prompt('ask me')).stopReason, 'end_turn');
  assert.equal(seen.length, 1);
  assert.equal(seen[0].sessionId, ctx.sessionId);
  assert.match(seen[0].toolCallId, /^ask-[0-9a-f]{32}$/);
  assert.equal(seen[0].title, null);
  assert.equal(seen[0].questions[0].prompt, 'Pick');
  assert.deepEqual(seen[0].questions[0].options.map((o) => o.value), ['red', 'blue']);
  const block = ctx.server.requestsTo('/v1/messages')[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.notEqual(block.is_error, true, JSON.stringify(block));
  assert.deepEqual(JSON.parse(toolResultText(block)).answers, [{ id: 'q1', value: 'blue', label: 'blue' }]);
});

test('session/cancel ends a hanging stream at once; the next prompt runs normally', async (t) => {
  const ctx = await setup(t);
  ctx.server.queue(reply.text('first chunk', { stopAfterEvents: 4, stopMode: 'hang' }), reply.text('after'));
  const pending = ctx.prompt('hang');
  // Wait for the first chunk to reach the client.
  const deadline = Date.now() + 10_000;
  while (!ctx.updates.some((u) => u.update.sessionUpdate === 'agent_message_chunk')) {
    assert.ok(Date.now() < deadline, 'no chunk arrived');
    await new Promise((r) => setTimeout(r, 20));
  }
  const sent = Date.now();
  await ctx.agent.notify(methods.agent.session.cancel, { sessionId: ctx.sessionId });
  const answer = await pending;
  assert.ok(Date.now() - sent < 3000, `answered ${Date.now() - sent} ms after the cancel`);
  assert.equal(answer.stopReason, 'cancelled');
  const first = ctx.server.requestsTo('/v1/messages')[0];
  while (!ctx.closes.includes(first.seq)) {
    assert.ok(Date.now() < deadline + 5000, 'the mock never saw its connection closed');
    await new Promise((r) => setTimeout(r, 20));
  }
  ctx.updates.length = 0;
  const next = await ctx.prompt('again');
  assert.equal(next.stopReason, 'end_turn');
  assert.equal(messageText(ctx.updates), 'after');
});

test('prompt errors: validation, and an unknown session gets the error alone', async (t) => {
  const ctx = await setup(t);
  const rejects = (params, code, data) => assert.rejects(
    ctx.agent.request(methods.agent.session.prompt, params),
    (e) => {
      assert.equal(e.code, code);
      assert.equal(e.data, data);
      return true;
    },
  );
  await rejects({ sessionId: ctx.sessionId, prompt: [{ type: 'text', text: '   ' }] }, -32602,
    'prompt must include at least one non-empty text or image content block');
  await rejects({ sessionId: ctx.sessionId, prompt: [] }, -32602,
    'prompt must include at least one non-empty text or image content block');
  assert.equal(ctx.updates.length, 0);

  // A session velq does not know gets the error and no update.
  await rejects({ sessionId: 'nope', prompt: [{ type: 'text', text: 'hi' }] }, -32602, 'unknown sessionId: nope');
  assert.deepEqual(ctx.updates, []);
  assert.equal(ctx.server.requestsTo('/v1/messages').length, 0);
  assert.equal((await ctx.finish()).code, 0);
});

test('when the editor dies mid-turn, the turn and its tool process end and velq exits with 0', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.toolUse('bash', { command: ': > started; sleep 30' }, { id: 'toolu_s' }), reply.text('late'));
  const run = startWithMortalParent(sandbox, [velqBinary(), '--permission-mode', 'danger-full-access', 'acp']);
  if (!run) {
    t.skip('python3 is not installed');
    return;
  }
  const { agent } = run;
  // The first answer waits for velq's start, which a loaded machine slows.
  assert.equal((await agent.call(0, 'initialize', { protocolVersion: 1, clientCapabilities: {} }, 30_000)).id, 0);
  const opened = await agent.call(1, 'session/new', { cwd: sandbox.cwd, mcpServers: [] });
  agent.send({
    jsonrpc: '2.0', id: 2, method: 'session/prompt',
    params: { sessionId: opened.result.sessionId, prompt: [{ type: 'text', text: 'wait' }] },
  });
  const deadline = Date.now() + 10_000;
  while (!existsSync(join(sandbox.cwd, 'started'))) {
    assert.ok(Date.now() < deadline, 'the bash call never started');
    await new Promise((r) => setTimeout(r, 20));
  }
  // Our end of its standard input stays open: only the watchdog can end it.
  run.killParent();
  const { status, elapsedMs, leftover, stderr } = await run.result();
  assert.equal(status, 0, stderr);
  assert.ok(elapsedMs <= 2000, `exited ${elapsedMs} ms after its parent`);
  assert.deepEqual(leftover, [], 'nothing velq started outlives it');
  assert.match(stderr, /^\[acp-stdio\] Exiting: parent process changed \(parent exited\)$/m);
  assert.equal(server.requestsTo('/v1/messages').length, 1, 'the cancelled turn asks the model nothing more');
});
