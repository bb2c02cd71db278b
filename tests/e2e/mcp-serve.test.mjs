// `velq mcp serve` driven by real MCP peers: the official TypeScript SDK
// client over stdio, and the conformance suite through a stdio-to-HTTP
// bridge. Raw transcripts check that standard output is JSON-RPC only.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { Socket, createServer } from 'node:net';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { alive, buildVersion, sandboxFor, velqBinary, waitGone } from './lib/velq.mjs';
import { startTmux } from './lib/tmux.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));

// The built-in tools in catalogue order, but for the four MCP tools: the
// serve mode runs no MCP servers for them to act on.
const CATALOGUE = [
  'bash', 'read_file', 'write_file', 'edit_file', 'glob_search', 'grep_search', 'WebFetch', 'WebSearch',
  'TodoWrite', 'Skill', 'Agent', 'ToolSearch', 'NotebookEdit', 'Sleep', 'SendUserMessage', 'Config',
  'EnterPlanMode', 'ExitPlanMode', 'StructuredOutput', 'REPL', 'PowerShell', 'AskUserQuestion', 'TaskCreate',
  'TaskGet', 'TaskList', 'TaskStop', 'TaskUpdate', 'TaskOutput', 'CronCreate', 'CronDelete', 'CronList',
  'SendMessage', 'LSP',
];

async function connect(t, sandbox, args = ['mcp', 'serve'], env = {}) {
  const transport = new StdioClientTransport({
    command: velqBinary(),
    args,
    cwd: sandbox.cwd,
    env: sandbox.env(env),
    stderr: 'pipe',
  });
  const client = new Client({ name: 'velq-e2e', version: '1.0.0' });
  await client.connect(transport);
  t.after(() => client.close());
  return client;
}

test('the SDK client lists the built-in tools, calls them and pings', async (t) => {
  const sandbox = await sandboxFor(t);
  const file = await sandbox.writeFile('notes.txt', 'first line\nsecond line\n');
  const client = await connect(t, sandbox);

  assert.deepEqual(client.getServerVersion(), { name: 'velq', version: buildVersion() });
  assert.ok(client.getServerCapabilities().tools, 'tools capability');

  const { tools } = await client.listTools();
  assert.deepEqual(tools.map((tool) => tool.name), CATALOGUE);
  for (const tool of tools) {
    assert.ok(tool.description && tool.description.length > 0, `${tool.name} has a description`);
    assert.equal(tool.inputSchema.type, 'object', `${tool.name} has an object schema`);
  }

  const read = await client.callTool({ name: 'read_file', arguments: { path: file } });
  assert.equal(read.isError, false);
  assert.equal(read.content.length, 1);
  assert.equal(read.content[0].type, 'text');
  assert.match(read.content[0].text, /first line\\nsecond line/);
  assert.equal('structuredContent' in read, false);

  const unknown = await client.callTool({ name: 'no_such_tool', arguments: {} });
  assert.equal(unknown.isError, true);
  assert.equal(unknown.content[0].text, 'unsupported tool: no_such_tool');

  const question = await client.callTool({ name: 'AskUserQuestion', arguments: { question: 'Proceed?' } });
  assert.equal(question.isError, true);
  assert.equal(question.content[0].text, 'no one is available to answer: Proceed?');

  assert.deepEqual(await client.ping(), {});
});

for (const [how, args, env] of [
  ['--permission-mode read-only', ['--permission-mode', 'read-only', 'mcp', 'serve'], {}],
  ['VELLOQ_PERMISSION_MODE', ['mcp', 'serve'], { VELLOQ_PERMISSION_MODE: 'read-only' }],
]) {
  test(`calls pass the permission policy of the mode in force (${how})`, async (t) => {
    const sandbox = await sandboxFor(t);
    const client = await connect(t, sandbox, args, env);
    const target = join(sandbox.cwd, 'created.txt');
    const write = await client.callTool({ name: 'write_file', arguments: { path: target, content: 'x' } });
    assert.equal(write.isError, true);
    assert.match(write.content[0].text, /requires workspace-write permission; current mode is read-only/);
    assert.equal(existsSync(target), false);
    const shell = await client.callTool({ name: 'bash', arguments: { command: `touch '${target}'` } });
    assert.equal(shell.isError, true);
    assert.equal(existsSync(target), false);
    // What the mode allows still runs.
    const glob = await client.callTool({ name: 'glob_search', arguments: { pattern: '*' } });
    assert.equal(glob.isError, false, glob.content[0].text);
  });
}

test('a deny rule in the settings refuses a call with no one to ask', async (t) => {
  const sandbox = await sandboxFor(t);
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { deny: ['bash'] } }));
  const client = await connect(t, sandbox);
  const shell = await client.callTool({ name: 'bash', arguments: { command: 'echo hi' } });
  assert.equal(shell.isError, true);
  assert.match(shell.content[0].text, /denied by rule 'bash'/);
});

test('notifications/cancelled stops a running call within a second; the server answers the next at once', async (t) => {
  const sandbox = await sandboxFor(t);
  const client = await connect(t, sandbox);
  const pidFile = join(sandbox.cwd, 'sleep.pid');
  const controller = new AbortController();
  const call = client.callTool({ name: 'bash', arguments: { command: `echo $$ > sleep.pid; exec sleep 30` } },
    undefined, { signal: controller.signal, timeout: 60_000 });
  call.catch(() => {});
  const deadline = Date.now() + 20_000;
  while (!existsSync(pidFile) || readFileSync(pidFile, 'utf8').trim() === '') {
    assert.ok(Date.now() < deadline, 'the command did not start');
    await new Promise((r) => setTimeout(r, 20));
  }
  const pid = Number(readFileSync(pidFile, 'utf8'));
  assert.ok(alive(pid));
  // The SDK sends notifications/cancelled for the request and gives up on it.
  controller.abort('enough');
  await assert.rejects(call);
  assert.ok(await waitGone(pid, 1000), 'the sleep still runs a second after the cancel');
  // Calls are answered in order: the next one waited only for the cancelled call's end.
  const sent = Date.now();
  assert.deepEqual(await client.ping(), {});
  assert.ok(Date.now() - sent < 5000, `ping answered ${Date.now() - sent} ms later`);
  const glob = await client.callTool({ name: 'glob_search', arguments: { pattern: '*.pid' } });
  assert.equal(glob.isError, false, glob.content[0].text);
});

test('a served call passes the PreToolUse and PostToolUse hooks as a session\'s does', async (t) => {
  const sandbox = await sandboxFor(t);
  const pre = join(sandbox.root, 'pre-ran');
  const post = join(sandbox.root, 'post-ran');
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({
    hooks: {
      PreToolUse: [`echo "$HOOK_TOOL_NAME" >> '${pre}'; case "$HOOK_TOOL_INPUT" in *forbidden*) echo 'not that one'; exit 2;; esac`],
      PostToolUse: [`echo "$HOOK_TOOL_NAME" >> '${post}'`],
    },
  }));
  const client = await connect(t, sandbox);
  const ran = await client.callTool({ name: 'bash', arguments: { command: 'echo fine' } });
  assert.equal(ran.isError, false, ran.content[0].text);
  assert.match(ran.content[0].text, /fine/);
  const refused = await client.callTool({ name: 'bash', arguments: { command: 'touch forbidden' } });
  assert.equal(refused.isError, true);
  assert.match(refused.content[0].text, /not that one/);
  assert.equal(existsSync(join(sandbox.cwd, 'forbidden')), false);
  assert.equal(readFileSync(pre, 'utf8'), 'bash\nbash\n');
  assert.equal(readFileSync(post, 'utf8'), 'bash\n');
});

// Every line on standard output parses as one JSON-RPC response.
function responses(stdout) {
  assert.ok(stdout === '' || stdout.endsWith('\n'), 'output ends with a line feed');
  return stdout.split('\n').filter((l) => l !== '').map((l) => JSON.parse(l));
}

test('a raw transcript: errors keep the loop going, stdout carries only responses', async (t) => {
  const sandbox = await sandboxFor(t);
  const input = [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    '',
    '{',
    '[]',
    '{"jsonrpc":"2.0","id":2}',
    '{"jsonrpc":"2.0","id":"three","method":"nope"}',
    '{"jsonrpc":"2.0","id":null,"method":"tools/call"}',
    '{"jsonrpc":"2.0","id":4,"method":"tools/call","params":{"name":"bash","arguments":{"command":"echo to-stdout; echo to-stderr >&2"}}}',
  ].join('\r\n') + '\r\n';
  for (const args of [['mcp', 'serve'], ['/mcp serve'], ['/mcp', 'serve']]) {
    const result = await sandbox.run(args, { stdin: input });
    assert.equal(result.code, 0, result.stderr);
    const replies = responses(result.stdout);
    assert.deepEqual(replies.map((r) => r.id), [1, null, null, null, 'three', null, 4], args.join(' '));
    assert.equal(replies[0].result.serverInfo.name, 'velq');
    assert.equal(replies[1].error.code, -32700);
    // An empty batch is one Invalid Request.
    assert.equal(replies[2].error.code, -32600);
    assert.equal(replies[3].error.code, -32600);
    assert.equal(replies[4].error.message, 'method not found: nope');
    assert.equal(replies[5].error.message, 'missing params for tools/call');
    assert.equal(replies[6].result.isError, false);
    assert.match(replies[6].result.content[0].text, /to-stdout/);
    for (const r of replies) assert.equal(r.jsonrpc, '2.0');
  }
});

test('input that ends mid-line answers what came before, then fails', async (t) => {
  const sandbox = await sandboxFor(t);
  const result = await sandbox.run(['mcp', 'serve'], { stdin: '{"jsonrpc":"2.0","id":1,"method":"ping"}\n{"jsonrpc"' });
  assert.equal(result.code, 1);
  assert.deepEqual(responses(result.stdout), [{ jsonrpc: '2.0', id: 1, result: {} }]);
  assert.match(result.stderr, /MCP stdio stream closed mid-line while reading message/);
});

test('/mcp serve in the line-editor REPL serves on the terminal until end of input', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  const tty = await startTmux(t, sandbox, { width: 200, env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
  await tty.waitForScreen(/❯/);
  tty.type('/mcp serve');
  // The serve mode reads lines in the terminal's cooked mode. A line typed
  // while the line editor still holds the keyboard in raw mode is not one:
  // the editor keeps what it read, and the rest ends in a CR, not a line feed.
  await tty.waitFor(() => tty.cooked(), 'the serve mode to read the terminal');
  tty.type('{"jsonrpc":"2.0","id":41,"method":"ping"}');
  await tty.waitForScreen(/^\{"jsonrpc":"2\.0","id":41,"result":\{\}\}$/m);
  tty.keys('C-d');  // end of input ends the serve mode: back at the prompt
  await tty.waitForScreen(/"result":\{\}\}[\s\S]*❯/);
  tty.type('/exit');
  assert.equal(await tty.status(), 0, tty.stderr());
  const { before, after } = tty.stty();
  assert.equal(after, before);
});

// A free TCP port on the loopback interface.
function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

async function waitForPort(port, child, deadlineMs) {
  const deadline = Date.now() + deadlineMs;
  while (Date.now() < deadline) {
    if (child.exitCode !== null) throw new Error(`supergateway exited with ${child.exitCode}`);
    const open = await new Promise((resolve) => {
      const socket = new Socket();
      socket.once('connect', () => { socket.destroy(); resolve(true); });
      socket.once('error', () => resolve(false));
      socket.connect(port, '127.0.0.1');
    });
    if (open) return;
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error(`port ${port} did not open`);
}

// The scenarios that need no tools, prompts or resources of the suite's own
// test server; the others call names only that server defines.
for (const scenario of ['server-initialize', 'ping', 'tools-list']) {
  test(`conformance: ${scenario} through a streamable HTTP bridge`, async (t) => {
    const sandbox = await sandboxFor(t);
    const port = await freePort();
    const bridge = spawn(process.execPath, [
      join(HERE, 'node_modules', 'supergateway', 'dist', 'index.js'),
      '--stdio', `'${velqBinary()}' mcp serve`,
      '--outputTransport', 'streamableHttp',
      '--port', String(port),
    ], { cwd: sandbox.cwd, env: sandbox.env(), stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let bridgeLog = '';
    bridge.stdout.on('data', (d) => { bridgeLog += d; });
    bridge.stderr.on('data', (d) => { bridgeLog += d; });
    t.after(() => { try { process.kill(-bridge.pid, 'SIGKILL'); } catch { /* gone */ } });
    await waitForPort(port, bridge, 30_000);

    const output = join(sandbox.root, 'results');
    let report = '';
    let code = 0;
    try {
      report = execFileSync(process.execPath, [
        join(HERE, 'node_modules', '@modelcontextprotocol', 'conformance', 'dist', 'index.js'),
        'server', '--url', `http://127.0.0.1:${port}/mcp`, '--scenario', scenario, '-o', output,
      ], { cwd: sandbox.cwd, env: sandbox.env(), encoding: 'utf8', timeout: 60_000 });
    } catch (err) {
      code = err.status ?? 1;
      report = `${err.stdout ?? ''}${err.stderr ?? ''}`;
    }
    assert.equal(code, 0, `${report}\nbridge:\n${bridgeLog}`);
    assert.match(report, /Passed: (\d+)\/\1, 0 failed/, report);
  });
}
