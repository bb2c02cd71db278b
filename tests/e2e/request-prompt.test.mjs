// The system prompt a request carries is the one `velq system-prompt` prints.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { release } from 'node:os';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

function systemText(body) {
  return typeof body.system === 'string' ? body.system : body.system.map((b) => b.text).join('\n\n');
}

test("a request's system prompt names the real platform, as velq system-prompt does", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  server.queue(reply.text('ok'));
  const run = await sandbox.run(['prompt', 'hi']);
  assert.equal(run.code, 0, run.stderr);
  const [request] = server.requestsTo('/v1/messages');
  const sent = systemText(request.body);

  const printed = await sandbox.run(['system-prompt']);
  assert.equal(printed.code, 0, printed.stderr);
  const platformLine = (text) => text.split('\n').find((line) => line.includes('Platform:'));
  assert.ok(platformLine(printed.stdout), printed.stdout);
  assert.equal(platformLine(sent), platformLine(printed.stdout));
  assert.doesNotMatch(platformLine(sent), /macos/);
  assert.match(platformLine(sent), new RegExp(`Platform: linux ${release().replace(/[.+]/g, '\\$&')}`, 'i'));
});
