// velq mcp and /mcp from the binary: the list and show reports in text and
// JSON, the add-json and remove edits of the project settings file, the
// degraded report of a broken settings file, /mcp in a resumed session, and
// /mcp disable, enable and reconnect on the running server-everything in the
// line REPL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { alive, sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { pidRecordingServer, recordedPids } from './lib/mcp-peers.mjs';
import { toolResultText } from './lib/tool-call.mjs';
import { startTmux } from './lib/tmux.mjs';


async function mcp(sandbox, args, options = {}) {
  const result = await sandbox.run(args, options);
  assert.equal(result.timedOut, false, 'velq hung');
  return result;
}

test('velq mcp: empty list, add-json, show, JSON list, remove', async (t) => {
  const sandbox = await sandboxFor(t);
  const empty = await mcp(sandbox, ['mcp']);
  assert.equal(empty.code, 0, empty.stderr);
  assert.equal(empty.stdout,
    `MCP\n  Working directory ${sandbox.cwd}\n  Configured servers 0\n  No MCP servers configured.\n`);

  const settings = join(sandbox.cwd, '.orvane', 'velloq', 'settings.json');
  const added = await mcp(sandbox,
    ['mcp', 'add-json', 'demo', '{"command":"node","args":["s.js"],"env":{"TOKEN":"x"}}']);
  assert.equal(added.code, 0, added.stderr);
  assert.equal(added.stdout, `MCP server Added\n  Server           demo\n  Config file      ${settings}\n`);
  assert.equal(await readFile(settings, 'utf8'), '{\n  "mcpServers": {\n    "demo": {\n      "args": [\n'
    + '        "s.js"\n      ],\n      "command": "node",\n      "env": {\n        "TOKEN": "x"\n      }\n    }\n  }\n}');

  const show = await mcp(sandbox, ['mcp', 'show', 'demo']);
  assert.equal(show.code, 0, show.stderr);
  assert.ok(show.stdout.startsWith(`MCP\n  Working directory ${sandbox.cwd}\n  Name              demo\n`
    + '  Scope             project\n  Transport         stdio\n  Command           node\n'
    + '  Args              s.js\n  Env keys          TOKEN\n  Tool timeout      <default>\n'), show.stdout);
  // Its tools are asked for; this one does not start (there is no s.js).
  assert.match(show.stdout, /\n {2}Tools {13}unavailable: [^\n]+\n$/);
  assert.doesNotMatch(show.stdout, /\bx\b/);

  const list = await mcp(sandbox, ['--output-format', 'json', 'mcp', 'list']);
  assert.equal(list.code, 0, list.stderr);
  const body = JSON.parse(list.stdout);
  assert.equal(body.configured_servers, 1);
  assert.equal(body.status, 'ok');
  assert.equal(body.config_load_error, null);
  assert.deepEqual(Object.keys(body), ['action', 'config_load_error', 'configured_servers', 'kind', 'servers',
    'status', 'working_directory']);
  assert.deepEqual(Object.keys(body.servers[0]), ['details', 'name', 'scope', 'summary', 'transport']);
  assert.deepEqual(body.servers[0].details, { args: ['s.js'], command: 'node', env_keys: ['TOKEN'],
    tool_call_timeout_ms: null });
  assert.doesNotMatch(list.stdout, /"x"/);

  const shown = JSON.parse((await mcp(sandbox, ['--output-format', 'json', 'mcp', 'show', 'nope'])).stdout);
  assert.deepEqual(shown, { action: 'show', config_load_error: null, found: false, kind: 'mcp',
    message: 'server `nope` is not configured', server_name: 'nope', status: 'ok', working_directory: sandbox.cwd });

  const removed = await mcp(sandbox, ['mcp', 'remove', 'demo']);
  assert.equal(removed.code, 0, removed.stderr);
  assert.equal(removed.stdout, `MCP server removed\n  Server           demo\n  Config file      ${settings}\n`);
  assert.equal(await readFile(settings, 'utf8'), '{\n  "mcpServers": {}\n}');
  const again = await mcp(sandbox, ['mcp', 'remove', 'demo']);
  assert.equal(again.code, 1);
  assert.equal(again.stdout, '');
  assert.match(again.stderr, new RegExp(`MCP server \`demo\` not found in ${settings.replaceAll('.', '\\.')}`));
});

test('velq mcp with a broken settings file reports it and exits 0', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeFile('.orvane/velloq/settings.json', '{"mcpServers": {');
  const text = await mcp(sandbox, ['mcp']);
  assert.equal(text.code, 0, text.stderr);
  assert.match(text.stdout, /^Config load error\n {2}Status {11}fail\n {2}Summary {10}runtime config failed to load; reporting partial MCP view\n {2}Details {10}\S/);
  assert.match(text.stdout, /\n\nMCP\n {2}Working directory .*\n {2}Configured servers 0\n {2}No MCP servers configured\.\n$/);
  const json = await mcp(sandbox, ['--output-format', 'json', 'mcp', 'show', 'demo']);
  assert.equal(json.code, 0, json.stderr);
  const body = JSON.parse(json.stdout);
  assert.equal(body.status, 'degraded');
  assert.equal(body.server, 'demo');
  assert.equal(typeof body.config_load_error, 'string');
  assert.equal('found' in body, false);
});

async function sessionFiles(dir) {
  const found = [];
  for (const entry of await readdir(dir, { withFileTypes: true, recursive: true })) {
    if (entry.isFile() && entry.name.endsWith('.jsonl')) found.push(join(entry.path ?? entry.parentPath, entry.name));
  }
  return found;
}

test('/mcp in a resumed session, in text and JSON; the hint without running servers', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  await sandbox.saveSession();
  // The REPL (piped lines) with no MCP servers running: the switches hint.
  const first = await mcp(sandbox, ['--resume', 'latest'], { stdin: '/mcp reconnect alpha\n/mcp show alpha\n' });
  assert.equal(first.code, 0, first.stderr);
  assert.match(first.stdout, /No MCP servers are running in this session\.\nHint: if you just added a server via `\/mcp add-json`, restart velq to load it\.\n/);
  assert.match(first.stdout, /MCP\n {2}Working directory .*\n {2}Result {12}server `alpha` is not configured\n/);
  const [file] = await sessionFiles(sandbox.cwd);
  assert.ok(file, 'no session file');

  const text = await mcp(sandbox, ['--resume', file, '/mcp show nope']);
  assert.equal(text.code, 0, text.stderr);
  assert.equal(text.stdout, `MCP\n  Working directory ${sandbox.cwd}\n  Result            server \`nope\` is not configured\n`);

  // JSON output runs only the JSON handler: the server is added once.
  const added = await mcp(sandbox, ['--output-format', 'json', '--resume', file, '/mcp add-json n {"command":"x"}', '/mcp']);
  assert.equal(added.code, 0, added.stderr);
  const [edit, list] = added.stdout.trim().split(/\n(?=\{)/).map((part) => JSON.parse(part));
  assert.equal(edit.action, 'add-json');
  assert.match(edit.result, /^MCP server Added\n/);
  assert.equal(list.configured_servers, 1);
});

test('/mcp disable, enable and reconnect act on the running server-everything', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const pidFile = join(sandbox.root, 'pids');
  await writeFile(join(sandbox.configHome, 'settings.json'),
    JSON.stringify({ mcpServers: { everything: await pidRecordingServer(sandbox, pidFile) } }));
  server.queue(reply.toolUse('ToolSearch', { query: 'echo' }, { id: 'toolu_s' }), reply.text('searched'));
  server.queue(reply.toolUse('mcp__everything__echo', { message: 'back' }, { id: 'toolu_e' }), reply.text('echoed'));

  const lines = ['/mcp disable nope', '/mcp disable everything', 'search please',
    '/mcp enable everything', 'echo please', '/mcp reconnect everything', '/exit'];
  // A saved session first; piped lines reach the REPL of a resumed one.
  await sandbox.saveSession();
  const result = await mcp(sandbox, ['--dangerously-skip-permissions', '--resume', 'latest'],
    { stdin: lines.map((l) => `${l}\n`).join(''), timeoutMs: 90_000 });
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /Error: .*nope/);
  assert.match(result.stdout, /MCP server disabled\n {2}Server {11}everything\n/);
  assert.match(result.stdout, /MCP server enabled\n {2}Server {11}everything\n/);
  assert.match(result.stdout, /MCP server reconnected\n {2}Server {11}everything\n/);
  assert.equal(server.pending, 0);

  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 4);
  const offered = (request) => request.body.tools.map((tool) => tool.name);
  assert.ok(!offered(requests[0]).some((n) => n.startsWith('mcp__everything__')), offered(requests[0]).join(' '));
  const search = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  const degraded = JSON.parse(toolResultText(search)).mcp_degraded;
  const failed = degraded.failed_servers.find((f) => f.server_name === 'everything');
  assert.ok(failed, JSON.stringify(degraded));
  assert.match(JSON.stringify(failed), /disabled by user/);

  assert.ok(offered(requests[2]).includes('mcp__everything__echo'), offered(requests[2]).join(' '));
  const echo = requests[3].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.notEqual(echo.is_error, true, toolResultText(echo));
  assert.match(toolResultText(echo), /Echo: back/);

  // One process as the REPL starts (the resumed session is taken in place),
  // none while disabled, one after the enable; the reconnect of a working
  // server starts the next only when it is used.
  const pids = await recordedPids(pidFile);
  assert.equal(pids.length, 2, pids.join(' '));
  assert.ok(pids.every((pid) => !alive(pid)), 'a server outlived velq');
});

test("an enabled plugin's MCP servers join the reports, marked with the plugin", async (t) => {
  const sandbox = await sandboxFor(t);
  const src = join(sandbox.root, 'src', 'mcpplug');
  await mkdir(src, { recursive: true });
  await writeFile(join(src, 'plugin.json'),
    JSON.stringify({ name: 'mcpplug', version: '1.0.0', description: 'd', mcpServers: 'mcp.json' }));
  await writeFile(join(src, 'mcp.json'), JSON.stringify({ mcpServers: {
    plugsrv: { command: './run.sh', args: ['--stdio'] },
    configured: { command: 'from-plugin' },
  } }));
  const installed = await mcp(sandbox, ['plugins', 'install', src]);
  assert.equal(installed.code, 0, installed.stderr);
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({
    ...JSON.parse(await readFile(join(sandbox.configHome, 'settings.json'), 'utf8')),
    mcpServers: { configured: { command: 'mine' } },
  }));

  const root = join(sandbox.configHome, 'plugins', 'installed', 'mcpplug-external');
  const list = await mcp(sandbox, ['mcp']);
  assert.equal(list.code, 0, list.stderr);
  assert.equal(list.stdout, `MCP\n  Working directory ${sandbox.cwd}\n  Configured servers 2\n\n`
    + '  configured       stdio         user    mine\n'
    + `  plugsrv          stdio         local   ${root}/run.sh --stdio  [Velloq plugin mcpplug@external]\n`);
  const show = JSON.parse((await mcp(sandbox, ['--output-format', 'json', 'mcp', 'show', 'plugsrv'])).stdout);
  assert.equal(show.found, true);
  assert.equal(show.server.plugin_source, 'mcpplug@external');
  assert.deepEqual(show.server.scope, { id: 'local', label: 'local' });
  assert.match((await mcp(sandbox, ['mcp', 'show', 'plugsrv'])).stdout, /\n {2}Velloq plugin {5}mcpplug@external\n/);

  // A disabled plugin contributes nothing.
  assert.equal((await mcp(sandbox, ['plugins', 'disable', 'mcpplug'])).code, 0);
  assert.match((await mcp(sandbox, ['mcp'])).stdout, /Configured servers 1\n/);
});

test('/mcp reports and the no-servers hint inside the full-screen REPL', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' } });
  await repl.waitForScreen(/\/exit to quit/);
  repl.type('/mcp show nope');
  await repl.waitForScreen(/\n\s*MCP\n\s*Working directory \S+\n\s*Result {12}server `nope` is not configured/);
  repl.type('/mcp reconnect alpha');
  await repl.waitForScreen(/No MCP servers are running in this session\.\n\s*Hint: if you just added a server via `\/mcp add-json`, restart velq to load it\./);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.equal(await readFile(join(sandbox.root, 'stty-after'), 'utf8'), await readFile(join(sandbox.root, 'stty-before'), 'utf8'));
});
