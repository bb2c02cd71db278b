// The Codex provider from the outside: velq against the mock model server's
// Responses route with a bearer token or a Codex auth file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { sandboxFor } from './lib/velq.mjs';
import { runInterleavedReads } from './lib/tool-call.mjs';

const MODEL = 'gpt-5-codex';

async function setup(t, connection) {
  const server = await startMockModelServer(t, { providers: ['codex'] });
  const sandbox = await sandboxFor(t);
  const resolved = typeof connection === 'function' ? await connection(sandbox) : connection;
  await sandbox.writeVelloqConfig({
    raw: {
      auth_modes: { subscription: { codex: { baseUrl: `${server.baseUrl}/v1`, ...resolved } } },
      models: { [MODEL]: { name: MODEL, input: ['text', 'image'], providers: { subscription: { provider: 'codex', model: `codex/${MODEL}` } } } },
    },
  });
  const run = (args, options) => sandbox.run(['--model', MODEL, ...args], options);
  return { server, sandbox, run };
}

const withAuthFile = (contents) => async (sandbox) => {
  const path = join(sandbox.home, 'codex-auth.json');
  await writeFile(path, JSON.stringify(contents));
  return { authFile: '~/codex-auth.json' };
};

test('codex: a streamed turn under a /v1 base URL', async (t) => {
  const { server, run } = await setup(t, withAuthFile({ tokens: { access_token: 'tok-abc', account_id: 'acct-1' } }));
  server.queue(reply.text('Hello from Codex', { deltaSize: 8 }));
  const result = await run(['prompt', 'say hello']);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /Hello from Codex/);

  const [request] = server.requestsTo('/v1/responses');
  assert.ok(request, 'POST /v1/responses');
  const sent = request.headerNames.filter((n) => !['host', 'content-length'].includes(n));
  assert.deepEqual(sent, ['content-type', 'authorization', 'chatgpt-account-id', 'openai-beta', 'originator', 'x-request-id']);
  assert.equal(request.headers.authorization, 'Bearer tok-abc');
  assert.equal(request.headers['chatgpt-account-id'], 'acct-1');
  assert.equal(request.headers['openai-beta'], 'responses=experimental');
  assert.equal(request.headers.originator, 'codex_cli_rs');
  const body = request.body;
  assert.equal(body.model, MODEL);
  assert.equal(body.store, false);
  assert.equal(body.stream, true);
  assert.ok(body.instructions.length > 0);
  assert.deepEqual(body.input.at(-1), { role: 'user', content: 'say hello' });
  assert.equal(body.max_output_tokens, undefined);
  assert.equal(body.tool_choice, undefined);
  assert.ok(Array.isArray(body.tools));
});

test('codex: a read_file call round-trips', async (t) => {
  const { server, sandbox, run } = await setup(t, { token: 'tok-plain' });
  await sandbox.writeFile('notes.txt', 'the secret word is plum\n');
  server.queue(reply.toolUse('read_file', { path: 'notes.txt' }, { id: 'call_7', deltaSize: 5 }), reply.text('It says plum.'));
  const result = await run(['--output-format', 'json', 'prompt', 'read notes.txt']);
  assert.equal(result.code, 0, result.stderr);
  const out = JSON.parse(result.stdout);
  assert.equal(out.message, 'It says plum.');
  assert.deepEqual(out.tool_uses.map((u) => [u.id, u.name]), [['call_7', 'read_file']]);
  const requests = server.requestsTo('/v1/responses');
  assert.equal(requests.length, 2);
  assert.equal(requests[0].headers['chatgpt-account-id'], '');
  const input = requests[1].body.input;
  assert.deepEqual(input.find((i) => i.type === 'function_call'), {
    type: 'function_call', call_id: 'call_7', name: 'read_file', arguments: '{"path":"notes.txt"}',
  });
  const output = input.find((i) => i.type === 'function_call_output');
  assert.equal(output.call_id, 'call_7');
  assert.match(output.output, /the secret word is plum/);
});

test('codex: two parallel calls whose argument deltas interleave stay two calls', async (t) => {
  const { server, sandbox, run } = await setup(t, { token: 'tok-plain' });
  const result = await runInterleavedReads(sandbox, server, run);
  assert.equal(result.code, 0, result.stderr);
  const out = JSON.parse(result.stdout);
  assert.equal(out.message, 'Both read.');
  assert.deepEqual(out.tool_uses.map((u) => [u.id, u.name]), [['call_a', 'read_file'], ['call_b', 'read_file']]);
  const input = server.requestsTo('/v1/responses')[1].body.input;
  assert.deepEqual(input.filter((i) => i.type === 'function_call').map((i) => [i.call_id, i.arguments]),
    [['call_a', '{"path":"a.txt"}'], ['call_b', '{"path":"b.txt"}']]);
  const outputs = input.filter((i) => i.type === 'function_call_output');
  assert.deepEqual(outputs.map((o) => o.call_id), ['call_a', 'call_b']);
  assert.match(outputs[0].output, /alpha holds the apple/);
  assert.match(outputs[1].output, /bravo holds the banana/);
});

test('codex: response.failed ends the turn with its message', async (t) => {
  const { server, run } = await setup(t, { token: 'tok-plain' });
  server.queue(reply.text('partial', { failedEvent: { message: 'the model fell over' } }));
  const result = await run(['prompt', 'hello']);
  assert.equal(result.code, 1, result.stdout);
  assert.match(result.stderr, /the model fell over/);
});

test('codex: an auth file without access_token fails before any request', async (t) => {
  const { server, run } = await setup(t, withAuthFile({ tokens: { id_token: 'x' } }));
  server.queue(reply.text('unused'));
  const result = await run(['prompt', 'hello']);
  assert.equal(result.code, 1);
  assert.ok(result.stderr.includes("provider configuration error: codex auth file missing 'access_token' field"), result.stderr);
  assert.equal(server.requests.length, 0);
});
