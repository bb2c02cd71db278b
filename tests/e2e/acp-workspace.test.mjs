// Sessions of one ACP server in their own directories, side by side: two
// sessions' bash steps overlap and each writes where its session works, a
// listing answers during a turn, a background sub-agent works in its
// session's directory after the turn that started it, and prompts sent to
// one session back to back run in the order they were sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, realpathSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { sdkClient, startServe } from './lib/acp-ws.mjs';

const initialize = (agent) => agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });

const lastUserContent = (request) => {
  const content = request.body.messages.at(-1).content;
  return typeof content === 'string' ? [{ type: 'text', text: content }] : content;
};
const answersTool = (request) => lastUserContent(request).some((b) => b.type === 'tool_result');
const userText = (request) => lastUserContent(request).filter((b) => b.type === 'text').map((b) => b.text).join('');
const systemText = (body) => (typeof body.system === 'string' ? body.system : (body.system ?? []).map((b) => b.text).join('\n'));
const isSubAgent = (request) => systemText(request.body).includes('sub-agent');

/** Two folders below the sandbox's working directory, canonical. */
function folders(sandbox, ...names) {
  return names.map((name) => {
    const dir = join(sandbox.cwd, name);
    mkdirSync(dir, { recursive: true });
    return realpathSync(dir);
  });
}

test('two sessions in different directories run their bash steps side by side, each in its own directory', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  // Whichever session asks: a bash step first, then the closing text.
  const step = (request) => (answersTool(request)
    ? reply.text('written')
    : reply.toolUse('bash', { command: 'date +%s%N > began; sleep 1; date +%s%N > ended; pwd > where.txt' }));
  server.queue(step, step, step, step);
  const serve = await startServe(t, sandbox);
  const { agent } = sdkClient(t, serve.wsUrl);
  await initialize(agent);
  const [left, right] = folders(sandbox, 'left', 'right');
  const a = await agent.request(methods.agent.session.new, { cwd: left, mcpServers: [] });
  const b = await agent.request(methods.agent.session.new, { cwd: right, mcpServers: [] });

  let firstTurnDone = false;
  const turns = [a, b].map((s) => agent.request(methods.agent.session.prompt, {
    sessionId: s.sessionId, prompt: [{ type: 'text', text: 'write where you are' }],
  }).then((answer) => { firstTurnDone = true; return answer; }));
  // A listing is answered while both turns run.
  await server.waitForRequests(2);
  const listed = await agent.request(methods.agent.session.list, {});
  const listedDuringTurns = !firstTurnDone;
  const answers = await Promise.all(turns);

  for (const answer of answers) assert.equal(answer.stopReason, 'end_turn');
  assert.equal(readFileSync(join(left, 'where.txt'), 'utf8').trim(), left);
  assert.equal(readFileSync(join(right, 'where.txt'), 'utf8').trim(), right);
  assert.ok(!existsSync(join(sandbox.cwd, 'where.txt')), 'a step wrote in the server\'s directory');
  // Each step sleeps 1 s between its two stamps; side by side, each began
  // before the other ended (timed by the steps themselves, so a loaded
  // machine cannot fake or hide the overlap).
  const stamp = (dir, name) => BigInt(readFileSync(join(dir, name), 'utf8').trim());
  const [l0, l1, r0, r1] = [stamp(left, 'began'), stamp(left, 'ended'), stamp(right, 'began'), stamp(right, 'ended')];
  assert.ok(l0 < r1 && r0 < l1, `the steps ran one after the other: left ${l0}-${l1}, right ${r0}-${r1}`);
  assert.deepEqual(listed.sessions.map((s) => s.sessionId).sort(), [a.sessionId, b.sessionId].sort());
  assert.ok(listedDuringTurns, 'session/list was answered only after a turn ended');
});

test('a background sub-agent started from a session writes its relative file in that session\'s directory', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  // The sub-agent's first request waits until the parent's turn is over.
  server.queueFor(isSubAgent,
    reply.toolUse('write_file', { path: 'from-sub-agent.txt', content: 'sub-agent was here\n' }, { headersDelayMs: 800 }),
    reply.text('file written'));
  server.queueFor((r) => !isSubAgent(r),
    reply.toolUse('Agent', { description: 'write a file', prompt: 'write from-sub-agent.txt', run_in_background: true }),
    reply.text('started it'));
  const serve = await startServe(t, sandbox);
  const { agent } = sdkClient(t, serve.wsUrl);
  await initialize(agent);
  const [work] = folders(sandbox, 'project');
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: work, mcpServers: [] });
  const answer = await agent.request(methods.agent.session.prompt, {
    sessionId, prompt: [{ type: 'text', text: 'start a helper' }],
  });
  assert.equal(answer.stopReason, 'end_turn');

  const target = join(work, 'from-sub-agent.txt');
  const elsewhere = join(sandbox.cwd, 'from-sub-agent.txt');
  for (let i = 0; i < 100 && !existsSync(target) && !existsSync(elsewhere); i++) await delay(100);
  assert.ok(!existsSync(elsewhere), 'the sub-agent wrote in the server\'s directory');
  assert.equal(readFileSync(target, 'utf8'), 'sub-agent was here\n');
  // Its records are the session's too.
  assert.ok(existsSync(join(work, '.velloq-agents')), 'the agent store is not in the session\'s directory');
});

test('prompts sent to one session back to back run in the order they were sent', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  // Each turn's reply takes a little while, so the later prompts wait.
  const answer = (request) => reply.text(`answered ${userText(request)}`, { headersDelayMs: 30 });
  server.queue(...Array.from({ length: 12 }, () => answer));
  const serve = await startServe(t, sandbox);
  const { agent } = sdkClient(t, serve.wsUrl);
  await initialize(agent);
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  const texts = Array.from({ length: 12 }, (_, i) => `prompt ${i + 1}`);
  const answers = await Promise.all(texts.map((text) => agent.request(methods.agent.session.prompt, {
    sessionId, prompt: [{ type: 'text', text }],
  })));
  for (const a of answers) assert.equal(a.stopReason, 'end_turn');

  // The model saw them in order, each with the ones before it in its history.
  const requests = server.requestsTo('/v1/messages');
  assert.deepEqual(requests.map(userText), texts);
  const last = requests.at(-1).body.messages.filter((m) => m.role === 'user').map((m) => userText({ body: { messages: [m] } }));
  assert.deepEqual(last, texts);
});
