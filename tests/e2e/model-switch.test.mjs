// `/model` switches a running session the same way in the REPL and over
// ACP: the next request carries the system prompt built for the new model,
// and a model configured only under the proxy auth mode is switched to
// (under proxy), not refused.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { sandboxFor, velloqConfig } from './lib/velq.mjs';
import { sdkConnect } from './lib/acp.mjs';
import { startTmux } from './lib/tmux.mjs';

// claude-opus-4-6 under api-key, gpt-mock only under the proxy.
async function setup(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  const config = velloqConfig({ baseUrl: server.baseUrl });
  config.auth_modes.proxy = { tolvane: { baseUrl: server.baseUrl, apiKey: 'proxy-key' } };
  config.models['gpt-mock'] = {
    name: 'gpt-mock',
    input: ['text'],
    providers: { proxy: { provider: 'tolvane', model: 'gpt-mock', api: 'anthropic-messages' } },
  };
  await sandbox.writeVelloqConfig({ raw: config });
  return { server, sandbox };
}

const systemText = (body) =>
  (typeof body.system === 'string' ? body.system : body.system.map((b) => b.text).join('\n\n'));

// The request the one turn after the switch sent, and what the front end
// showed of the answer.
async function replSwitch(t) {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('answer after the switch'));
  const repl = await startTmux(t, sandbox, { args: [] });
  await repl.waitForScreen(/Auto-save/);
  repl.type('/model gpt-mock');
  await repl.waitForScreen(/Model updated\s+Previous +claude-opus-4-6\s+Current +gpt-mock/);
  repl.type('hello');
  await repl.waitForScreen(/answer after the switch/);
  const shown = repl.screen(300);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 1, repl.stderr());
  return { request: requests[0], shown };
}

async function acpSwitch(t) {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('answer after the switch'));
  const { child, done } = sandbox.spawn(['acp']);
  const { agent, connection, updates } = sdkConnect(child);
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  const prompt = (text) => agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text }] });
  await prompt('/model gpt-mock');
  updates.length = 0;
  const answer = await prompt('hello');
  assert.equal(answer.stopReason, 'end_turn');
  const shown = updates.filter((u) => u.update.sessionUpdate === 'agent_message_chunk')
    .map((u) => u.update.content.text).join('');
  child.stdin.end();
  assert.equal((await done).code, 0);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 1);
  return { request: requests[0], shown };
}

test('/model to a proxy-only model: the REPL and ACP send the same prompt and get the answer', async (t) => {
  const repl = await replSwitch(t);
  const acp = await acpSwitch(t);
  for (const [name, run] of [['REPL', repl], ['ACP', acp]]) {
    assert.equal(run.request.body.model, 'gpt-mock', name);
    // The prompt is the new model's, not the one the session started with.
    assert.match(systemText(run.request.body), /Model family: an AI assistant/, name);
    assert.doesNotMatch(systemText(run.request.body), /Model family: Claude/, name);
    // The proxy's key: the switch chose the model's only auth mode.
    assert.equal(run.request.headers['x-api-key'] ?? run.request.headers.authorization?.replace(/^Bearer /, ''),
      'proxy-key', name);
    assert.match(run.shown, /answer after the switch/, name);
  }
  // The same directory layout and model give the same system prompt, the
  // sandbox's name (in paths, and the memory folder named after them) aside.
  const scrub = (text) => text.replaceAll(/velq-e2e-[A-Za-z0-9]+/g, 'velq-e2e-X');
  assert.equal(scrub(systemText(repl.request.body)), scrub(systemText(acp.request.body)));
});
