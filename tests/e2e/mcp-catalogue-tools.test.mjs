// The catalogue's MCP tools (MCP, McpAuth, ListMcpResources,
// ReadMcpResource) act on the servers the session runs, here the pinned
// server-everything over stdio; a session without MCP servers does not offer
// them, and the system prompt's tool guidance names only offered tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { EVERYTHING } from './lib/mcp-peers.mjs';
import { toolResultText } from './lib/tool-call.mjs';

const CATALOGUE_MCP = ['MCP', 'McpAuth', 'ListMcpResources', 'ReadMcpResource'];
const DOCUMENT = 'demo://resource/static/document/architecture.md';

// One turn of `velq prompt` whose model makes `calls` one per request, with
// `mcpServers` in the user settings. Returns the requests and the results.
async function turn(t, { mcpServers, calls, args = ['--permission-mode', 'danger-full-access'] }) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ mcpServers }));
  calls.forEach(([name, input], i) => server.queue(reply.toolUse(name, input, { id: `toolu_${i}` })));
  server.queue(reply.text('done'));
  const result = await sandbox.run([...args, '--output-format', 'json', 'prompt', 'go'], { timeoutMs: 60000 });
  assert.equal(result.timedOut, false, 'velq hung');
  assert.equal(result.code, 0, result.stderr);
  const requests = server.requestsTo('/v1/messages');
  const results = requests.slice(1).map((request) => {
    const block = request.body.messages.at(-1).content.find((b) => b.type === 'tool_result');
    return { isError: block.is_error === true, text: toolResultText(block) };
  });
  return { requests, results };
}

const systemText = (request) => (typeof request.body.system === 'string'
  ? request.body.system
  : request.body.system.map((b) => b.text).join('\n'));

test('MCP, McpAuth and the resource tools answer from the running server-everything', async (t) => {
  const { requests, results } = await turn(t, {
    mcpServers: { everything: { command: process.execPath, args: [EVERYTHING, 'stdio'] } },
    calls: [
      ['MCP', { server: 'everything', tool: 'echo', arguments: { message: 'hi' } }],
      ['McpAuth', { server: 'everything' }],
      ['ListMcpResources', { server: 'everything' }],
      ['ReadMcpResource', { server: 'everything', uri: DOCUMENT }],
      ['MCP', { server: 'nope', tool: 'echo' }],
      ['MCP', { server: 'everything', tool: 'no-such-tool' }],
      ['ListMcpResources', { server: 'nope' }],
    ],
  });
  const offered = requests[0].body.tools.map((tool) => tool.name);
  for (const name of CATALOGUE_MCP) assert.ok(offered.includes(name), `${name} not offered: ${offered}`);

  const [echo, auth, listed, read, unknownServer, unknownTool, unknownList] = results;
  assert.equal(echo.isError, false, echo.text);
  assert.deepEqual(JSON.parse(echo.text), { result: 'Echo: hi', server: 'everything', status: 'success', tool: 'echo' });

  assert.equal(auth.isError, false, auth.text);
  const state = JSON.parse(auth.text);
  assert.equal(state.status, 'connected');
  assert.ok(state.tool_count > 0, auth.text);
  assert.ok(state.resource_count > 0, auth.text);
  assert.match(state.server_info, /\S+ \S+/);

  assert.equal(listed.isError, false, listed.text);
  const list = JSON.parse(listed.text);
  assert.equal(list.status, 'success');
  assert.ok(list.result.resources.some((r) => r.uri === DOCUMENT), listed.text);

  assert.equal(read.isError, false, read.text);
  const contents = JSON.parse(read.text).result.contents;
  assert.equal(contents[0].uri, DOCUMENT);
  assert.ok(contents[0].text.length > 0);

  // What names no running server or tool is an error, flagged as one.
  assert.equal(unknownServer.isError, true);
  assert.equal(JSON.parse(unknownServer.text).error, "server 'nope' not found");
  assert.equal(unknownTool.isError, true);
  assert.equal(JSON.parse(unknownTool.text).error, "tool 'no-such-tool' not found on server 'everything'");
  assert.equal(unknownList.isError, true);
  assert.equal(JSON.parse(unknownList.text).error, "server 'nope' not found");
});

test('without MCP servers the catalogue MCP tools are not offered, and the guidance names offered tools only',
  async (t) => {
    const { requests } = await turn(t, { mcpServers: {}, calls: [] });
    const offered = requests[0].body.tools.map((tool) => tool.name);
    for (const name of CATALOGUE_MCP) assert.ok(!offered.includes(name), `${name} offered: ${offered}`);
    const system = systemText(requests[0]);
    assert.match(system, /To read files use read_file instead of cat/);
    for (const missing of ['Read', 'Edit', 'Write', 'Glob', 'Grep', 'Bash']) {
      assert.doesNotMatch(system, new RegExp(`\\buse ${missing}\\b|\\bthe ${missing} tool\\b`), missing);
    }

    // With --allowedTools the guidance keeps to the tools allowed.
    const narrowed = await turn(t, {
      mcpServers: {}, calls: [], args: ['--permission-mode', 'read-only', '--allowedTools', 'read_file', '--allowedTools', 'bash'],
    });
    const guidance = systemText(narrowed.requests[0]);
    assert.match(guidance, /To read files use read_file/);
    for (const absent of ['edit_file', 'write_file', 'glob_search', 'grep_search', 'AskUserQuestion']) {
      assert.ok(!guidance.includes(`use ${absent}`), `${absent} named though not offered`);
    }
  });
