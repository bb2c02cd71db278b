// `velq acp` with the official SDK client: the session methods of the
// command line's agent (no prompt is needed; the mock model server is
// configured but never asked).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, existsSync, writeFileSync, mkdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { sdkConnect } from './lib/acp.mjs';
import { buildVersion } from './lib/velq.mjs';

/** `velq acp` in the sandbox with the SDK client on its pipes. */
function startAcp(t, sandbox, { env = {} } = {}) {
  const { child, done } = sandbox.spawn(['acp'], { env });
  const { agent, connection, updates } = sdkConnect(child);
  t.after(() => connection.close());
  return {
    agent,
    updates,
    pid: child.pid,
    async finish() {
      child.stdin.end();
      return done;
    },
  };
}

async function initialize(agent) {
  return agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
}

/** Every session file below the workspace's session store (not the writer locks beside them). */
function sessionFiles(cwd) {
  const root = join(cwd, '.velq', 'sessions');
  if (!existsSync(root)) return [];
  const files = [];
  for (const dir of readdirSync(root).filter((d) => !d.startsWith('.'))) {
    for (const name of readdirSync(join(root, dir))) {
      if (!name.endsWith('.lock')) files.push(join(root, dir, name));
    }
  }
  return files;
}

const rejectsWith = (promise, code, data) =>
  assert.rejects(promise, (e) => {
    assert.equal(e.code, code);
    assert.equal(e.data, data);
    return true;
  });

test('velq acp serves the session methods to the SDK client', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const acp = startAcp(t, sandbox);
  const { agent } = acp;

  const init = await initialize(agent);
  assert.equal(init.protocolVersion, PROTOCOL_VERSION);
  assert.deepEqual(init.agentInfo, { name: 'velq', version: buildVersion() });
  assert.deepEqual(init.authMethods, []);
  assert.equal(init.agentCapabilities.promptCapabilities.image, true);
  assert.deepEqual(init.agentCapabilities.sessionCapabilities, { close: {} });
  assert.equal(init._meta.velloq.imageCapability.maxBytes, 5242880);

  const opened = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  assert.equal(typeof opened.sessionId, 'string');
  const files = sessionFiles(sandbox.cwd);
  assert.deepEqual(files.map((f) => f.split('/').pop()), [`${opened.sessionId}.jsonl`],
    'the session file exists as soon as session/new is answered');

  const listed = await agent.request(methods.agent.session.list, {});
  assert.deepEqual(listed, { sessions: [{ cwd: sandbox.cwd, sessionId: opened.sessionId }] });

  await rejectsWith(agent.request('session/set_model', { sessionId: 'nope', modelId: 'claude-opus-4-6' }),
    -32602, 'unknown sessionId: nope');
  assert.deepEqual(
    await agent.request('session/set_model', { sessionId: opened.sessionId, modelId: 'claude-opus-4-6' }),
    {},
  );

  for (const mode of ['read-only', 'workspace-write', 'danger-full-access', 'prompt', 'allow']) {
    assert.deepEqual(
      await agent.request('session/setPermissionMode', { sessionId: opened.sessionId, permissionMode: mode }),
      {}, mode,
    );
  }
  await rejectsWith(agent.request('session/setPermissionMode', { sessionId: 'nope', permissionMode: 'allow' }),
    -32602, 'unknown sessionId: nope');

  assert.deepEqual(await agent.request(methods.agent.session.close, { sessionId: opened.sessionId }), {});
  assert.deepEqual(await agent.request(methods.agent.session.close, { sessionId: opened.sessionId }), {});
  assert.deepEqual(await agent.request(methods.agent.session.list, {}), { sessions: [] });

  const result = await acp.finish();
  assert.equal(result.code, 0, result.stderr);
  assert.equal(acp.updates.length, 0);
});

test('session/new refuses a file and a missing directory, and skips remote MCP servers', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const file = await sandbox.writeFile('plain.txt', 'x');
  const acp = startAcp(t, sandbox);
  const { agent } = acp;
  await initialize(agent);

  await rejectsWith(agent.request(methods.agent.session.new, { cwd: file, mcpServers: [] }),
    -32602, 'params.cwd must be a directory');
  await rejectsWith(agent.request(methods.agent.session.new, { cwd: join(sandbox.cwd, 'missing'), mcpServers: [] }),
    -32602, 'params.cwd is not accessible: No such file or directory');

  const opened = await agent.request(methods.agent.session.new, {
    cwd: sandbox.cwd,
    mcpServers: [{ type: 'http', name: 'remote', url: 'http://127.0.0.1:9/mcp', headers: [] }],
  });
  assert.equal(typeof opened.sessionId, 'string');
  const result = await acp.finish();
  assert.equal(result.code, 0);
  const skipped = result.stderr.split('\n').filter((l) => l.includes('http/sse transport skipped'));
  assert.deepEqual(skipped, ['[acp] session mcp_servers: http/sse transport skipped (velq loads stdio MCP only)']);
});

test('session/load "latest" in a fresh process reopens the saved session', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const first = startAcp(t, sandbox);
  await initialize(first.agent);
  const opened = await first.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  // "latest" passes over a session without messages: this one gets one.
  server.queue(reply.text('noted'));
  await first.agent.request(methods.agent.session.prompt,
    { sessionId: opened.sessionId, prompt: [{ type: 'text', text: 'remember me' }] });
  assert.equal((await first.finish()).code, 0);

  const second = startAcp(t, sandbox);
  await initialize(second.agent);
  assert.deepEqual(
    await second.agent.request(methods.agent.session.load, { sessionId: 'latest', cwd: sandbox.cwd, mcpServers: [] }),
    {},
  );
  assert.deepEqual(await second.agent.request(methods.agent.session.list, {}),
    { sessions: [{ cwd: sandbox.cwd, sessionId: opened.sessionId }] });

  // Over ACP a reference is an id or an alias, never a path.
  const path = sessionFiles(sandbox.cwd)[0];
  await rejectsWith(second.agent.request(methods.agent.session.load, { sessionId: path, cwd: sandbox.cwd, mcpServers: [] }),
    -32602, `invalid sessionId: ${path}`);
  const result = await second.finish();
  assert.equal(result.code, 0, result.stderr);
  // The load replayed the conversation it reopened.
  const answers = second.updates.map((u) => u.update).filter((u) => u.sessionUpdate === 'agent_message_chunk');
  assert.deepEqual(answers.map((u) => u.content.text), ['noted']);
});

test('a session made by session/new is held by its process: a second velq can neither load nor resume it', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const first = startAcp(t, sandbox);
  await initialize(first.agent);
  const { sessionId } = await first.agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  const [file] = sessionFiles(sandbox.cwd);
  const before = readFileSync(file);
  assert.equal(readFileSync(`${file}.lock`, 'utf8'), `${first.pid}\n`, 'session/new took the writer lock');
  const inUse = new RegExp(`session ${sessionId} is in use by another velq process \\(pid \\d+\\)`);

  const second = startAcp(t, sandbox);
  await initialize(second.agent);
  await assert.rejects(
    second.agent.request(methods.agent.session.load, { sessionId, cwd: sandbox.cwd, mcpServers: [] }),
    (e) => {
      assert.match(JSON.stringify(e.data), inUse);
      return true;
    },
  );
  assert.deepEqual(await second.agent.request(methods.agent.session.list, {}), { sessions: [] });
  const resumed = await sandbox.run(['--output-format', 'json', '--resume', sessionId]);
  assert.notEqual(resumed.code, 0, resumed.stdout);
  assert.equal(JSON.parse(resumed.stderr.trim()).kind, 'session_in_use');
  assert.deepEqual(readFileSync(file), before, 'a refused velq touched the session file');
  assert.equal((await second.finish()).code, 0);

  // Released when its holder exits: the session loads elsewhere (once it
  // holds a message: one without any is removed when its server exits).
  server.queue(reply.text('noted'));
  await first.agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text: 'keep me' }] });
  assert.equal((await first.finish()).code, 0);
  const third = startAcp(t, sandbox);
  await initialize(third.agent);
  assert.deepEqual(
    await third.agent.request(methods.agent.session.load, { sessionId, cwd: sandbox.cwd, mcpServers: [] }), {});
  assert.equal((await third.finish()).code, 0);
});
