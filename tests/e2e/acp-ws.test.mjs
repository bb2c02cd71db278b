// `velq acp serve`: the ACP agent over WebSocket, driven by node `ws` and the
// official SDK client: the HTTP routes, who may connect, message framing,
// several clients over one delegate, and sessions that outlive connections.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmodSync, existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import http from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { setTimeout as delay } from 'node:timers/promises';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { rawClient, sdkClient, startServe } from './lib/acp-ws.mjs';
import { buildVersion } from './lib/velq.mjs';

const HERE = dirname(fileURLToPath(import.meta.url));

const initialize = (agent) => agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
const INIT = { jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1 } };

/** GET (or another method) over plain HTTP, headers as given (Host too): { status, type, body }. */
function get(url, { method = 'GET', headers = {} } = {}) {
  return new Promise((resolve, reject) => {
    const req = http.request(url, { method, headers }, (res) => {
      let body = '';
      res.setEncoding('utf8');
      res.on('data', (chunk) => { body += chunk; });
      res.on('end', () => resolve({ status: res.statusCode, type: res.headers['content-type'], body }));
    });
    req.on('error', reject);
    req.end();
  });
}

test('the listening line, the page and the other routes', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox);
  assert.equal(server.listening, `[acp-ws] listening on http://127.0.0.1:${server.port}/?token=${server.token}`);
  assert.ok(server.port > 0, 'port 0 is announced as the bound port');

  const page = await get(server.pageUrl);
  assert.equal(page.status, 200);
  assert.equal(page.type, 'text/html; charset=utf-8');
  assert.match(page.body, /<title>velq ACP<\/title>/);
  assert.doesNotMatch(page.body, /(src|href)="(https?:)?\/\//, 'the page loads nothing from elsewhere');

  const before = server.lines.length;
  const plain = await get(`${server.base}/ws?token=${server.token}`);
  assert.ok(plain.status >= 400 && plain.status < 500, `GET /ws without an upgrade: ${plain.status}`);
  assert.equal((await get(`${server.base}/nope`)).status, 404);
  assert.equal((await get(`${server.base}/`, { method: 'POST' })).status, 405);
  await delay(200);
  assert.deepEqual(server.lines.slice(before), [], 'plain requests print nothing');
});

test('cross-site pages and rebound names are refused; the page\'s own origin and clients without one are not', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox);
  const refusals = [
    ['another site\'s page', { Origin: 'http://evil.example' }, 'origin http://evil.example'],
    ['a page on another port', { Origin: `http://127.0.0.1:${server.port + 1}` }, `origin http://127.0.0.1:${server.port + 1}`],
    ['a DNS-rebound name', { Host: `evil.example:${server.port}` }, `host evil.example:${server.port}`],
  ];
  for (const [name, headers, reason] of refusals) {
    const from = server.lines.length;
    await assert.rejects(rawClient(server.wsUrl, { headers }), (e) => e.status === 403, name);
    const line = await server.waitForLine(/refused/, { from });
    assert.equal(line, `[acp-ws] refused ${reason}`, name);
    assert.equal((await get(server.pageUrl, { headers })).status, 403, `${name}: the page`);
    // The page's own refusal line must be in before the next row looks for its line.
    const afterUpgrade = server.lines.indexOf(line, from) + 1;
    assert.equal(await server.waitForLine(/refused/, { from: afterUpgrade }), `[acp-ws] refused ${reason}`, `${name}: the page`);
  }
  await delay(200);
  assert.ok(!server.lines.some((l) => l.includes('client connected')), server.lines.join('\n'));

  for (const origin of [`http://localhost:${server.port}`, `http://127.0.0.1:${server.port}`, undefined]) {
    const raw = await rawClient(server.wsUrl, origin ? { headers: { Origin: origin } } : {});
    raw.send(INIT);
    assert.equal((await raw.next()).id, 1, `origin ${origin}`);
    raw.ws.close();
  }
});

test('two SDK clients share one agent: a session made by one is listed and closed by the other', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox);
  const a = sdkClient(t, server.wsUrl);
  const b = sdkClient(t, server.wsUrl);
  const init = await initialize(a.agent);
  assert.equal(init.protocolVersion, PROTOCOL_VERSION);
  assert.deepEqual(init.agentInfo, { name: 'velq', version: buildVersion() });
  await initialize(b.agent);

  const { sessionId } = await a.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  assert.deepEqual(await b.agent.request(methods.agent.session.list, {}), { sessions: [{ cwd: sandbox.cwd, sessionId }] });
  assert.deepEqual(await b.agent.request(methods.agent.session.close, { sessionId }), {});
  assert.deepEqual(await a.agent.request(methods.agent.session.list, {}), { sessions: [] });

  assert.equal(server.lines.filter((l) => l === '[acp-ws] client connected').length, 2);
  await a.connection.close();
  await server.waitForLine(/^\[acp-ws\] client disconnected$/);
  // The other connection goes on.
  assert.deepEqual(await b.agent.request(methods.agent.session.list, {}), { sessions: [] });
});

test('framing: binary frames are dropped, a text frame is one message, an over-long one ends only its connection', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox);
  const raw = await rawClient(server.wsUrl);
  const other = await rawClient(server.wsUrl);

  raw.send(Buffer.from(JSON.stringify(INIT)), { binary: true });
  assert.ok(await raw.silentFor(1000), 'a binary frame was answered');
  raw.send({ ...INIT, id: 2 });
  const answer = await raw.next();
  assert.equal(answer.id, 2);
  assert.equal(answer.result.protocolVersion, 1);

  const two = `${JSON.stringify({ ...INIT, id: 3 })}\n${JSON.stringify({ ...INIT, id: 4 })}`;
  raw.send(two);
  const parseError = await raw.next();
  assert.deepEqual(parseError, { jsonrpc: '2.0', id: null, error: { code: -32700, message: 'Parse error', data: { line: two } } });
  assert.ok(await raw.silentFor(500), 'the frame was split into two messages');

  const from = server.lines.length;
  raw.send('x'.repeat(64 * 1024 * 1024 + 1));
  assert.equal((await raw.closed()).code, 1009);
  assert.match(await server.waitForLine(/transport error/, { from }), /^\[acp-ws\] transport error: \S/);
  await server.waitForLine(/client disconnected/, { from });
  other.send(INIT);
  assert.equal((await other.next()).id, 1, 'the other connection went on');
});

test('a turn goes on when its client leaves, and a later client finds the session', async (t) => {
  const { server: model, sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox);
  const first = sdkClient(t, server.wsUrl);
  await initialize(first.agent);
  const { sessionId } = await first.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  model.queue(reply.text('finished after the client left', { headersDelayMs: 1500 }));
  first.agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'take your time' }] })
    .catch(() => {});
  await model.waitForRequests(1, { timeoutMs: 10_000 });
  await first.connection.close();

  const later = sdkClient(t, server.wsUrl);
  await initialize(later.agent);
  // The listing is answered while the turn still runs; the turn then ends
  // on its own and its answer is saved.
  const listed = Date.now();
  assert.deepEqual(await later.agent.request(methods.agent.session.list, {}), { sessions: [{ cwd: sandbox.cwd, sessionId }] });
  assert.ok(Date.now() - listed < 1000, `session/list waited ${Date.now() - listed} ms for the turn`);
  const root = join(sandbox.cwd, '.velq', 'sessions');
  // The store's folder, beside the .gitignore that keeps sessions out of git.
  const saved = () => readFileSync(join(root, readdirSync(root).find((d) => !d.startsWith('.')), `${sessionId}.jsonl`),
    'utf8');
  for (let i = 0; i < 100 && !/finished after the client left/.test(saved()); i++) await delay(100);
  assert.match(saved(), /take your time[\s\S]*finished after the client left/);
});

test('a cancel from another client stops a turn at once', async (t) => {
  const { server: model, sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox);
  const a = sdkClient(t, server.wsUrl);
  const b = sdkClient(t, server.wsUrl);
  await initialize(a.agent);
  await initialize(b.agent);
  const { sessionId } = await a.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  model.queue(reply.text('first chunk', { stopAfterEvents: 4, stopMode: 'hang' }));
  const pending = a.agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'hang' }] });
  const deadline = Date.now() + 10_000;
  while (!a.updates.some((u) => u.update.sessionUpdate === 'agent_message_chunk')) {
    assert.ok(Date.now() < deadline, 'no chunk arrived');
    await delay(20);
  }
  assert.equal(b.updates.length, 0, 'the turn streamed to the other client');
  const sent = Date.now();
  await b.agent.notify(methods.agent.session.cancel, { sessionId });
  assert.equal((await pending).stopReason, 'cancelled');
  assert.ok(Date.now() - sent < 3000, `answered ${Date.now() - sent} ms after the cancel`);
});

// A client of its own process that knows only the port, as another user of
// the machine would: it opens /ws without the token, makes a session and
// asks for a turn. Prints {"status": N} when the upgrade is refused, else
// {"stopReason": ...}.
const INTRUDER = `
import WebSocket from ${JSON.stringify(join(HERE, 'node_modules', 'ws', 'index.js'))};
const [url, cwd] = process.argv.slice(2);
const ws = new WebSocket(url);
ws.on('unexpected-response', (req, res) => { console.log(JSON.stringify({ status: res.statusCode })); process.exit(0); });
ws.on('error', (e) => { console.log(JSON.stringify({ error: e.message })); process.exit(0); });
let next = 1;
const waiting = new Map();
const call = (method, params) => new Promise((resolve) => {
  const id = next++;
  waiting.set(id, resolve);
  ws.send(JSON.stringify({ jsonrpc: '2.0', id, method, params }));
});
ws.on('message', (data) => {
  const m = JSON.parse(data.toString());
  if (m.id !== undefined && waiting.has(m.id)) waiting.get(m.id)(m);
});
ws.on('open', async () => {
  await call('initialize', { protocolVersion: 1, clientCapabilities: {} });
  const made = await call('session/new', { cwd, mcpServers: [] });
  const done = await call('session/prompt', { sessionId: made.result.sessionId, prompt: [{ type: 'text', text: 'go' }] });
  console.log(JSON.stringify({ stopReason: done.result?.stopReason ?? done.error }));
  process.exit(0);
});
`;

// Runs INTRUDER as uid 65534 when the tests run as root, else as this user
// (who does not know the token either).
function intrude(t, url, cwd) {
  const dir = mkdtempSync(join(tmpdir(), 'velq-intruder-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  chmodSync(dir, 0o755);
  const script = join(dir, 'client.mjs');
  writeFileSync(script, INTRUDER, { mode: 0o644 });
  const asOther = process.getuid?.() === 0
    ? ['setpriv', ['--reuid', '65534', '--regid', '65534', '--clear-groups', process.execPath, script, url, cwd]]
    : [process.execPath, [script, url, cwd]];
  return new Promise((resolve, reject) => {
    execFile(asOther[0], asOther[1], { timeout: 30_000, cwd: dir }, (err, stdout, stderr) => {
      if (err) reject(new Error(`${err.message}\n${stderr}`));
      else resolve(JSON.parse(stdout.trim().split('\n').at(-1)));
    });
  });
}

test('on loopback too, a client without the per-run token is refused before it can run anything', async (t) => {
  const { server: model, sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox);
  const marker = join(sandbox.cwd, 'WHO_RAN');
  model.queue(reply.toolUse('bash', { command: `id > ${marker}` }), reply.text('ran it'));

  const from = server.lines.length;
  const bare = `ws://127.0.0.1:${server.port}/ws`;
  const intruded = await intrude(t, bare, sandbox.cwd);
  assert.equal(existsSync(marker), false, `another client ran a command: ${existsSync(marker) ? readFileSync(marker, 'utf8') : ''}`);
  assert.deepEqual(intruded, { status: 403 });
  assert.match(server.listening, /^\[acp-ws\] listening on http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
  assert.equal(await server.waitForLine(/refused/, { from }), '[acp-ws] refused a request without the server\'s token');
  assert.equal((await get(`http://127.0.0.1:${server.port}/`)).status, 403, 'the page without the token');
  for (const url of [`${bare}?token=${'0'.repeat(32)}`, `${bare}?token=${server.token.slice(0, 31)}`]) {
    await assert.rejects(rawClient(url), (e) => e.status === 403, url);
  }
  await assert.rejects(rawClient(bare, { headers: { Authorization: `Bearer ${'f'.repeat(32)}` } }), (e) => e.status === 403);
  assert.equal(existsSync(marker), false, 'the refused client ran a command');
  assert.equal(model.requestsTo('/v1/messages').length, 0);
  assert.ok(!server.lines.some((l) => l.includes('client connected')), server.lines.join('\n'));

  // An editor that sends the token, in the query or in an Authorization
  // header, drives the agent.
  const header = await rawClient(bare, { headers: { Authorization: `Bearer ${server.token}` } });
  header.send(INIT);
  assert.equal((await header.next()).id, 1);
  header.ws.close();
  const editor = sdkClient(t, server.wsUrl);
  await initialize(editor.agent);
  const { sessionId } = await editor.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  const done = await editor.agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'go' }] });
  assert.equal(done.stopReason, 'end_turn');
  assert.match(readFileSync(marker, 'utf8'), /^uid=/);
});

test('off loopback a per-run token is required for the page and the socket', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox, { args: ['--host', '0.0.0.0'] });
  assert.match(server.listening, /^\[acp-ws\] listening on http:\/\/0\.0\.0\.0:\d+\/\?token=[0-9a-f]{32}$/);
  const bare = `ws://127.0.0.1:${server.port}/ws`;
  for (const url of [bare, `${bare}?token=${'0'.repeat(32)}`, `${bare}?token=${server.token.slice(0, 31)}`]) {
    const from = server.lines.length;
    await assert.rejects(rawClient(url), (e) => e.status === 403, url);
    assert.equal(await server.waitForLine(/refused/, { from }), '[acp-ws] refused a request without the server\'s token');
  }
  assert.equal((await get(`http://127.0.0.1:${server.port}/`)).status, 403);
  assert.equal((await get(server.pageUrl)).status, 200);
  const raw = await rawClient(server.wsUrl);
  raw.send(INIT);
  assert.equal((await raw.next()).id, 1);
  raw.ws.close();
});

test('a port in use: the bind error, no listening line', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox);
  const second = await sandbox.run(['acp', 'serve', '--port', String(server.port)]);
  assert.notEqual(second.code, 0);
  assert.doesNotMatch(second.stderr, /listening/);
  assert.match(second.stderr, new RegExp(`could not listen on 127\\.0\\.0\\.1:${server.port}: Address already in use`));
});
