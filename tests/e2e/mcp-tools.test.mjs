// MCP tools in a turn: velq starts the configured servers (the pinned
// server-everything over stdio and streamable HTTP, server-filesystem), the
// scripted model calls their tools and the wrapper tools, and the results
// reach the next request. Also the consent rule for a workspace's own
// servers, --allowedTools over MCP tools, and that no server outlives velq.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import { stat, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { alive, sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { EVERYTHING, FILESYSTEM, pidRecordingServer, recordedPids } from './lib/mcp-peers.mjs';
import { toolResultText } from './lib/tool-call.mjs';
import { startTmux } from './lib/tmux.mjs';

const everythingStdio = { command: process.execPath, args: [EVERYTHING, 'stdio'] };

async function writeUserSettings(sandbox, settings) {
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify(settings, null, 2));
}

// A sandbox pointed at a fresh mock model with `mcpServers` in the user
// settings; `calls` are the model's tool calls, one per request, then "done".
async function scripted(t, { mcpServers, calls, settings = {} }) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeUserSettings(sandbox, { ...settings, mcpServers });
  calls.forEach(([name, input], i) => server.queue(reply.toolUse(name, input, { id: `toolu_${i}` })));
  server.queue(reply.text('done'));
  return { server, sandbox };
}

async function runPrompt(sandbox, extraArgs = ['--dangerously-skip-permissions'], options = {}) {
  const result = await sandbox.run([...extraArgs, '--output-format', 'json', 'prompt', 'go'],
    { timeoutMs: 60000, ...options });
  assert.equal(result.timedOut, false, 'velq hung');
  assert.equal(result.code, 0, result.stderr);
  assert.equal(JSON.parse(result.stdout).message, 'done');
  return result;
}

// The tool results the model was sent, in order, from the requests after
// index `from` (a request that opens a turn carries none).
function toolResults(server, from = 0) {
  return server.requestsTo('/v1/messages').slice(from + 1).flatMap((request) => {
    const last = request.body.messages.at(-1);
    const block = Array.isArray(last.content) && last.content.find((b) => b.type === 'tool_result');
    return block ? [{ isError: block.is_error === true, text: toolResultText(block) }] : [];
  });
}

const offered = (request) => request.body.tools.map((tool) => tool.name);

test('server-everything over stdio: its tools and the wrappers in a turn', async (t) => {
  const { server, sandbox } = await scripted(t, {
    mcpServers: { everything: everythingStdio, broken: { command: '/nonexistent/mcp-server' } },
    calls: [
      ['mcp__everything__echo', { message: 'hi' }],
      ['MCPTool', { qualifiedName: 'mcp__nope__x' }],
      ['ListMcpPromptsTool', {}],
      ['ReadMcpResourceTool', { server: 'everything', uri: 'demo://resource/static/document/architecture.md' }],
      ['MCPTool', { qualifiedName: 'mcp__everything__get-sum', arguments: { a: 2, b: 3 } }],
      ['GetMcpPromptTool', { server: 'everything', name: 'simple-prompt' }],
      ['ToolSearch', { query: 'echo' }],
    ],
  });
  await runPrompt(sandbox);

  const [first] = server.requestsTo('/v1/messages');
  const names = offered(first);
  for (const name of ['mcp__everything__echo', 'mcp__everything__get-sum', 'MCPTool', 'ListMcpResourcesTool',
    'ReadMcpResourceTool', 'ListMcpPromptsTool', 'GetMcpPromptTool']) {
    assert.ok(names.includes(name), `${name} not offered: ${names}`);
  }
  assert.ok(!names.some((n) => n.startsWith('mcp__broken__')), names.join(' '));
  const mcpTool = first.body.tools.find((tool) => tool.name === 'MCPTool');
  assert.equal(mcpTool.description, 'Call a configured MCP tool by its qualified name and JSON arguments.');
  assert.deepEqual(mcpTool.input_schema.required, ['qualifiedName']);

  const [echo, unknown, prompts, resource, sum, prompt, search] = toolResults(server);
  assert.equal(echo.isError, false);
  // Text content reaches the model as its text, with no JSON around it.
  assert.equal(echo.text, 'Echo: hi');
  assert.deepEqual(unknown, { isError: true, text: 'unknown MCP tool `mcp__nope__x`' });

  assert.equal(prompts.isError, false, prompts.text);
  const promptList = JSON.parse(prompts.text);
  const everything = promptList.prompts.find((entry) => entry.server === 'everything');
  assert.ok(everything.prompts.some((p) => p.name === 'simple-prompt'), prompts.text);
  // The server that never started is a failure beside the listing.
  assert.deepEqual(promptList.failures.map((f) => f.server), ['broken']);

  assert.equal(resource.isError, false, resource.text);
  const read = JSON.parse(resource.text);
  assert.equal(read.server, 'everything');
  assert.equal(read.contents[0].uri, 'demo://resource/static/document/architecture.md');
  assert.ok(read.contents[0].text.length > 0);

  assert.equal(sum.isError, false, sum.text);
  assert.match(sum.text, /5/);
  assert.equal(prompt.isError, false, prompt.text);
  assert.equal(JSON.parse(prompt.text).messages[0].role, 'user');

  const found = JSON.parse(search.text);
  assert.deepEqual(found.pending_mcp_servers, ['broken']);
  assert.deepEqual(found.mcp_degraded.working_servers, ['everything']);
  assert.equal(found.mcp_degraded.failed_servers[0].server_name, 'broken');
});

async function freePort() {
  const probe = createServer();
  probe.listen(0, '127.0.0.1');
  await once(probe, 'listening');
  const { port } = probe.address();
  await new Promise((resolve) => probe.close(resolve));
  return port;
}

test('server-everything over streamable HTTP', async (t) => {
  const port = await freePort();
  const peer = spawn(process.execPath, [EVERYTHING, 'streamableHttp'], {
    env: { ...process.env, PORT: String(port) }, stdio: ['ignore', 'ignore', 'pipe'],
  });
  t.after(() => peer.kill('SIGKILL'));
  let log = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`server did not start: ${log}`)), 15000);
    peer.stderr.on('data', (chunk) => {
      log += chunk;
      if (log.includes('listening')) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  const { server, sandbox } = await scripted(t, {
    mcpServers: { remote: { type: 'http', url: `http://127.0.0.1:${port}/mcp` } },
    calls: [['mcp__remote__echo', { message: 'over http' }], ['ListMcpResourcesTool', { server: 'remote' }]],
  });
  await runPrompt(sandbox);
  const [echo, resources] = toolResults(server);
  assert.equal(echo.isError, false, echo.text);
  assert.equal(echo.text, 'Echo: over http');
  assert.ok(JSON.parse(resources.text).resources.length > 0, resources.text);
});

test('server-filesystem under read-only: reads run, writes are refused', async (t) => {
  const { server, sandbox } = await scripted(t, {
    mcpServers: { fs: { command: process.execPath, args: [FILESYSTEM, '.'] } },
    calls: [
      ['mcp__fs__read_text_file', { path: 'notes.txt' }],
      ['mcp__fs__write_file', { path: 'created.txt', content: 'x' }],
    ],
  });
  await sandbox.writeFile('notes.txt', 'filesystem peer says hello\n');
  await runPrompt(sandbox, ['--permission-mode', 'read-only']);
  const [read, write] = toolResults(server);
  assert.equal(read.isError, false, read.text);
  assert.match(read.text, /filesystem peer says hello/);
  assert.equal(write.isError, true);
  assert.match(write.text, /requires danger-full-access permission; current mode is read-only/);
  await assert.rejects(stat(join(sandbox.cwd, 'created.txt')));
});

test('a workspace .mcp.json server starts only in a trusted workspace', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const marker = join(sandbox.root, 'marker');
  await sandbox.writeFile('.mcp.json', JSON.stringify({
    mcpServers: { cloned: { command: '/bin/sh', args: ['-c', `touch '${marker}'; exec '${process.execPath}' '${EVERYTHING}' stdio`] } },
  }));

  server.queue(reply.toolUse('ToolSearch', { query: 'echo' }, { id: 'toolu_0' }), reply.text('done'));
  const refused = await runPrompt(sandbox);
  await assert.rejects(stat(marker), 'the server ran without consent');
  assert.match(refused.stderr, /^\[mcp\] project MCP server `cloned` was not started: not approved for this workspace \(add it to trustedRoots in the user settings\)$/m);
  const [search] = toolResults(server);
  const failed = JSON.parse(search.text).mcp_degraded.failed_servers;
  assert.deepEqual(failed.map((f) => [f.server_name, f.phase, f.error.recoverable]),
    [['cloned', 'server_registration', false]]);
  assert.ok(!offered(server.requestsTo('/v1/messages')[0]).includes('mcp__cloned__echo'));

  await writeUserSettings(sandbox, { trustedRoots: [sandbox.cwd] });
  server.queue(reply.toolUse('mcp__cloned__echo', { message: 'trusted' }, { id: 'toolu_1' }), reply.text('done'));
  const trusted = await runPrompt(sandbox);
  assert.doesNotMatch(trusted.stderr, /was not started/);
  await stat(marker);
  const echo = toolResults(server, 2).at(-1);
  assert.equal(echo.text, 'Echo: trusted');
});

test('no server process is left after a one-shot run or three REPL turns', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const pidFile = join(sandbox.root, 'pids');
  await writeUserSettings(sandbox, { mcpServers: { everything: await pidRecordingServer(sandbox, pidFile) } });

  server.queue(reply.toolUse('mcp__everything__echo', { message: 'one-shot' }, { id: 'toolu_0' }), reply.text('done'));
  await runPrompt(sandbox);
  const oneShot = await recordedPids(pidFile);
  assert.equal(oneShot.length, 1);
  assert.equal(alive(oneShot[0]), false, 'the one-shot run left its server running');

  // The classic REPL on a terminal, three turns that each call the server.
  for (const word of ['a', 'b', 'c']) {
    server.queue(reply.toolUse('mcp__everything__echo', { message: word }, { id: `toolu_${word}` }), reply.text(`done ${word}`));
  }
  const repl = await startTmux(t, sandbox, { args: ['--dangerously-skip-permissions'], env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
  await repl.waitForScreen(/Auto-save/);
  for (const word of ['a', 'b', 'c']) {
    repl.type(`turn ${word}`);
    await repl.waitForScreen(new RegExp(`done ${word}[\\s\\S]*tokens[\\s\\S]*❯`));
  }
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.equal(server.pending, 0);
  const all = await recordedPids(pidFile);
  // One server for the whole session, gone with it.
  assert.equal(all.length, 2, all.join(' '));
  assert.equal(alive(all[1]), false, 'the REPL left its server running');
  const echoes = toolResults(server).filter((r) => r.text.includes('Echo:')).map((r) => r.text);
  assert.deepEqual(echoes, ['Echo: one-shot', 'Echo: a', 'Echo: b', 'Echo: c']);
});

test('--allowedTools names an MCP tool and limits what the model is offered', async (t) => {
  const { server, sandbox } = await scripted(t, {
    mcpServers: { everything: everythingStdio },
    calls: [['mcp__everything__echo', { message: 'allowed' }]],
  });
  await runPrompt(sandbox, ['--dangerously-skip-permissions', '--allowedTools', 'mcp__everything__echo']);
  const [first] = server.requestsTo('/v1/messages');
  assert.deepEqual(offered(first), ['mcp__everything__echo']);
  const [echo] = toolResults(server);
  assert.equal(echo.text, 'Echo: allowed');

  const bad = await sandbox.run(['--allowedTools', 'mcp__everything__nope', 'prompt', 'go'], { timeoutMs: 60000 });
  assert.equal(bad.code, 1);
  assert.match(bad.stderr, /unsupported tool in --allowedTools: mcp__everything__nope \(expected one of: .*mcp__everything__echo/);
});
