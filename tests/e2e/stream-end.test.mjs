// How a streamed reply that ends oddly is taken: a stream that gave output
// but no message_stop is closed and kept; one that gave nothing (an empty
// body, or a 200 body that is not an event stream) is asked again, once,
// without streaming; a 200 error object shows the provider's own words.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { anthropicErrorBody } from './lib/mock/anthropic.mjs';

const JSON_HEAD = { 'content-type': 'application/json' };
const overloaded = () => JSON.stringify(anthropicErrorBody(529, { type: 'overloaded_error', message: 'Overloaded' }));

test('a stream that ends without message_stop keeps the answer it gave, and the session records it', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('the whole answer, unterminated', { omitMessageStop: true }));
  const printed = await sandbox.run(['prompt', 'say it']);
  assert.equal(printed.code, 0, printed.stderr);
  assert.match(printed.stdout, /the whole answer, unterminated/);
  assert.doesNotMatch(printed.stderr, /message_stop/);

  server.queue(reply.text('again, unterminated', { omitMessageStop: true }));
  const json = await sandbox.run(['--output-format', 'json', 'prompt', 'once more']);
  assert.equal(json.code, 0, json.stderr);
  assert.equal(JSON.parse(json.stdout).message, 'again, unterminated');
  // One request per turn: nothing was asked again.
  assert.equal(server.requestsTo('/v1/messages').length, 2);

  const restored = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
  assert.equal(restored.code, 0, restored.stderr);
  assert.equal(JSON.parse(restored.stdout).message_count, 2);
});

test('a 200 reply with no events takes the one non-streamed fallback request', async (t) => {
  const cases = [
    { name: 'an empty event stream', first: reply.raw({ body: '' }) },
    { name: 'an HTML page', first: reply.raw({ headers: { 'content-type': 'text/html' }, body: '<html><body>gateway hiccup</body></html>' }) },
    { name: 'the error object as a JSON body', first: reply.raw({ headers: JSON_HEAD, body: overloaded() }) },
  ];
  for (const c of cases) {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(c.first, reply.text(`fallback answer after ${c.name}`));
    const result = await sandbox.run(['--output-format', 'json', 'prompt', 'hello']);
    assert.equal(result.code, 0, `${c.name}: ${result.stderr}`);
    assert.equal(JSON.parse(result.stdout).message, `fallback answer after ${c.name}`, c.name);
    const requests = server.requestsTo('/v1/messages');
    assert.deepEqual(requests.map((r) => r.body.stream === true), [true, false], c.name);
    assert.equal(server.pending, 0, c.name);
  }
});

test('a 200 error object from the stream and the fallback shows the provider message and kind', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(
    reply.raw({ headers: JSON_HEAD, body: overloaded() }),
    reply.raw({ headers: JSON_HEAD, body: overloaded() }),
  );
  const result = await sandbox.run(['prompt', 'hello']);
  assert.equal(result.code, 1, result.stdout);
  assert.match(result.stderr, /overloaded_error/);
  assert.match(result.stderr, /: Overloaded/);
  assert.doesNotMatch(result.stderr, /message_stop|failed to parse/);
  assert.equal(server.requestsTo('/v1/messages').length, 2);
});
