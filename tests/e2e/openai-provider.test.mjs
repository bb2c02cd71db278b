// The OpenAI-compatible provider from the outside: velq against the mock
// model server in chat-completions and in Responses form, and against a real
// third-party OpenAI-compatible mock server.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtemp, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { sandboxFor } from './lib/velq.mjs';
import { runInterleavedReads } from './lib/tool-call.mjs';

const MODEL = 'openai/gpt-4o';
const FORMATS = [
  { api: 'openai-completions', path: '/v1/chat/completions' },
  { api: 'openai-responses', path: '/v1/responses' },
];

async function setup(t, api) {
  const server = await startMockModelServer(t, { providers: ['openai'] });
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({
    baseUrl: `${server.baseUrl}/v1`, provider: 'openai', api, apiKey: 'sk-test', models: [MODEL],
  });
  const run = (args, options) => sandbox.run(['--model', MODEL, ...args], options);
  return { server, sandbox, run };
}

for (const { api, path } of FORMATS) {
  test(`${api}: velq prompt prints the streamed text`, async (t) => {
    const { server, run } = await setup(t, api);
    // Cut into 7-byte pieces: frames and characters straddle body chunks.
    server.queue(reply.text('Grüße aus dem Mock → fertig', { writeChunkBytes: 7, deltaSize: 3 }));
    const result = await run(['prompt', 'say hello']);
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stdout, /Grüße aus dem Mock → fertig/);
    const [request] = server.requestsTo(path);
    assert.equal(request.headers.authorization, 'Bearer sk-test');
    assert.match(request.headers['x-request-id'], /^req_[0-9a-f-]{36}$/);
    assert.equal(request.body.model, 'gpt-4o');
    assert.equal(request.body.stream, true);
    assert.equal(server.pending, 0);
  });

  test(`${api}: a streamed read_file call round-trips`, async (t) => {
    const { server, sandbox, run } = await setup(t, api);
    await sandbox.writeFile('notes.txt', 'the secret word is plum\n');
    server.queue(
      reply.toolUse('read_file', { path: 'notes.txt' }, { id: 'call_1', deltaSize: 4 }),
      reply.text('It says plum.'),
    );
    const result = await run(['--output-format', 'json', 'prompt', 'read notes.txt']);
    assert.equal(result.code, 0, result.stderr);
    const body = JSON.parse(result.stdout);
    assert.equal(body.message, 'It says plum.');
    assert.deepEqual(body.tool_uses.map((u) => [u.id, u.name]), [['call_1', 'read_file']]);
    const requests = server.requestsTo(path);
    assert.equal(requests.length, 2);
    const second = requests[1].body;
    if (api === 'openai-completions') {
      const assistant = second.messages.find((m) => m.role === 'assistant');
      assert.deepEqual(assistant.tool_calls, [{
        id: 'call_1', type: 'function', function: { name: 'read_file', arguments: '{"path":"notes.txt"}' },
      }]);
      const tool = second.messages.find((m) => m.role === 'tool');
      assert.equal(tool.tool_call_id, 'call_1');
      assert.match(tool.content, /the secret word is plum/);
      assert.equal(tool.is_error, false);
    } else {
      const call = second.input.find((i) => i.type === 'function_call');
      assert.deepEqual(call, { type: 'function_call', call_id: 'call_1', name: 'read_file', arguments: '{"path":"notes.txt"}' });
      const output = second.input.find((i) => i.type === 'function_call_output');
      assert.equal(output.call_id, 'call_1');
      assert.match(output.output, /the secret word is plum/);
    }
  });

  test(`${api}: two parallel calls whose argument deltas interleave each run with their own input`, async (t) => {
    const { server, sandbox, run } = await setup(t, api);
    const result = await runInterleavedReads(sandbox, server, run);
    assert.equal(result.code, 0, result.stderr);
    const out = JSON.parse(result.stdout);
    assert.equal(out.message, 'Both read.');
    assert.deepEqual(out.tool_results.map((r) => [r.tool_use_id, r.is_error]), [['call_a', false], ['call_b', false]]);
    const second = server.requestsTo(path)[1].body;
    const outputs = api === 'openai-completions'
      ? second.messages.filter((m) => m.role === 'tool').map((m) => [m.tool_call_id, m.content])
      : second.input.filter((i) => i.type === 'function_call_output').map((i) => [i.call_id, i.output]);
    assert.equal(outputs.length, 2);
    assert.equal(outputs[0][0], 'call_a');
    assert.match(outputs[0][1], /alpha holds the apple/);
    assert.equal(outputs[1][0], 'call_b');
    assert.match(outputs[1][1], /bravo holds the banana/);
  });

  test(`${api}: two 503s are retried, then the reply streams`, async (t) => {
    const { server, run } = await setup(t, api);
    server.queue(reply.error(503), reply.error(503), reply.text('third time lucky'));
    const result = await run(['prompt', 'hello'], { timeoutMs: 60_000 });
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stdout, /third time lucky/);
    const retries = result.stderr.split('\n').filter((l) => l.includes('⟳'));
    assert.equal(retries.length, 2, result.stderr);
    assert.ok(retries[0].startsWith('  ⟳ retry 1/8 in '), retries[0]);
    assert.ok(retries[1].startsWith('  ⟳ retry 2/8 in '), retries[1]);
    assert.match(retries[0], /— 503 Service Unavailable: mock error 503$/);
    const ids = new Set(server.requestsTo(path).map((r) => r.headers['x-request-id']));
    assert.equal(ids.size, 1);
  });

  test(`${api}: a 401 is reported once, without usage talk`, async (t) => {
    const { server, run } = await setup(t, api);
    server.queue(reply.error(401, { message: 'Incorrect API key provided' }));
    const result = await run(['prompt', 'hello']);
    assert.equal(result.code, 1);
    // A failed request, not a wrong command line: no usage talk.
    assert.ok(result.stderr.startsWith('error: '), result.stderr);
    assert.ok(!result.stderr.includes('velq --help'), result.stderr);
    assert.ok(result.stderr.includes('api returned 401 Unauthorized (invalid_request_error)'), result.stderr);
    assert.equal(server.requestsTo(path).length, 1);
  });

  test(`${api}: an error inside the stream and a cut stream fail`, async (t) => {
    const { server, run } = await setup(t, api);
    server.queue(reply.text('partial answer', { errorEvent: { message: 'the model fell over', code: 'server_error' } }));
    const failed = await run(['prompt', 'hello']);
    assert.equal(failed.code, 1, failed.stdout);
    assert.match(failed.stderr, /the model fell over/);

    // Cut before any text was shown, the stream is asked for again (twice):
    // every attempt is cut here.
    for (let i = 0; i < 3; i++) server.queue(reply.text('a reply that never ends', { stopAfterEvents: 3 }));
    const cut = await run(['prompt', 'hello']);
    assert.equal(cut.code, 1, cut.stdout);
    assert.match(cut.stderr, /stream ended before/);

    server.queue(reply.text('dropped mid-body', { stopAfterEvents: 3, stopMode: 'destroy' }));
    const dropped = await run(['prompt', 'hello']);
    assert.equal(dropped.code, 1, dropped.stdout);
  });
}

test('openai-completions: a last usage chunk without an id is read; a body cut inside an event fails as a cut stream', async (t) => {
  const { server, run } = await setup(t, 'openai-completions');
  const chunk = (data) => `data: ${JSON.stringify(data)}\n\n`;
  const head = chunk({ id: 'c1', model: 'gpt-4o', choices: [{ index: 0, delta: { role: 'assistant', content: 'Hello there' } }] });
  // Compatible servers end with a usage chunk that carries no id.
  server.queue(reply.raw({
    body: [head, chunk({ id: 'c1', choices: [{ index: 0, delta: {}, finish_reason: 'stop' }] }),
      chunk({ object: 'chat.completion.chunk', choices: [], usage: { prompt_tokens: 21, completion_tokens: 4 } }), 'data: [DONE]\n\n'],
  }));
  const read = await run(['--output-format', 'json', 'prompt', 'hello']);
  assert.equal(read.code, 0, read.stderr);
  const out = JSON.parse(read.stdout);
  assert.equal(out.message, 'Hello there');
  assert.equal(out.usage.input_tokens, 21);
  assert.equal(out.usage.output_tokens, 4);

  // Cut between two events, and inside one: the same failure.
  const failure = (stderr) => stderr.split('\n').filter((l) => /error/i.test(l));
  server.queue(reply.raw({ body: [head] }));
  const between = await run(['prompt', 'hello']);
  server.queue(reply.raw({ body: [head, 'data: {"id":"c1","choices":[{"index":0,"delta":{"content":"more'] }));
  const inside = await run(['prompt', 'hello']);
  assert.equal(between.code, 1, between.stdout);
  assert.equal(inside.code, 1, inside.stdout);
  assert.match(between.stderr, /chat completions stream ended before a finish reason or \[DONE\]/);
  assert.deepEqual(failure(inside.stderr), failure(between.stderr));
});

test('openai-responses: --reasoning-effort high asks for reasoning and its encrypted content', async (t) => {
  const { server, run } = await setup(t, 'openai-responses');
  server.queue(reply.text('ok'));
  const result = await run(['--reasoning-effort', 'high', 'prompt', 'think hard']);
  assert.equal(result.code, 0, result.stderr);
  const [request] = server.requestsTo('/v1/responses');
  assert.deepEqual(request.body.reasoning, { effort: 'high', summary: 'auto' });
  assert.deepEqual(request.body.include, ['reasoning.encrypted_content']);
});

// ---- a real third-party peer: @dwmkerr/mock-llm ----

const MOCK_LLM = join(dirname(fileURLToPath(import.meta.url)), 'node_modules/@dwmkerr/mock-llm/dist/main.js');

const MOCK_LLM_CONFIG = `
streaming:
  chunkSize: 5
  chunkIntervalMs: 5
rules:
  - path: "/v1/chat/completions"
    method: "POST"
    match: "contains(body.messages[-1].content, 'hello')"
    response:
      status: 200
      content: |
        {"id": "chatcmpl-peer", "object": "chat.completion", "model": "gpt-4o",
         "choices": [{"message": {"role": "assistant", "content": "Hello from mock-llm, streamed in pieces."},
                      "finish_reason": "stop"}]}
  - path: "/v1/chat/completions"
    method: "POST"
    match: "contains(body.messages[-1].content, 'rate-limit')"
    response:
      status: 429
      content: |
        {"error": {"message": "Rate limit reached for requests", "type": "requests", "code": 429}}
`;

function freePort() {
  return new Promise((resolve, reject) => {
    const probe = createServer();
    probe.once('error', reject);
    probe.listen({ host: '127.0.0.1', port: 0 }, () => {
      const { port } = probe.address();
      probe.close(() => resolve(port));
    });
  });
}

async function startMockLlm(t) {
  const dir = await mkdtemp(join(tmpdir(), 'velq-mock-llm-'));
  t.after(() => rm(dir, { recursive: true, force: true }));
  const config = join(dir, 'mock-llm.yaml');
  await writeFile(config, MOCK_LLM_CONFIG);
  const port = await freePort();
  const child = spawn(process.execPath, [MOCK_LLM, '--config', config], {
    cwd: dir,
    env: { PATH: process.env.PATH, HOST: '127.0.0.1', PORT: String(port) },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  t.after(() => child.kill('SIGKILL'));
  const base = `http://127.0.0.1:${port}`;
  const deadline = Date.now() + 15_000;
  for (;;) {
    try {
      const res = await fetch(`${base}/health`);
      if (res.ok) break;
    } catch {
      // not listening yet
    }
    if (Date.now() > deadline || child.exitCode !== null) throw new Error(`mock-llm did not start:\n${log}`);
    await new Promise((r) => setTimeout(r, 100));
  }
  return base;
}

test('@dwmkerr/mock-llm: velq prints its streamed answer and reports its in-stream error', async (t) => {
  const base = await startMockLlm(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({
    baseUrl: `${base}/v1`, provider: 'openai', api: 'openai-completions', apiKey: 'sk-peer', models: [MODEL],
  });
  const answer = await sandbox.run(['--model', MODEL, 'prompt', 'hello there']);
  assert.equal(answer.code, 0, answer.stderr);
  assert.match(answer.stdout, /Hello from mock-llm, streamed in pieces\./);

  const limited = await sandbox.run(['--model', MODEL, 'prompt', 'rate-limit please']);
  assert.equal(limited.code, 1, limited.stdout);
  assert.ok(limited.stderr.includes('api returned 429 Too Many Requests'), limited.stderr);
});
