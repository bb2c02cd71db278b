// The Gemini provider from the outside: velq against the mock model server
// with an API key (the public generate-content URL) and with an OAuth
// credentials file (the code-assist endpoints).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { geminiResponses } from './lib/mock/gemini.mjs';
import { buildVersion, sandboxFor } from './lib/velq.mjs';

const MODEL = 'gemini-2.5-flash';
const KEY = 'AIzaSy-test-key-42';
const STREAM_PATH = `/v1beta/models/${MODEL}:streamGenerateContent`;

function config(baseUrl, mode, connection) {
  return {
    auth_modes: { [mode]: { gemini: { baseUrl, ...connection } } },
    models: { [MODEL]: { name: MODEL, input: ['text', 'image'], providers: { [mode]: { provider: 'gemini', model: MODEL } } } },
  };
}

async function apiKeySetup(t) {
  const server = await startMockModelServer(t, { providers: ['gemini'] });
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ raw: config(server.baseUrl, 'api-key', { apiKey: KEY }) });
  const log = join(sandbox.root, 'velq.log');
  const run = (args, options = {}) =>
    sandbox.run(['--model', MODEL, ...args], { ...options, env: { VELQ_LOG_PATH: log, ...options.env } });
  return { server, sandbox, run, log };
}

// Keywords Gemini refuses inside a function declaration's schema.
function schemaKeywords(value, found = new Set()) {
  if (Array.isArray(value)) value.forEach((v) => schemaKeywords(v, found));
  else if (value && typeof value === 'object') {
    for (const [k, v] of Object.entries(value)) {
      if (['$schema', 'additionalProperties', 'anyOf', 'oneOf', 'allOf', 'default'].includes(k)) found.add(k);
      // Property names are names, not keywords.
      if (k === 'properties' && v && typeof v === 'object') Object.values(v).forEach((p) => schemaKeywords(p, found));
      else schemaKeywords(v, found);
    }
  }
  return found;
}

test('gemini api key: a streamed turn cut mid-JSON', async (t) => {
  const { server, run, log } = await apiKeySetup(t);
  const { body, end } = geminiResponses(reply.text('Hallo aus Gemini → fertig', { deltaSize: 5 }), 1);
  const text = [...body, ...end].map((r) => `data: ${JSON.stringify(r)}\r\n\r\n`).join('');
  const cut = text.indexOf('"text":"aus') + 4; // inside the JSON of a frame
  server.queue(reply.raw({ body: [text.slice(0, cut), text.slice(cut)], chunkDelayMs: 20 }));
  const result = await run(['prompt', 'say hello']);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /Hallo aus Gemini → fertig/);

  const [request] = server.requestsTo(STREAM_PATH);
  assert.equal(request.query.alt, 'sse');
  assert.equal(request.query.key, KEY);
  assert.equal(request.headers['content-type'], 'application/json');
  assert.equal(request.headers['user-agent'], `GeminiCLI/${buildVersion()}/${MODEL} (linux; x86_64; terminal)`);
  assert.equal(request.headers.authorization, undefined);
  assert.match(request.headers['x-request-id'], /^req_[0-9a-f-]{36}$/);
  assert.deepEqual(Object.keys(request.body).sort(), ['contents', 'generationConfig', 'systemInstruction', 'tools']);
  assert.equal(request.body.contents.at(-1).role, 'user');
  assert.deepEqual(request.body.contents.at(-1).parts, [{ text: 'say hello' }]);
  const declarations = request.body.tools[0].functionDeclarations;
  assert.ok(declarations.some((d) => d.name === 'read_file'));
  assert.deepEqual([...schemaKeywords(declarations)], []);

  const logged = await readFile(log, 'utf8');
  assert.ok(logged.includes('key=... (hidden)'), 'the request is logged with its key hidden');
  assert.ok(!logged.includes(KEY), 'the key never reaches the log');
});

test('gemini api key: a read_file call round-trips with its thought signature', async (t) => {
  const { server, sandbox, run } = await apiKeySetup(t);
  await sandbox.writeFile('notes.txt', 'the secret word is plum\n');
  server.queue(
    { content: [{ type: 'tool_use', name: 'read_file', input: { path: 'notes.txt' }, thoughtSignature: 'sig-abc' }] },
    reply.text('It says plum.'),
  );
  const result = await run(['--output-format', 'json', 'prompt', 'read notes.txt']);
  assert.equal(result.code, 0, result.stderr);
  const out = JSON.parse(result.stdout);
  assert.equal(out.message, 'It says plum.');
  assert.equal(out.tool_uses.length, 1);
  assert.match(out.tool_uses[0].id, /^gemini_call_0_[0-9a-f]{8}$/);
  const requests = server.requestsTo(STREAM_PATH);
  assert.equal(requests.length, 2);
  const contents = requests[1].body.contents;
  const call = contents.find((c) => c.role === 'model');
  assert.deepEqual(call.parts, [{ functionCall: { name: 'read_file', args: { path: 'notes.txt' } }, thoughtSignature: 'sig-abc' }]);
  const answer = contents.at(-1);
  assert.equal(answer.role, 'user');
  assert.equal(answer.parts[0].functionResponse.name, 'read_file');
  assert.match(answer.parts[0].functionResponse.response.result, /the secret word is plum/);
});

test('gemini api key: two parallel calls are answered by one user content of two function responses', async (t) => {
  const { server, sandbox, run } = await apiKeySetup(t);
  await sandbox.writeFile('a.txt', 'alpha holds the apple\n');
  await sandbox.writeFile('b.txt', 'bravo holds the banana\n');
  // The mock refuses a follow-up whose responses do not pair with the calls,
  // as the service does.
  server.queue({
    content: [
      { type: 'tool_use', name: 'read_file', input: { path: 'a.txt' } },
      { type: 'tool_use', name: 'glob_search', input: { pattern: 'b.*' } },
    ],
    parallelToolCalls: true,
  }, reply.text('Both done.'));
  const result = await run(['--output-format', 'json', 'prompt', 'look around']);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(JSON.parse(result.stdout).message, 'Both done.');
  const requests = server.requestsTo(STREAM_PATH);
  assert.equal(requests.length, 2);
  const contents = requests[1].body.contents;
  assert.deepEqual(contents.at(-2).parts.map((p) => p.functionCall.name), ['read_file', 'glob_search']);
  const answer = contents.at(-1);
  assert.equal(answer.role, 'user');
  assert.deepEqual(answer.parts.map((p) => p.functionResponse.name), ['read_file', 'glob_search']);
  assert.match(answer.parts[0].functionResponse.response.result, /alpha holds the apple/);
  assert.match(answer.parts[1].functionResponse.response.result, /b\.txt/);
});

test('gemini api key: a 503 is retried once, a 404 is not retried', async (t) => {
  const { server, run } = await apiKeySetup(t);
  server.queue(reply.error(503, { message: 'overloaded' }), reply.text('second time'));
  const retried = await run(['prompt', 'hello'], { timeoutMs: 60_000 });
  assert.equal(retried.code, 0, retried.stderr);
  assert.match(retried.stdout, /second time/);
  const retries = retried.stderr.split('\n').filter((l) => l.includes('⟳'));
  assert.equal(retries.length, 1, retried.stderr);
  assert.match(retries[0], /^ {2}⟳ retry 1\/8 in \d+s — 503 Service Unavailable: overloaded$/);
  assert.ok(!retried.stderr.includes(KEY));
  assert.equal(server.requestsTo(STREAM_PATH).length, 2);

  server.queue({ status: 404, body: 'model not found' });
  const missing = await run(['prompt', 'hello']);
  assert.equal(missing.code, 1);
  assert.ok(missing.stderr.includes('api returned 404 Not Found: model not found'), missing.stderr);
  assert.equal(server.requestsTo(STREAM_PATH).length, 3);
});

test('gemini api key: a failure inside the stream ends the turn with it', async (t) => {
  const { server, run } = await apiKeySetup(t);
  server.queue(reply.text('partial', { errorEvent: { code: 500, message: 'the model fell over' } }));
  const failed = await run(['prompt', 'hello']);
  assert.equal(failed.code, 1, failed.stdout);
  assert.match(failed.stderr, /the model fell over/);

  server.queue(reply.text('never finished', { stopAfterEvents: 1 }));
  const cut = await run(['prompt', 'hello']);
  assert.equal(cut.code, 1, cut.stdout);
  assert.match(cut.stderr, /stream ended before a finish reason/);
});

// ---- OAuth: the code-assist endpoints ----

async function oauthSetup(t, creds) {
  const server = await startMockModelServer(t, { providers: ['gemini'] });
  const sandbox = await sandboxFor(t);
  const credsPath = join(sandbox.home, 'oauth_creds.json');
  await writeFile(credsPath, JSON.stringify(creds));
  await sandbox.writeVelloqConfig({ raw: config(server.baseUrl, 'subscription', { authFile: '~/oauth_creds.json' }) });
  const run = (args, options) => sandbox.run(['--model', MODEL, ...args], options);
  return { server, sandbox, run, credsPath };
}

const FRESH = { access_token: 'ya29.fresh', refresh_token: 'rt', expiry_date: Date.now() + 3_600_000 };

test('gemini oauth: one loadCodeAssist for two stream requests', async (t) => {
  const { server, sandbox, run, credsPath } = await oauthSetup(t, FRESH);
  await sandbox.writeFile('notes.txt', 'plum\n');
  server.queue(reply.toolUse('read_file', { path: 'notes.txt' }), reply.text('done reading'));
  const result = await run(['prompt', 'read it']);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /done reading/);
  const loads = server.requestsTo('/v1internal:loadCodeAssist');
  assert.equal(loads.length, 1);
  assert.equal(loads[0].headers.authorization, 'Bearer ya29.fresh');
  assert.deepEqual(loads[0].body, {});
  const streams = server.requestsTo('/v1internal:streamGenerateContent');
  assert.equal(streams.length, 2);
  for (const s of streams) {
    assert.equal(s.query.alt, 'sse');
    assert.equal(s.headers.authorization, 'Bearer ya29.fresh');
    assert.deepEqual(Object.keys(s.body).sort(), ['enabled_credit_types', 'model', 'project', 'request']);
    assert.equal(s.body.project, 'mock-project');
    assert.equal(s.body.model, MODEL);
    assert.ok(Array.isArray(s.body.request.contents));
  }
  // The credentials file is only read.
  assert.deepEqual(JSON.parse(await readFile(credsPath, 'utf8')), FRESH);
});

test('gemini oauth: a loadCodeAssist reply without a project fails the turn', async (t) => {
  const { server, run } = await oauthSetup(t, FRESH);
  server.settings.loadCodeAssist = { status: 200, body: { currentTier: { id: 'free-tier' } } };
  server.queue(reply.text('unused'));
  const result = await run(['prompt', 'hello']);
  assert.equal(result.code, 1);
  assert.ok(result.stderr.includes('auth error: loadCodeAssist response missing cloudaicompanionProject'), result.stderr);
  assert.equal(server.requestsTo('/v1internal:streamGenerateContent').length, 0);
});

test('gemini oauth: expired credentials without a refresh token fail before any request', async (t) => {
  const { server, run } = await oauthSetup(t, { access_token: 'old', expiry_date: Date.now() - 1000 });
  server.queue(reply.text('unused'));
  const result = await run(['prompt', 'hello']);
  assert.equal(result.code, 1);
  assert.ok(result.stderr.includes('auth error: gemini OAuth token is expired and no refresh_token is available'), result.stderr);
  assert.equal(server.requests.length, 0);
});
