// A question nobody can answer is the tool's error, never an empty answer:
// `velq prompt` with standard input at its end, and an ACP client that has
// no question method.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { sdkConnect } from './lib/acp.mjs';
import { toolResultText } from './lib/tool-call.mjs';

const lastToolResult = (server) => server.requestsTo('/v1/messages').at(-1).body.messages.at(-1).content
  .find((b) => b.type === 'tool_result');

for (const [how, stdin, input, expected] of [
  ['a question with stdin at its end', undefined, { question: 'Delete the database?' },
    'no one is available to answer: Delete the database?'],
  ['piped input, which is nobody at a terminal', 'y\n', {
    questions: [
      { id: 'a', prompt: 'Keep the logs?', options: [{ label: 'Yes', value: 'y' }, { label: 'No', value: 'n' }] },
      { id: 'b', prompt: 'Delete the database?' },
    ],
  }, 'no one is available to answer: Keep the logs?'],
]) {
  test(`AskUserQuestion in velq prompt: ${how} is an error result`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.toolUse('AskUserQuestion', input, { id: 'toolu_q' }), reply.text('done'));
    const result = await sandbox.run(['--permission-mode', 'workspace-write', '--output-format', 'json', 'prompt', 'go'],
      { stdin });
    assert.equal(result.timedOut, false);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(JSON.parse(result.stdout).message, 'done');
    const block = lastToolResult(server);
    assert.equal(block.is_error, true, JSON.stringify(block));
    assert.equal(toolResultText(block), expected);
  });
}

test('AskUserQuestion under ACP with a client that cannot ask is an error result', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const { child, done } = sandbox.spawn(['--permission-mode', 'workspace-write', 'acp']);
  const { agent, connection, updates } = sdkConnect(child);
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  server.queue(reply.toolUse('AskUserQuestion', { question: 'Delete the database?' }, { id: 'toolu_q' }),
    reply.text('done'));
  const answer = await agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'go' }] });
  assert.equal(answer.stopReason, 'end_turn');
  const block = lastToolResult(server);
  assert.equal(block.is_error, true, JSON.stringify(block));
  assert.equal(toolResultText(block), 'no one is available to answer: Delete the database?');
  const last = updates.filter((u) => u.update.sessionUpdate === 'tool_call_update').at(-1).update;
  assert.equal(last.status, 'failed');
  child.stdin.end();
  assert.equal((await done).code, 0);
});
