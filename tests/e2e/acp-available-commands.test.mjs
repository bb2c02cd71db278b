// ACP clients list an agent's slash commands from its
// available_commands_update: velq sends one right after answering
// session/new and session/load, naming exactly the commands an ACP prompt
// answers, which are also what /help lists there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mockedSandbox } from './lib/mock-model-server.mjs';
import { RawAcp } from './lib/acp.mjs';

const ACP_COMMANDS = ['help', 'status', 'model', 'cost', 'config', 'diff', 'doctor'];

// The lines up to and including the answer to `id`, and the line after it.
async function answerAndNext(agent, id) {
  for (;;) {
    const line = await agent.next();
    if (line.id === id) return { answer: line, after: await agent.next() };
  }
}

function assertCommandsUpdate(line, sessionId) {
  assert.equal(line.method, 'session/update', JSON.stringify(line));
  assert.equal(line.params.sessionId, sessionId);
  const { update } = line.params;
  assert.equal(update.sessionUpdate, 'available_commands_update');
  assert.deepEqual(update.availableCommands.map((c) => c.name), ACP_COMMANDS);
  for (const command of update.availableCommands) assert.ok(command.description.length > 0, command.name);
  assert.deepEqual(update.availableCommands.find((c) => c.name === 'model').input, { hint: '[model]' });
  assert.equal(update.availableCommands.find((c) => c.name === 'cost').input, undefined);
}

test('session/new and session/load are followed by the ACP commands, which /help lists', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  await sandbox.saveSession('an earlier prompt');
  const agent = RawAcp.start(sandbox);
  t.after(() => agent.end());
  agent.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } });
  await answerAndNext(agent, 1).catch(() => {});

  agent.send({ jsonrpc: '2.0', id: 2, method: 'session/new', params: { cwd: sandbox.cwd, mcpServers: [] } });
  const opened = await answerAndNext(agent, 2);
  const { sessionId } = opened.answer.result;
  assertCommandsUpdate(opened.after, sessionId);

  agent.send({ jsonrpc: '2.0', id: 3, method: 'session/load',
    params: { sessionId: 'latest', cwd: sandbox.cwd, mcpServers: [] } });
  const loaded = await answerAndNext(agent, 3);
  assert.deepEqual(loaded.answer.result, {});
  // The load names the saved session, which its replay came with.
  assertCommandsUpdate(loaded.after, loaded.after.params.sessionId);
  assert.notEqual(loaded.after.params.sessionId, sessionId);

  agent.send({ jsonrpc: '2.0', id: 4, method: 'session/prompt',
    params: { sessionId, prompt: [{ type: 'text', text: '/help' }] } });
  let help = '';
  for (;;) {
    const line = await agent.next();
    if (line.id === 4) break;
    if (line.params?.update?.sessionUpdate === 'agent_message_chunk') help += line.params.update.content.text;
  }
  const listed = [...help.matchAll(/^ {2}\/([a-z-]+)/gm)].map((m) => m[1]);
  assert.deepEqual([...listed].sort(), [...ACP_COMMANDS].sort(), help);
});
