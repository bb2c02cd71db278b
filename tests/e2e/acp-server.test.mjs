// The ACP server's frame over the C++ test agent (the server over a scripted
// fake delegate): the initialize bytes, the error frame on one connection,
// the stdio lifecycle, and the official SDK client.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { openSync, closeSync } from 'node:fs';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { buildVersion, sandboxFor } from './lib/velq.mjs';
import { RawAcp, sdkConnect, startWithMortalParent, testAgentBinary } from './lib/acp.mjs';

const AGENT = testAgentBinary();

const INITIALIZE_RESULT =
  '{"_meta":{"velloq":{"imageCapability":{"autoHandlesOversized":true,"autoHandlesWrongModel":true,' +
  '"downsampleTargetBytes":524288,"maxBytes":5242880,"maxDimension":8000}}},' +
  '"agentCapabilities":{"loadSession":true,"mcpCapabilities":{"http":false,"sse":false},' +
  '"promptCapabilities":{"audio":false,"embeddedContext":true,"image":true},"sessionCapabilities":{"close":{}}},' +
  `"agentInfo":{"name":"velq","version":"${buildVersion()}"},"authMethods":[],"protocolVersion":1}`;

test('initialize is answered with keys in byte order and the one protocol version velq speaks', async (t) => {
  const sandbox = await sandboxFor(t);
  const agent = RawAcp.start(sandbox, { binary: AGENT });
  agent.send({ jsonrpc: '2.0', id: 0, method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } });
  assert.equal(await agent.nextLine(), `{"jsonrpc":"2.0","id":0,"result":${INITIALIZE_RESULT}}`);
  agent.send({ jsonrpc: '2.0', id: 'again', method: 'initialize', params: { protocolVersion: 7 } });
  const again = await agent.next();
  assert.equal(again.id, 'again');
  assert.equal(again.result.protocolVersion, 1);
  agent.end();
  const { code, stderr } = await agent.exit();
  assert.equal(code, 0);
  assert.equal(stderr, '', 'initialize calls no delegate operation');
});

test('the frame table on one connection', async (t) => {
  const sandbox = await sandboxFor(t);
  const agent = RawAcp.start(sandbox, {
    binary: AGENT,
    script: { set_model: { throw: 'boom "x"' } },
  });
  const error = (id, code, message, data) => ({
    jsonrpc: '2.0', id, error: data === undefined ? { code, message } : { code, message, data },
  });
  // Served before any initialize.
  const opened = await agent.call(1, 'session/new', { cwd: '/w', mcpServers: [] });
  const sid = opened.result.sessionId;
  assert.equal(typeof sid, 'string');

  const rows = [
    // [sent, the reply (null: none)]
    ['not json', error(null, -32700, 'Parse error', { line: 'not json' })],
    [{ jsonrpc: '2.0', id: 5, method: 'foo/bar' }, error(5, -32601, 'Method not found')],
    [{ jsonrpc: '2.0', method: 'foo/bar' }, null],
    [{ jsonrpc: '2.0', id: 6, method: 'session/cancel', params: { sessionId: sid } }, error(6, -32601, 'Method not found')],
    [{ jsonrpc: '2.0', method: 'session/new', params: { cwd: '/w', mcpServers: [] } }, null],
    [{ jsonrpc: '2.0', id: 7, method: 'Session/List', params: {} }, error(7, -32601, 'Method not found')],
    [{ jsonrpc: '2.0', id: 8, method: 'session/new', params: { mcpServers: [] } },
      error(8, -32602, 'Invalid params',
        { error: 'missing field `cwd`', json: { mcpServers: [] }, phase: 'deserialization' })],
    [{ jsonrpc: '2.0', id: 9, method: 'session/setPermissionMode', params: { sessionId: sid, permissionMode: 'Allow' } },
      error(9, -32602, 'Invalid params', 'unknown permission mode: Allow')],
    [{ jsonrpc: '2.0', id: 10, method: 'session/setPermissionMode', params: [sid, 'read-only'] },
      { jsonrpc: '2.0', id: 10, result: {} }],
    [{ jsonrpc: '2.0', id: 11, method: 'session/set_model', params: { sessionId: 'nope', modelId: 'm' } }, 'panic'],
    [{ jsonrpc: '2.0', id: 12, method: 'session/close', params: { sessionId: sid } }, { jsonrpc: '2.0', id: 12, result: {} }],
    [{ jsonrpc: '2.0', id: 13, method: 'session/list', params: {} },
      { jsonrpc: '2.0', id: 13, result: { sessions: [] } }],
    ['', null],
    [{ jsonrpc: '2.0', method: 'session/cancel', params: { sessionId: 'never' } }, null],
  ];
  for (const [sent, expected] of rows) {
    agent.send(sent);
    if (expected === null) {
      assert.ok(await agent.silentFor(150), `no reply to ${JSON.stringify(sent)}`);
      continue;
    }
    const reply = await agent.next();
    if (expected === 'panic') {
      assert.equal(reply.id, sent.id);
      assert.equal(reply.error.code, -32603);
      assert.match(reply.error.data, /^task \d+ panicked with message "boom \\"x\\""$/);
      continue;
    }
    assert.deepEqual(reply, expected, `reply to ${JSON.stringify(sent)}`);
  }
  agent.end();
  const { code, stderr } = await agent.exit();
  assert.equal(code, 0);
  assert.match(stderr, /\[acp\] ignored notification foo\/bar\n/);
  assert.match(stderr, /\[acp\] ignored notification session\/new\n/);
  // The bad label never reached the delegate; the positional one did.
  assert.doesNotMatch(stderr, /set_permission_mode \S+ Allow/);
  assert.match(stderr, new RegExp(`\\[fake-delegate\\] set_permission_mode ${sid} read-only\\n`));
});

test('standard input: closed at once, one request then its end, and /dev/null', async (t) => {
  const sandbox = await sandboxFor(t);

  const closed = RawAcp.start(sandbox, { binary: AGENT });
  closed.end();
  const first = await closed.exit();
  assert.equal(first.code, 0);
  assert.equal(first.stdout, '');

  const one = RawAcp.start(sandbox, { binary: AGENT, script: { new_session: { sleepMs: 300 } } });
  one.child.stdin.end('{"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}}');
  const second = await one.exit();
  assert.equal(second.code, 0);
  const lines = second.stdout.split('\n');
  assert.equal(lines.length, 2, 'exactly one line, ended by a line feed');
  assert.deepEqual(JSON.parse(lines[0]), { jsonrpc: '2.0', id: 1, result: { sessionId: 'sess-1' } });

  const devnull = openSync('/dev/null', 'r');
  t.after(() => closeSync(devnull));
  const child = spawn(AGENT, [], { stdio: [devnull, 'pipe', 'pipe'], env: sandbox.env() });
  let out = '';
  child.stdout.on('data', (c) => (out += c));
  const code = await new Promise((r) => child.on('close', r));
  assert.equal(code, 0);
  assert.equal(out, '');
});

test('the agent exits when its parent dies', async (t) => {
  const sandbox = await sandboxFor(t);
  const run = startWithMortalParent(sandbox, [AGENT]);
  if (!run) {
    t.skip('python3 is not installed');
    return;
  }
  // Answered: the agent is serving and has read its parent.
  assert.equal((await run.agent.call(0, 'initialize', { protocolVersion: 1 })).id, 0);
  run.killParent();
  const { status, elapsedMs, leftover, stderr } = await run.result();
  assert.equal(status, 0, stderr);
  assert.ok(elapsedMs <= 1500, `exited ${elapsedMs} ms after its parent`);
  assert.deepEqual(leftover, []);
  assert.equal(stderr, '[acp-stdio] Exiting: parent process changed (parent exited)\n');
});

test('the SDK client drives the session methods', async (t) => {
  const sandbox = await sandboxFor(t);
  const { child, done } = sandbox.spawn([], { binary: AGENT });
  const { agent, connection } = sdkConnect(child);
  t.after(() => connection.close());

  const init = await agent.request(methods.agent.initialize, {
    protocolVersion: PROTOCOL_VERSION,
    clientCapabilities: {},
  });
  assert.equal(init.protocolVersion, PROTOCOL_VERSION);
  assert.deepEqual(init.agentInfo, { name: 'velq', version: buildVersion() });
  assert.equal(init.agentCapabilities.promptCapabilities.image, true);
  assert.deepEqual(init.authMethods, []);

  const a = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  const b = await agent.request(methods.agent.session.new, {
    cwd: sandbox.cwd,
    mcpServers: [{ name: 'srv', command: '/bin/true', args: ['-x'], env: [{ name: 'K', value: 'V' }] }],
  });
  assert.notEqual(a.sessionId, b.sessionId);
  const listed = await agent.request(methods.agent.session.list, {});
  assert.deepEqual(
    listed.sessions.map((s) => s.sessionId).sort(),
    [a.sessionId, b.sessionId].sort(),
  );
  for (const s of listed.sessions) assert.deepEqual(Object.keys(s).sort(), ['cwd', 'sessionId']);
  assert.equal('nextCursor' in listed, false);

  for (const mode of ['read-only', 'workspace-write', 'danger-full-access', 'prompt', 'allow']) {
    assert.deepEqual(
      await agent.request('session/setPermissionMode', { sessionId: a.sessionId, permissionMode: mode }),
      {},
    );
  }
  await assert.rejects(
    agent.request('session/setPermissionMode', { sessionId: a.sessionId, permissionMode: 'plan' }),
    (e) => e.code === -32602 && e.data === 'unknown permission mode: plan',
  );

  await agent.notify(methods.agent.session.cancel, { sessionId: a.sessionId });
  assert.deepEqual(await agent.request(methods.agent.session.close, { sessionId: a.sessionId }), {});
  assert.deepEqual(await agent.request(methods.agent.session.close, { sessionId: a.sessionId }), {});
  const after = await agent.request(methods.agent.session.list, {});
  assert.deepEqual(after.sessions.map((s) => s.sessionId), [b.sessionId]);

  child.stdin.end();
  const result = await done;
  assert.equal(result.code, 0);
  assert.match(result.stderr, /\[fake-delegate\] new_session \S+ \[srv:\/bin\/true -x \{K=V;\} @/);
  assert.match(result.stderr, new RegExp(`\\[fake-delegate\\] set_permission_mode ${a.sessionId} allow\\n`));
});
