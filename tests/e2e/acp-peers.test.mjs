// `velq acp` as the official SDK client meets it: a session loaded in a new
// process replays its conversation before the answer, prompt resources reach
// the model as text, the extension method under its "_" name, a permission
// request that names the tool call it asks about, and the protocol version
// of a client that speaks a newer one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { sdkConnect } from './lib/acp.mjs';

function startAcp(t, sandbox, { args = [], handlers = {} } = {}) {
  const { child, done } = sandbox.spawn([...args, 'acp']);
  const { agent, connection, updates } = sdkConnect(child, { handlers });
  t.after(() => connection.close());
  return {
    agent,
    updates,
    async finish() {
      child.stdin.end();
      return done;
    },
  };
}

const initialize = (agent, protocolVersion = PROTOCOL_VERSION) =>
  agent.request(methods.agent.initialize, { protocolVersion, clientCapabilities: {} });

const lastUserText = (request) => request.body.messages.at(-1).content
  .filter((b) => b.type === 'text').map((b) => b.text).join('\n');

test('session/load in a new process replays the conversation before it answers', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(
    reply.toolUse('bash', { command: 'expr 1 + 2' }, { id: 'toolu_ok' }),
    reply.toolUse('read_file', { path: 'missing.txt' }, { id: 'toolu_bad' }),
    reply.text('all done'),
  );
  const first = startAcp(t, sandbox);
  const init = await initialize(first.agent);
  assert.equal(init.agentCapabilities.loadSession, true, 'a client may load only when told it can');
  const { sessionId } = await first.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  const answer = await first.agent.request(methods.agent.session.prompt, {
    sessionId, prompt: [{ type: 'text', text: 'add and fail' }],
  });
  assert.equal(answer.stopReason, 'end_turn');
  assert.equal((await first.finish()).code, 0);

  const second = startAcp(t, sandbox);
  assert.equal((await initialize(second.agent)).agentCapabilities.loadSession, true);
  const loaded = await second.agent.request(methods.agent.session.load, {
    sessionId, cwd: sandbox.cwd, mcpServers: [],
  });
  // Every replayed update was read before the answer.
  const replay = second.updates.slice();
  assert.deepEqual(loaded, {});
  for (const u of replay) assert.equal(u.sessionId, sessionId);
  const shown = replay.map(({ update: u }) => {
    if (u.sessionUpdate === 'tool_call') return [u.sessionUpdate, u.toolCallId, u.title, u.status];
    return [u.sessionUpdate, u.content.text];
  });
  assert.deepEqual(shown, [
    ['user_message_chunk', 'add and fail'],
    ['tool_call', 'toolu_ok', 'bash', 'completed'],
    ['tool_call', 'toolu_bad', 'read_file', 'failed'],
    ['agent_message_chunk', 'all done'],
  ]);
  const ok = replay[1].update;
  assert.deepEqual(ok.rawInput, { command: 'expr 1 + 2' });
  assert.equal(ok.rawOutput.stdout, '3\n');

  // The loaded session goes on where it stopped.
  server.queue(reply.text('again'));
  await second.agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'more' }] });
  const request = server.requestsTo('/v1/messages').at(-1);
  assert.equal(request.body.messages[0].content[0].text, 'add and fail');
  assert.equal(lastUserText(request), 'more');
  assert.equal((await second.finish()).code, 0);
});

test('resource links and embedded resources reach the model as text', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('seen'));
  const acp = startAcp(t, sandbox);
  const init = await initialize(acp.agent);
  assert.equal(init.agentCapabilities.promptCapabilities.embeddedContext, true);
  const { sessionId } = await acp.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  await acp.agent.request(methods.agent.session.prompt, {
    sessionId,
    prompt: [
      { type: 'text', text: 'compare these' },
      { type: 'resource_link', uri: 'file:///w/notes.md', name: 'notes.md', mimeType: 'text/markdown' },
      { type: 'resource', resource: { uri: 'file:///w/a.txt', mimeType: 'text/plain', text: 'alpha line' } },
      { type: 'resource', resource: { uri: 'file:///w/b.bin', mimeType: 'application/octet-stream', blob: 'AAECAw==' } },
    ],
  });
  assert.equal(lastUserText(server.requestsTo('/v1/messages')[0]), [
    'compare these',
    '[Resource link: notes.md <file:///w/notes.md> (text/markdown)]',
    '[Resource: file:///w/a.txt]',
    'alpha line',
    '[Resource file:///w/b.bin (application/octet-stream, 4 bytes): binary content velq cannot read, left out]',
  ].join('\n'));

  // A prompt of a link alone is a prompt.
  server.queue(reply.text('ok'));
  const answer = await acp.agent.request(methods.agent.session.prompt, {
    sessionId, prompt: [{ type: 'resource_link', uri: 'https://example.test/spec', name: 'spec' }],
  });
  assert.equal(answer.stopReason, 'end_turn');
  assert.equal(lastUserText(server.requestsTo('/v1/messages')[1]), '[Resource link: spec <https://example.test/spec>]');
  assert.equal((await acp.finish()).code, 0);
});

test('_session/setPermissionMode sets the mode, and the permission request names the tool call', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const asked = [];
  const acp = startAcp(t, sandbox, {
    handlers: {
      'session/request_permission': (params) => {
        asked.push(params);
        return { outcome: { outcome: 'selected', optionId: 'allow_once' } };
      },
    },
  });
  await initialize(acp.agent);
  const { sessionId } = await acp.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  // The SDK's extension call puts the "_" in front.
  assert.deepEqual(
    await acp.agent.request('_session/setPermissionMode', { sessionId, permissionMode: 'workspace-write' }), {});
  await assert.rejects(acp.agent.request('_session/setPermissionMode', { sessionId, permissionMode: 'Prompt' }),
    (e) => e.code === -32602 && e.data === 'unknown permission mode: Prompt');

  server.queue(reply.toolUse('bash', { command: 'expr 6 \\* 7' }, { id: 'toolu_ask' }), reply.text('done'));
  await acp.agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'multiply' }] });
  assert.equal(asked.length, 1, 'under workspace-write (the default is full access) the shell call is asked about');
  const call = acp.updates.find((u) => u.update.sessionUpdate === 'tool_call').update;
  assert.equal(call.toolCallId, 'toolu_ask');
  assert.equal(asked[0].toolCall.toolCallId, call.toolCallId);
  // The last update of the call is its result (progress lines come before).
  const result = acp.updates.filter((u) => u.update.sessionUpdate === 'tool_call_update').at(-1).update;
  assert.equal(result.toolCallId, 'toolu_ask');
  assert.equal(result.status, 'completed');
  assert.equal((await acp.finish()).code, 0);
});

test('the permission request of the second of two parallel calls names the second call', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const asked = [];
  const acp = startAcp(t, sandbox, {
    args: ['--permission-mode', 'workspace-write'],
    handlers: {
      'session/request_permission': (params) => {
        asked.push(params.toolCall.toolCallId);
        return { outcome: { outcome: 'selected', optionId: 'allow_once' } };
      },
    },
  });
  await initialize(acp.agent);
  const { sessionId } = await acp.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  server.queue({
    content: [
      { type: 'tool_use', id: 'toolu_one', name: 'bash', input: { command: 'expr 1 + 1' } },
      { type: 'tool_use', id: 'toolu_two', name: 'bash', input: { command: 'expr 2 + 2' } },
    ],
  }, reply.text('done'));
  await acp.agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'both' }] });
  assert.deepEqual(asked, ['toolu_one', 'toolu_two']);
  assert.equal((await acp.finish()).code, 0);
});

test('initialize with a protocol version velq does not speak is answered with 1', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const acp = startAcp(t, sandbox);
  for (const version of [2, 7, 1]) {
    assert.equal((await initialize(acp.agent, version)).protocolVersion, 1, `asked ${version}`);
  }
  assert.equal((await acp.finish()).code, 0);
});
