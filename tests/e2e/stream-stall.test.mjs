// A model reply that goes quiet or a provider that cannot be reached ends
// an unattended run with a reason: a stream that stalls after it showed
// text fails the turn within its idle limit ("the model's stream stalled
// for N s", exit 1); one that stalls before it showed anything is asked
// for again; 529 (overloaded) is retried like 429 and 500; a refused
// loopback address fails within seconds naming the address and the cause.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { sandboxFor } from './lib/velq.mjs';

const IDLE_S = 3;

async function withIdleLimit(sandbox, seconds) {
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ streamIdleTimeoutSeconds: seconds }));
}

async function timed(sandbox, args, options) {
  const started = Date.now();
  const result = await sandbox.run(args, options);
  return { ...result, ms: Date.now() - started };
}

test('a stream that stalls after showing text ends within its idle limit with exit 1', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  await withIdleLimit(sandbox, IDLE_S);
  // message_start, ping, the text block's start and its first delta; then nothing.
  server.queue(reply.text('the first words of an answer', { stopAfterEvents: 4, stopMode: 'hang' }));
  const result = await timed(sandbox, ['--permission-mode', 'read-only', 'prompt', 'hello'], { timeoutMs: 40_000 });
  // Counted from the request, not from velq's start (slow on a loaded machine).
  const [request] = server.requestsTo('/v1/messages');
  const ms = Number((process.hrtime.bigint() - request.receivedAt) / 1_000_000n);
  assert.equal(result.timedOut, false, 'velq waited on the stalled stream');
  assert.equal(result.code, 1, result.stderr);
  assert.ok(ms < (IDLE_S + 5) * 1000, `ended ${ms} ms after the request`);
  assert.match(result.stderr, new RegExp(`the model's stream stalled for ${IDLE_S} s`));
  assert.equal(server.requestsTo('/v1/messages').length, 1, 'a reply that was shown is not asked for again');
});

test('a stream that stalls before showing anything is asked for again and answers', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  await withIdleLimit(sandbox, IDLE_S);
  server.queue(reply.text('never shown', { stopAfterEvents: 2, stopMode: 'hang' }), reply.text('the second try answered'));
  const result = await timed(sandbox, ['--permission-mode', 'read-only', '--output-format', 'json', 'prompt', 'hello'],
    { timeoutMs: 40_000 });
  assert.equal(result.code, 0, result.stderr);
  assert.equal(JSON.parse(result.stdout).message, 'the second try answered');
  assert.equal(server.requestsTo('/v1/messages').length, 2);
  assert.equal(server.pending, 0);
});

test('529 overloaded is retried and the next answer is taken', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.error(529, { type: 'overloaded_error', message: 'Overloaded' }), reply.text('answered after 529'));
  const result = await sandbox.run(['--permission-mode', 'read-only', '--output-format', 'json', 'prompt', 'hello']);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(JSON.parse(result.stdout).message, 'answered after 529');
  assert.match(result.stderr, /retry 1\/\d+/);
  assert.equal(server.requestsTo('/v1/messages').length, 2);
});

test('a refused loopback baseUrl fails within 10 s naming the address and the cause', async (t) => {
  // A port that was just free: nothing listens on it.
  const probe = createServer();
  await new Promise((r) => probe.listen(0, '127.0.0.1', r));
  const { port } = probe.address();
  await new Promise((r) => probe.close(r));

  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: `http://127.0.0.1:${port}` });
  const result = await timed(sandbox, ['--permission-mode', 'read-only', 'prompt', 'hello'], { timeoutMs: 60_000 });
  assert.equal(result.timedOut, false);
  assert.ok(result.ms < 10_000, `failed after ${result.ms} ms:\n${result.stderr}`);
  assert.notEqual(result.code, 0);
  assert.ok(result.stderr.includes(`127.0.0.1`) && result.stderr.includes(String(port)),
    `names the address:\n${result.stderr}`);
  assert.match(result.stderr, /refused/i);
  assert.doesNotMatch(result.stderr, /retry \d+\//);
});
