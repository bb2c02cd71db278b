// A new user configures providers from the README and the sample alone:
// what the README shows answers, and what goes wrong says how to mend it.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { readFile, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { REPO_ROOT, sandboxFor } from './lib/velq.mjs';

const README = readFileSync(join(REPO_ROOT, 'README.md'), 'utf8');
const SAMPLE = JSON.parse(readFileSync(join(REPO_ROOT, 'src/runtime/config/velloq.sample.json'), 'utf8'));

// The README's ```json example holding `key` at its top level.
function readmeJsonExample(key) {
  for (const [, body] of README.matchAll(/^```json\n([\s\S]*?)^```$/gm)) {
    const value = JSON.parse(body);
    if (key in value) return value;
  }
  throw new Error(`the README has no json example with "${key}"`);
}

// A sandbox whose velloq.json is the sample with `edit` applied.
async function sampleSandbox(t, edit = () => {}) {
  const sandbox = await sandboxFor(t);
  const config = structuredClone(SAMPLE);
  edit(config);
  await sandbox.writeVelloqConfig({ raw: config });
  return sandbox;
}

test("the README's OpenAI-compatible local server example answers", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  const example = readmeJsonExample('auth_modes');
  const [[providerName, connection]] = Object.entries(example.auth_modes['api-key']);
  // The README's address is the local server's; here the mock plays it.
  assert.match(connection.baseUrl, /^http:\/\/(localhost|127\.0\.0\.1):\d+\/v1$/);
  connection.baseUrl = `${server.baseUrl}/v1`;
  await sandbox.writeVelloqConfig({ raw: example });
  const [[modelId, model]] = Object.entries(example.models);
  assert.equal(model.providers['api-key'].provider, providerName);

  server.queue(reply.text('hello from the local server'));
  const env = connection.apiKeyEnv ? { [connection.apiKeyEnv]: 'local-key' } : {};
  const run = await sandbox.run(['--model', modelId, 'prompt', 'hi'], { env });
  assert.equal(run.code, 0, run.stderr);
  assert.match(run.stdout, /hello from the local server/);
  const [request] = server.requestsTo('/v1/chat/completions');
  assert.ok(request, 'no chat-completions request');
  assert.equal(request.body.model, model.providers['api-key'].model);

  // Its alias, as the README names it, reaches the same model.
  if (model.alias) {
    server.queue(reply.text('again'));
    const byAlias = await sandbox.run(['--model', model.alias, 'prompt', 'hi'], { env });
    assert.equal(byAlias.code, 0, byAlias.stderr);
    assert.equal(server.requestsTo('/v1/chat/completions').at(-1).body.model, model.providers['api-key'].model);
  }
});

test('the README names baseUrl and every api value velq accepts, and an unknown one lists them', async (t) => {
  const accepted = ['anthropic-messages', 'openai-completions', 'openai-responses'];
  for (const word of ['baseUrl', ...accepted]) assert.ok(README.includes(`\`${word}\``), `README lacks ${word}`);

  const sandbox = await sampleSandbox(t, (c) => {
    c.models['gpt-5.4'].providers['api-key'].api = 'openai-chat';
  });
  const run = await sandbox.run(['--model', 'gpt-5.4', 'prompt', 'hi'], { env: { OPENAI_API_KEY: 'k' } });
  assert.equal(run.code, 1);
  assert.match(run.stderr, /unknown api format 'openai-chat'/);
  for (const value of accepted) assert.ok(run.stderr.includes(value), run.stderr);
});

test("the sample's aliases reach models it configures, and an unknown model lists the configured ones", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sampleSandbox(t, (c) => {
    c.auth_modes['api-key'].anthropic.baseUrl = server.baseUrl;
  });
  const env = { ANTHROPIC_API_KEY: 'sk-test' };
  for (const alias of ['opus', 'sonnet', 'haiku']) {
    server.queue(reply.text(`answer for ${alias}`));
    const run = await sandbox.run(['--model', alias, 'prompt', 'hi'], { env });
    assert.equal(run.code, 0, `${alias}: ${run.stderr}`);
    const model = server.requestsTo('/v1/messages').at(-1).body.model;
    assert.ok(Object.values(SAMPLE.models).some((m) => m.providers['api-key']?.model === model) ||
      Object.keys(SAMPLE.models).includes(model), `${alias} sent ${model}`);
  }

  const unknown = await sandbox.run(['--model', 'claude-nosuch-9', 'prompt', 'hi'], { env });
  assert.equal(unknown.code, 1);
  assert.doesNotMatch(unknown.stderr, /Run \/model to configure it/);
  for (const id of Object.keys(SAMPLE.models)) assert.ok(unknown.stderr.includes(id), unknown.stderr);
});

test("the sample's proxy provider sends the token its tokenEnv names", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sampleSandbox(t, (c) => {
    c.auth_modes.proxy.tolvane.baseUrl = `${server.baseUrl}/v1`;
    c.models['gpt-5.4'].providers.proxy = { provider: 'tolvane', model: 'gpt-5.4' };
  });
  server.queue(reply.text('via the proxy'));
  const run = await sandbox.run(['--model', 'gpt-5.4', '--auth', 'proxy', 'prompt', 'hi'],
    { env: { PROXY_AUTH_TOKEN: 'proxy-secret' } });
  assert.equal(run.code, 0, run.stderr);
  const [request] = server.requestsTo('/v1/chat/completions');
  assert.equal(request.headers.authorization, 'Bearer proxy-secret');
});

test('a missing API key names the provider and the variable to set', async (t) => {
  const sandbox = await sampleSandbox(t);
  const run = await sandbox.run(['prompt', 'hi']);
  assert.equal(run.code, 1);
  assert.match(run.stderr, /anthropic/);
  assert.match(run.stderr, /ANTHROPIC_API_KEY/);
});

test('velq logout without a credentials file writes none, and the no-token error keeps its --auth hint', async (t) => {
  const sandbox = await sampleSandbox(t, (c) => {
    c.models['claude-opus-4-6'].providers.subscription = { provider: 'anthropic', model: 'claude-opus-4-6' };
  });
  const credentials = join(sandbox.configHome, 'credentials.json');
  const logout = await sandbox.run(['logout']);
  assert.equal(logout.code, 0, logout.stderr);
  await assert.rejects(stat(credentials), { code: 'ENOENT' });

  // Neither a missing auth file nor one a logout emptied holds a token.
  await writeFile(credentials, '{}\n');
  for (const authFile of [join(sandbox.home, 'none.json'), credentials]) {
    const config = JSON.parse(await readFile(join(sandbox.configHome, 'velloq.json'), 'utf8'));
    config.auth_modes.subscription.anthropic.authFile = authFile;
    await sandbox.writeVelloqConfig({ raw: config });
    const run = await sandbox.run(['prompt', 'hi'], { env: { ANTHROPIC_API_KEY: 'sk-unused' } });
    assert.equal(run.code, 1);
    assert.match(run.stderr, /--auth subscription, proxy or api-key/, `${authFile}: ${run.stderr}`);
  }
});
