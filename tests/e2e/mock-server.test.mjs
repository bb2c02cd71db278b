// The mock model server is the ground truth of every model-facing e2e test,
// so its wire output is checked here with node's own fetch first.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { MockModelServer, reply, startMockModelServer } from './lib/mock-model-server.mjs';

function post(server, path, body, headers = {}) {
  return fetch(server.baseUrl + path, {
    method: 'POST',
    headers: { 'content-type': 'application/json', ...headers },
    body: typeof body === 'string' ? body : JSON.stringify(body),
  });
}

function parseSse(text) {
  return text.split('\n\n').filter((f) => f.trim() !== '').map((frame) => {
    const lines = frame.split('\n');
    const name = lines.find((l) => l.startsWith('event: '))?.slice(7);
    const data = lines.filter((l) => l.startsWith('data: ')).map((l) => l.slice(6)).join('\n');
    return { name, data: JSON.parse(data) };
  });
}

// Folds stream events back into a message the way a client must.
function fold(events) {
  let message;
  const inputs = {};
  for (const { name, data } of events) {
    assert.equal(name, data.type, 'event name and data type agree');
    switch (data.type) {
      case 'message_start': message = structuredClone(data.message); break;
      case 'content_block_start': message.content[data.index] = structuredClone(data.content_block); break;
      case 'content_block_delta': {
        const block = message.content[data.index];
        const d = data.delta;
        if (d.type === 'text_delta') block.text += d.text;
        else if (d.type === 'thinking_delta') block.thinking += d.thinking;
        else if (d.type === 'signature_delta') block.signature = d.signature;
        else if (d.type === 'input_json_delta') inputs[data.index] = (inputs[data.index] ?? '') + d.partial_json;
        else assert.fail(`unexpected delta ${d.type}`);
        break;
      }
      case 'content_block_stop':
        if (data.index in inputs) message.content[data.index].input = JSON.parse(inputs[data.index]);
        break;
      case 'message_delta':
        message.stop_reason = data.delta.stop_reason;
        message.stop_sequence = data.delta.stop_sequence;
        message.usage = data.usage;
        break;
      case 'message_stop': case 'ping': break;
      default: assert.fail(`unexpected event ${data.type}`);
    }
  }
  return message;
}

const MIXED = {
  content: [
    { type: 'thinking', thinking: 'Let me look at the file first.', signature: 'sig-123' },
    { type: 'text', text: 'Reading it now — ünïcödé 🙂 and more than sixteen code points.' },
    { type: 'tool_use', id: 'toolu_1', name: 'read_file', input: { path: 'src/a.c', lines: [1, 2], deep: { x: null } } },
  ],
  usage: { input_tokens: 120, output_tokens: 33, cache_read_input_tokens: 7 },
};

const MIXED_MESSAGE = {
  id: 'msg_mock_1',
  type: 'message',
  role: 'assistant',
  content: MIXED.content,
  model: 'claude-opus-4-6',
  stop_reason: 'tool_use',
  stop_sequence: null,
  usage: { input_tokens: 120, cache_creation_input_tokens: 0, cache_read_input_tokens: 7, output_tokens: 33 },
};

test('whole message: JSON reply and the recorded request', async (t) => {
  const server = await startMockModelServer(t);
  server.queue(MIXED);
  const res = await post(server, '/v1/messages', { model: 'claude-opus-4-6', max_tokens: 5, messages: [] },
    { 'x-api-key': 'k-1', 'anthropic-version': '2023-06-01' });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^application\/json/);
  assert.equal(res.headers.get('request-id'), 'req_mock_1');
  assert.deepEqual(await res.json(), MIXED_MESSAGE);

  assert.equal(server.requests.length, 1);
  const [recorded] = server.requests;
  assert.equal(recorded.method, 'POST');
  assert.equal(recorded.path, '/v1/messages');
  assert.equal(recorded.route, 'anthropic.messages');
  assert.equal(recorded.headers['x-api-key'], 'k-1');
  assert.equal(recorded.headers['anthropic-version'], '2023-06-01');
  assert.deepEqual(recorded.body, { model: 'claude-opus-4-6', max_tokens: 5, messages: [] });
  assert.equal(server.pending, 0);
});

test('stream: event order, delta kinds, and folding gives the whole message', async (t) => {
  const server = await startMockModelServer(t);
  server.queue(MIXED);
  const res = await post(server, '/v1/messages', { model: 'claude-opus-4-6', stream: true });
  assert.equal(res.status, 200);
  assert.match(res.headers.get('content-type'), /^text\/event-stream/);
  const events = parseSse(await res.text());
  assert.deepEqual(events.map((e) => e.name), [
    'message_start', 'ping',
    'content_block_start', 'content_block_delta', 'content_block_delta', 'content_block_delta', 'content_block_stop',
    'content_block_start', 'content_block_delta', 'content_block_delta', 'content_block_delta', 'content_block_delta', 'content_block_stop',
    'content_block_start', ...Array(4).fill('content_block_delta'), 'content_block_stop',
    'message_delta', 'message_stop',
  ]);
  const start = events[0].data.message;
  assert.equal(start.stop_reason, null);
  assert.deepEqual(start.content, []);
  assert.deepEqual(events[13].data.content_block, { type: 'tool_use', id: 'toolu_1', name: 'read_file', input: {} });
  assert.deepEqual(fold(events), MIXED_MESSAGE);
});

test('stream cut at arbitrary bytes reassembles to the same events', async (t) => {
  const server = await startMockModelServer(t);
  const text = 'é🙂'.repeat(10);
  server.queue(reply.text(text), { ...reply.text(text), writeChunkBytes: 3 });
  const whole = await (await post(server, '/v1/messages', { model: 'm', stream: true })).text();
  const cut = await (await post(server, '/v1/messages', { model: 'm', stream: true })).text();
  assert.equal(cut, whole.replaceAll('msg_mock_1', 'msg_mock_2'));
  assert.equal(fold(parseSse(cut)).content[0].text, text);
});

test('streams that stop mid-way', async (t) => {
  const server = await startMockModelServer(t);
  const cases = [
    { name: 'clean end without message_stop', shape: { stopAfterEvents: 4, stopMode: 'end' }, events: 4, ends: 'cleanly' },
    { name: 'connection dropped', shape: { stopAfterEvents: 3, stopMode: 'destroy' }, events: 3, ends: 'abruptly' },
    { name: 'provider error event', shape: { stopAfterEvents: 2, errorEvent: { type: 'overloaded_error', message: 'Overloaded' } }, events: 3, ends: 'cleanly' },
  ];
  for (const c of cases) {
    server.queue({ ...reply.text('hello world, a reply long enough for several deltas', { deltaSize: 4 }), ...c.shape });
    const res = await post(server, '/v1/messages', { model: 'm', stream: true });
    assert.equal(res.status, 200, c.name);
    let body = '';
    let failed = false;
    const decoder = new TextDecoder();
    try {
      for await (const chunk of res.body) body += decoder.decode(chunk, { stream: true });
    } catch {
      failed = true;
    }
    assert.equal(failed, c.ends === 'abruptly', c.name);
    const events = parseSse(body);
    assert.equal(events.length, c.events, c.name);
    assert.ok(!events.some((e) => e.name === 'message_stop'), c.name);
    if (c.shape.errorEvent) {
      assert.deepEqual(events.at(-1), { name: 'error', data: { type: 'error', error: { type: 'overloaded_error', message: 'Overloaded' } } });
    }
  }
});

test('error replies: status, Retry-After and the provider error body', async (t) => {
  const server = await startMockModelServer(t);
  const cases = [
    { script: reply.error(429, { message: 'slow down' }, { retryAfter: 30 }), status: 429, retryAfter: '30',
      body: '{"type":"error","error":{"type":"rate_limit_error","message":"slow down"}}' },
    { script: reply.error(400, { type: 'invalid_request_error', message: 'bad' }), status: 400, retryAfter: null,
      body: '{"type":"error","error":{"type":"invalid_request_error","message":"bad"}}' },
    { script: { status: 500, body: '<html>upstream down</html>' }, status: 500, retryAfter: null,
      body: '<html>upstream down</html>' },
    { script: undefined, status: 400, retryAfter: null, // queue empty: not retryable, so a client fails fast
      body: '{"type":"error","error":{"type":"invalid_request_error","message":"mock model server: no scripted reply left for POST /v1/messages"}}' },
  ];
  for (const c of cases) {
    if (c.script) server.queue(c.script);
    for (const stream of [false, true]) {
      if (c.script && stream) server.queue(c.script);
      const res = await post(server, '/v1/messages', { model: 'm', stream });
      assert.equal(res.status, c.status);
      assert.equal(res.headers.get('retry-after'), c.retryAfter);
      assert.equal(await res.text(), c.body);
    }
  }
  assert.equal(server.pending, 0);
});

test('unknown route is a recorded 404; bad JSON bodies are recorded with the parse error', async (t) => {
  const server = await startMockModelServer(t);
  const res = await fetch(server.baseUrl + '/v1/complete?x=1');
  assert.equal(res.status, 404);
  assert.equal((await res.json()).error.type, 'not_found_error');
  server.queue(reply.text('ok'));
  await post(server, '/v1/messages', '{not json');
  const [miss, bad] = server.requests;
  assert.deepEqual([miss.method, miss.path, miss.query, miss.route], ['GET', '/v1/complete', { x: '1' }, null]);
  assert.equal(bad.body, undefined);
  assert.match(bad.bodyError, /JSON/);
  assert.equal(bad.rawBody, '{not json');
});

test('count_tokens: default estimate, fixed number, function and error', async (t) => {
  const server = await startMockModelServer(t);
  const body = { model: 'm', messages: [{ role: 'user', content: 'x'.repeat(400) }] };
  const count = async () => {
    const res = await post(server, '/v1/messages/count_tokens', body);
    return [res.status, await res.json()];
  };
  const [, estimated] = await count();
  assert.ok(estimated.input_tokens >= 100, JSON.stringify(estimated));
  server.settings.countTokens = 190_000;
  assert.deepEqual(await count(), [200, { input_tokens: 190_000 }]);
  server.settings.countTokens = (request) => request.body.messages.length;
  assert.deepEqual(await count(), [200, { input_tokens: 1 }]);
  server.settings.countTokens = reply.error(404, { message: 'no such endpoint' });
  assert.deepEqual(await count(), [404, { type: 'error', error: { type: 'not_found_error', message: 'no such endpoint' } }]);
  assert.equal(server.requestsTo('/v1/messages/count_tokens').length, 4);
  assert.equal(server.pending, 0, 'count_tokens never consumes a scripted message reply');
});

test('function replies see the request; defaults for ids and stop reasons', async (t) => {
  const server = await startMockModelServer(t);
  server.queue(
    (request) => reply.text(`you said ${request.body.messages[0].content}`),
    reply.toolUse('bash', { command: 'ls' }),
    reply.text('no stop reason', { stopReason: null, requestId: null }),
  );
  const first = await (await post(server, '/v1/messages', { model: 'm', messages: [{ role: 'user', content: 'hi' }] })).json();
  assert.deepEqual(first.content, [{ type: 'text', text: 'you said hi' }]);
  assert.equal(first.stop_reason, 'end_turn');
  const second = await (await post(server, '/v1/messages', { model: 'm' })).json();
  assert.deepEqual(second.content, [{ type: 'tool_use', id: 'toolu_mock_2_0', name: 'bash', input: { command: 'ls' } }]);
  assert.equal(second.stop_reason, 'tool_use');
  const res = await post(server, '/v1/messages', { model: 'm', stream: true });
  assert.equal(res.headers.get('request-id'), null);
  const delta = parseSse(await res.text()).find((e) => e.name === 'message_delta');
  assert.equal(delta.data.delta.stop_reason, null);
});

test('waits are bounded and close() ends stalls and pending waits', async () => {
  const server = await MockModelServer.start();
  assert.match(server.baseUrl, /^http:\/\/127\.0\.0\.1:\d+$/);
  await assert.rejects(server.waitForRequests(1, { timeoutMs: 50 }), /timed out after 50 ms/);

  server.queue({ ...reply.text('never finished'), stopAfterEvents: 1, stopMode: 'hang' });
  const res = await post(server, '/v1/messages', { model: 'm', stream: true });
  const reading = assert.rejects(res.text());
  const waiting = assert.rejects(server.waitForRequests(2, { timeoutMs: 10_000 }), /server closed/);
  const started = Date.now();
  await server.close();
  await reading;
  await waiting;
  assert.ok(Date.now() - started < 2_000, 'close() did not wait for the stalled stream');
  await assert.rejects(fetch(server.baseUrl + '/v1/messages', { method: 'POST' }));
});

test('listens on loopback only', async () => {
  for (const host of ['0.0.0.0', '192.168.1.10', 'localhost.example', '::']) {
    await assert.rejects(MockModelServer.start({ host }), /refusing to listen/);
  }
});
