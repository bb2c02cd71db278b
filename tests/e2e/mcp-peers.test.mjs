// MCP servers as they really behave, from the binary: servers that never
// answer the handshake cost one wait per session, server-everything's
// progress reaches the tool's updates and its image reaches the model as an
// image, and a streamable-HTTP server that drops its session is joined again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { createInterface } from 'node:readline';
import { join } from 'node:path';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { REPO_ROOT, sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { EVERYTHING } from './lib/mcp-peers.mjs';
import { sdkConnect } from './lib/acp.mjs';
import { toolResultText } from './lib/tool-call.mjs';

const FIXTURES = join(REPO_ROOT, 'tests', 'fixtures', 'mcp');
// The handshake time-out velq waits for a server's initialize answer.
const HANDSHAKE_MS = 10_000;

// `velq acp` with `mcpServers` in the user settings, initialised, one
// session open: { server, sandbox, agent, updates, sessionId, openedMs, prompt, finish }.
async function acpWith(t, mcpServers, { timeoutMs = 120_000 } = {}) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ mcpServers }));
  const { child, done } = sandbox.spawn(['acp'], { timeoutMs });
  const { agent, connection, updates } = sdkConnect(child);
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const started = Date.now();
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  return {
    server, sandbox, agent, updates, sessionId,
    openedMs: Date.now() - started,
    prompt: (text) => agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text }] }),
    async finish() {
      child.stdin.end();
      return done;
    },
  };
}

const pidsIn = async (file) => (await readFile(file, 'utf8').catch(() => '')).split('\n').filter(Boolean);

test('two servers that never answer initialize cost one handshake time-out for a session of three turns', async (t) => {
  const sandboxRoot = (await sandboxFor(t)).root;
  const logs = [join(sandboxRoot, 'silent-a'), join(sandboxRoot, 'silent-b')];
  const silent = (log) => ({ command: process.execPath, args: [join(FIXTURES, 'silent_server.mjs'), log] });
  const ctx = await acpWith(t, { 'silent-a': silent(logs[0]), 'silent-b': silent(logs[1]) });
  // Their handshakes run side by side: one time-out, not one per server
  // (nor two per server).
  assert.ok(ctx.openedMs >= HANDSHAKE_MS - 500, `session/new took ${ctx.openedMs} ms`);
  assert.ok(ctx.openedMs < HANDSHAKE_MS * 1.5, `session/new took ${ctx.openedMs} ms`);

  for (const [i, text] of ['one', 'two', 'three'].entries()) {
    ctx.server.queue(reply.text(`answer ${text}`));
    const sent = Date.now();
    assert.equal((await ctx.prompt(text)).stopReason, 'end_turn');
    // A turn does not wait for a server that failed its handshake.
    assert.ok(Date.now() - sent < 5_000, `turn ${i + 1} took ${Date.now() - sent} ms`);
  }
  const requests = ctx.server.requestsTo('/v1/messages');
  assert.equal(requests.length, 3);
  for (const log of logs) assert.equal((await pidsIn(log)).length, 1, `${log}: started once for the session`);
  const offered = requests[0].body.tools.map((tool) => tool.name);
  assert.ok(!offered.some((name) => name.startsWith('mcp__silent')), offered.join(' '));
  assert.equal((await ctx.finish()).code, 0);
});

test('server-everything: progress of a long operation reaches the tool call, its tiny image the model', async (t) => {
  const ctx = await acpWith(t, { everything: { command: process.execPath, args: [EVERYTHING, 'stdio'] } });
  ctx.server.queue(
    reply.toolUse('mcp__everything__trigger-long-running-operation', { duration: 1, steps: 4 }, { id: 'toolu_long' }),
    reply.toolUse('mcp__everything__get-tiny-image', {}, { id: 'toolu_img' }),
    reply.text('done'),
  );
  assert.equal((await ctx.prompt('go')).stopReason, 'end_turn');

  const progress = ctx.updates
    .map((u) => u.update)
    .filter((u) => u.sessionUpdate === 'tool_call_update' && u.toolCallId === 'toolu_long' && u.status === 'in_progress')
    .map((u) => u.content[0].content.text);
  assert.deepEqual(progress, ['⟳ progress: 1 (25%)', '⟳ progress: 2 (50%)', '⟳ progress: 3 (75%)', '⟳ progress: 4 (100%)']);

  const requests = ctx.server.requestsTo('/v1/messages');
  assert.equal(requests.length, 3);
  const long = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.equal(toolResultText(long), 'Long running operation completed. Duration: 1 seconds, Steps: 4.');
  const image = requests[2].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.deepEqual(image.content.map((b) => b.type), ['text', 'image', 'text']);
  assert.equal(image.content[0].text, "Here's the image you requested:");
  assert.equal(image.content[1].source.type, 'base64');
  assert.equal(image.content[1].source.media_type, 'image/png');
  assert.match(image.content[1].source.data, /^iVBORw0KGgo/);
  assert.equal(image.content[2].text, 'The image above is the MCP logo.');
  assert.ok(!JSON.stringify(image).includes('"structuredContent"'), 'no JSON wrapper around blocks');
  assert.equal((await ctx.finish()).code, 0);
});

// server-everything's tiny image through `velq prompt`, as each model gets
// it: an image block where the provider takes images in tool results and
// the model sees images, else the one-line placeholder naming the mime type
// and size, the item's text around it kept as text.
test('an MCP image reaches only a model that takes images; the others get its placeholder line', async (t) => {
  const PLACEHOLDER = /^\[image: image\/png, \d+ bytes, not shown to this model\]$/;
  const cases = [
    { name: 'anthropic, a vision model', model: 'claude-opus-4-6', image: true },
    { name: 'anthropic, a model the capability table says sees no images', model: 'text-only-1', image: false },
    { name: 'openai chat', model: 'openai/gpt-4o', provider: 'openai', api: 'openai-completions', image: false },
  ];
  for (const c of cases) {
    await t.test(c.name, async (t) => {
      const server = await startMockModelServer(t, c.provider ? { providers: [c.provider] } : {});
      const sandbox = await sandboxFor(t);
      await sandbox.writeVelloqConfig(c.provider
        ? { baseUrl: `${server.baseUrl}/v1`, provider: c.provider, api: c.api, models: [c.model] }
        : { baseUrl: server.baseUrl, models: [c.model] });
      await writeFile(join(sandbox.configHome, 'settings.json'),
        JSON.stringify({ mcpServers: { everything: { command: process.execPath, args: [EVERYTHING, 'stdio'] } } }));
      await mkdir(join(sandbox.configHome, 'cache'));
      await writeFile(join(sandbox.configHome, 'cache', 'model-capabilities.json'), JSON.stringify({
        updated_at: Math.floor(Date.now() / 1000),
        default: { context_window: 200000, max_output_tokens: 32000 },
        models: {
          'claude-opus-4-6': { context_window: 200000, max_output_tokens: 32000, vision_supported: true },
          'text-only-1': { context_window: 200000, max_output_tokens: 32000, vision_supported: false },
        },
      }));
      server.queue(reply.toolUse('mcp__everything__get-tiny-image', {}, { id: 'toolu_img' }), reply.text('done'));
      const result = await sandbox.run(['--model', c.model, '--dangerously-skip-permissions', 'prompt', 'show'],
        { timeoutMs: 60_000 });
      assert.equal(result.code, 0, result.stderr);
      const requests = server.requestsTo(c.provider ? '/v1/chat/completions' : '/v1/messages');
      assert.equal(requests.length, 2);
      const body = requests[1].body;
      if (c.provider) {
        const tool = body.messages.find((m) => m.role === 'tool');
        const lines = tool.content.split('\n');
        assert.equal(lines[0], "Here's the image you requested:");
        assert.match(lines[1], PLACEHOLDER);
        assert.equal(lines[2], 'The image above is the MCP logo.');
        assert.ok(!tool.content.includes('base64'), tool.content);
        return;
      }
      const block = body.messages.at(-1).content.find((b) => b.type === 'tool_result');
      assert.deepEqual(block.content.map((b) => b.type), c.image ? ['text', 'image', 'text'] : ['text', 'text', 'text']);
      if (c.image) {
        assert.match(block.content[1].source.data, /^iVBORw0KGgo/);
      } else {
        assert.match(block.content[1].text, PLACEHOLDER);
      }
    });
  }
});

async function startExpiringServer(t) {
  const child = spawn(process.execPath, [join(FIXTURES, 'expiring_session_server.mjs')], { stdio: ['ignore', 'pipe', 'inherit'] });
  t.after(() => child.kill('SIGKILL'));
  const lines = createInterface({ input: child.stdout });
  const [port] = await once(lines, 'line');
  const base = `http://127.0.0.1:${port}`;
  return { url: `${base}/mcp`, log: async () => (await fetch(`${base}/_log`)).json() };
}

test('a streamable-HTTP server that answers 404 for its session is initialised again and the call goes through', async (t) => {
  const remote = await startExpiringServer(t);
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'),
    JSON.stringify({ mcpServers: { expiring: { type: 'http', url: remote.url } } }));
  server.queue(
    reply.toolUse('mcp__expiring__whoami', {}, { id: 'toolu_1' }),
    reply.toolUse('mcp__expiring__whoami', {}, { id: 'toolu_2' }),
    reply.text('done'),
  );
  const result = await sandbox.run(['--dangerously-skip-permissions', '--output-format', 'json', 'prompt', 'go'],
    { timeoutMs: 60_000 });
  assert.equal(result.code, 0, result.stderr);
  const results = server.requestsTo('/v1/messages').slice(1)
    .map((r) => r.body.messages.at(-1).content.find((b) => b.type === 'tool_result'));
  assert.deepEqual(results.map((b) => [b.is_error === true, toolResultText(b)]),
    [[false, 'answered in sess-1'], [false, 'answered in sess-2']]);
  const calls = (await remote.log()).filter((e) => e.method === 'tools/call' || e.method === 'initialize')
    .map((e) => [e.method, e.session, e.status]);
  assert.deepEqual(calls, [
    ['initialize', null, 200],
    ['tools/call', 'sess-1', 200],
    ['tools/call', 'sess-1', 404],
    ['initialize', null, 200],
    ['tools/call', 'sess-2', 200],
  ]);
});
