// Images in ACP prompts: an image block for a model that sees images, and
// for one that does not, a description from the tolvane proxy's vision model
// (the mock's chat-completions route) or a placeholder.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { sandboxFor, velloqConfig } from './lib/velq.mjs';
import { sdkConnect } from './lib/acp.mjs';

const PNG = 'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mP8z8BQDwAEhQGAhKmMIQAAAABJRU5ErkJggg==';

async function setup(t, { vision = true, proxy = false } = {}) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  const config = velloqConfig({ baseUrl: server.baseUrl });
  if (proxy) config.auth_modes.proxy = { tolvane: { baseUrl: `${server.baseUrl}/v1//`, apiKey: 'tv-key' } };
  await sandbox.writeVelloqConfig({ raw: config });
  if (!vision) {
    mkdirSync(join(sandbox.configHome, 'cache'), { recursive: true });
    writeFileSync(join(sandbox.configHome, 'cache', 'model-capabilities.json'), JSON.stringify({
      updated_at: Math.floor(Date.now() / 1000),
      default: { context_window: 200000, max_output_tokens: 64000 },
      models: { 'claude-opus-4-6': { context_window: 200000, max_output_tokens: 32000, vision_supported: false } },
    }));
  }
  const { child, done } = sandbox.spawn(['acp']);
  const { agent, connection } = sdkConnect(child);
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const open = async () => (await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] })).sessionId;
  const prompt = (sessionId) => agent.request(methods.agent.session.prompt, {
    sessionId, prompt: [{ type: 'image', data: PNG, mimeType: 'image/png' }, { type: 'text', text: 'what is it?' }],
  });
  return { server, sandbox, open, prompt, finish: () => { child.stdin.end(); return done; } };
}

// The user content the model saw, flattened in order.
function userBlocks(request) {
  return request.body.messages.filter((m) => m.role === 'user').flatMap((m) => (typeof m.content === 'string'
    ? [{ type: 'text', text: m.content }] : m.content));
}

test('a model that sees images gets the PNG as an image block before the text', async (t) => {
  const ctx = await setup(t);
  ctx.server.queue(reply.text('a pixel'));
  const answer = await ctx.prompt(await ctx.open());
  assert.equal(answer.stopReason, 'end_turn');
  const blocks = userBlocks(ctx.server.requestsTo('/v1/messages')[0]);
  const image = blocks.findIndex((b) => b.type === 'image');
  const text = blocks.findIndex((b) => b.type === 'text' && b.text === 'what is it?');
  assert.ok(image >= 0 && text > image, JSON.stringify(blocks));
  assert.equal(blocks[image].source.data, PNG);
  assert.equal(blocks[image].source.media_type, 'image/png');
  const result = await ctx.finish();
  assert.match(result.stderr, /\[push_images\] active_model="claude-opus-4-6" vision_capable=true\n/);
});

test('without vision the proxy\'s description takes the image\'s place, once per image', async (t) => {
  const ctx = await setup(t, { vision: false, proxy: true });
  ctx.server.queue(reply.text('A red square.'), reply.text('ok'), reply.text('ok again'));
  assert.equal((await ctx.prompt(await ctx.open())).stopReason, 'end_turn');
  assert.equal((await ctx.prompt(await ctx.open())).stopReason, 'end_turn');
  const described = ctx.server.requestsTo('/v1/chat/completions');
  assert.equal(described.length, 1, 'the second session hits the description cache');
  assert.equal(described[0].headers.authorization, 'Bearer tv-key');
  assert.equal(described[0].rawBody, JSON.stringify({
    max_tokens: 256,
    messages: [{
      content: [
        { text: 'Describe this image concisely in 1-3 sentences. Focus on: any visible text, key UI elements or objects, and anything the user is likely asking about.', type: 'text' },
        { image_url: { url: `data:image/png;base64,${PNG}` }, type: 'image_url' },
      ],
      role: 'user',
    }],
    model: 'gemini-2.5-flash',
    temperature: 0.2,
  }));
  for (const request of ctx.server.requestsTo('/v1/messages')) {
    const blocks = userBlocks(request);
    assert.ok(blocks.some((b) => b.type === 'text' && b.text === '[Image #1: A red square.]'), JSON.stringify(blocks));
    assert.ok(!blocks.some((b) => b.type === 'image'));
  }
  const result = await ctx.finish();
  assert.doesNotMatch(result.stderr, /tv-key/);
});

test('without the proxy entry, and with a failing proxy, a placeholder', async (t) => {
  await t.test('not configured', async (tt) => {
    const ctx = await setup(tt, { vision: false });
    ctx.server.queue(reply.text('ok'));
    await ctx.prompt(await ctx.open());
    const blocks = userBlocks(ctx.server.requestsTo('/v1/messages')[0]);
    assert.ok(blocks.some((b) => b.text === '[Image #1 could not be sent (tolvane not configured) — please configure proxy.tolvane or use a vision-capable model.]'), JSON.stringify(blocks));
  });
  await t.test('a 403 answer', async (tt) => {
    const ctx = await setup(tt, { vision: false, proxy: true });
    ctx.server.queue(reply.error(403, { message: 'denied '.repeat(60) }), reply.text('ok'));
    await ctx.prompt(await ctx.open());
    const blocks = userBlocks(ctx.server.requestsTo('/v1/messages')[0]);
    const placeholder = blocks.find((b) => b.type === 'text' && b.text.startsWith('[Image #1 could not be described automatically'));
    assert.ok(placeholder, JSON.stringify(blocks));
    assert.match(placeholder.text, /^\[Image #1 could not be described automatically \(vlm api 403: .{1,200}…\(truncated\)\) — please retype your question with the image's key contents in text\.\]$/s);
  });
});
