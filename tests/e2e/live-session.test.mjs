// One real turn end to end against the scripted model: the one-shot prompt
// in text and JSON, a tool loop, resumed sessions and the missing-config error.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

async function setup(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  return { server, sandbox };
}

test('velq prompt hello prints the reply in text', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('Hello from the mock'));
  const result = await sandbox.run(['prompt', 'hello']);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /Hello from the mock/);
  const [request] = server.requestsTo('/v1/messages');
  assert.equal(request.body.messages.at(-1).role, 'user');
  assert.match(JSON.stringify(request.body.messages.at(-1).content), /hello/);
});
