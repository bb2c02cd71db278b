// `velq acp` against an editor on the older 0.4.x SDK, and every message velq
// sends checked against both SDKs' published schemas: the 0.4.x client
// approves a bash call and sees it completed, an image-only prompt is
// answered, a prompt for an unknown session gets the error alone, and a
// session loaded in a new process replays in the same shapes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { ClientSideConnection, ndJsonStream, PROTOCOL_VERSION } from 'acp-sdk-0.4';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { recordAcp, schemaProblems } from './lib/acp-schemas.mjs';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

// `velq [args] acp` driven by the 0.4.x SDK's client, which answers every
// permission request with `optionId` and keeps the updates it parsed.
function startOldClient(t, sandbox, { args = ['--permission-mode', 'workspace-write'], optionId = 'allow_once' } = {}) {
  const { child, done } = sandbox.spawn([...args, 'acp']);
  const wire = recordAcp(child);
  const updates = [];
  const asked = [];
  const agent = new ClientSideConnection(() => ({
    async requestPermission(params) {
      asked.push(params);
      return { outcome: { outcome: 'selected', optionId } };
    },
    async sessionUpdate(params) {
      updates.push(params);
    },
  }), ndJsonStream(wire.input, wire.output));
  return {
    agent, wire, updates, asked,
    async finish() {
      wire.end();
      return done;
    },
  };
}

test('a 0.4.x client approves a bash call and sees it completed; an image-only prompt is answered', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const acp = startOldClient(t, sandbox);
  await acp.agent.initialize({ protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessionId } = await acp.agent.newSession({ cwd: sandbox.cwd, mcpServers: [] });

  server.queue(reply.toolUse('bash', { command: 'expr 6 \\* 7' }, { id: 'toolu_bash' }), reply.text('forty-two'));
  const answer = await acp.agent.prompt({ sessionId, prompt: [{ type: 'text', text: 'multiply' }] });
  assert.equal(answer.stopReason, 'end_turn');
  assert.equal(acp.asked.length, 1, 'the shell call is asked about under workspace-write');
  assert.deepEqual(acp.asked[0].toolCall.rawInput, { command: 'expr 6 \\* 7' });
  const results = server.requestsTo('/v1/messages')[1].body.messages.at(-1).content;
  assert.notEqual(results.find((b) => b.type === 'tool_result').is_error, true, 'the approval reached velq');
  const call = acp.updates.map((u) => u.update).filter((u) => u.toolCallId === 'toolu_bash');
  // The card, its progress lines, then its result.
  assert.equal(call[0].sessionUpdate, 'tool_call');
  assert.equal(call.at(-1).sessionUpdate, 'tool_call_update');
  assert.equal(call.at(-1).status, 'completed');
  assert.equal(call.at(-1).rawOutput.stdout, '42\n');

  // A text tool result goes to the card's content.
  server.queue(reply.toolUse('read_file', { path: 'missing.txt' }, { id: 'toolu_read' }), reply.text('gone'));
  await acp.agent.prompt({ sessionId, prompt: [{ type: 'text', text: 'read it' }] });
  const failed = acp.updates.map((u) => u.update).filter((u) => u.toolCallId === 'toolu_read').at(-1);
  assert.equal(failed.status, 'failed');
  assert.equal(failed.rawOutput, undefined);
  assert.ok(failed.content[0].content.text.length > 0, JSON.stringify(failed));

  server.queue(reply.text('a pixel'));
  const seen = await acp.agent.prompt({ sessionId, prompt: [{ type: 'image', data: PNG, mimeType: 'image/png' }] });
  assert.equal(seen.stopReason, 'end_turn');
  const sent = server.requestsTo('/v1/messages').at(-1).body.messages.flatMap((m) => m.content);
  assert.ok(sent.some((b) => b.type === 'image' && b.source.data === PNG), JSON.stringify(sent));

  // Nothing goes to a session velq does not know, and the error is English.
  const before = acp.wire.fromAgent.length;
  await assert.rejects(acp.agent.prompt({ sessionId: 'zzz', prompt: [{ type: 'text', text: 'hi' }] }),
    (e) => e.code === -32602 && /unknown sessionId: zzz/.test(JSON.stringify(e)));
  assert.deepEqual(acp.wire.fromAgent.slice(before).map((m) => m.method).filter(Boolean), []);

  assert.equal((await acp.finish()).code, 0);
  assert.deepEqual(schemaProblems(acp.wire), []);
  for (const kind of ['response:initialize', 'response:session/new', 'response:session/prompt',
    'session/request_permission', 'session/update:agent_message_chunk', 'session/update:tool_call',
    'session/update:tool_call_update', 'error']) {
    assert.ok(acp.wire.kinds().includes(kind), `${kind} not checked: ${acp.wire.kinds()}`);
  }

  // The replay of a loaded session, in a new process, in the same shapes.
  const again = startOldClient(t, sandbox);
  await again.agent.initialize({ protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  await again.agent.loadSession({ sessionId, cwd: sandbox.cwd, mcpServers: [] });
  const replayed = again.updates.map((u) => u.update);
  assert.ok(replayed.some((u) => u.sessionUpdate === 'user_message_chunk' && u.content.type === 'image'));
  const bash = replayed.find((u) => u.toolCallId === 'toolu_bash');
  assert.equal(bash.status, 'completed');
  assert.deepEqual(bash.rawInput, { command: 'expr 6 \\* 7' });
  assert.equal((await again.finish()).code, 0);
  assert.deepEqual(schemaProblems(again.wire), []);
  assert.ok(again.wire.kinds().includes('response:session/load'), again.wire.kinds().join(' '));
});
