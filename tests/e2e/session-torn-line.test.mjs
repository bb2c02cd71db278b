// A session file whose last line a crash cut short resumes with what was
// whole before it, and says in one line that the rest was left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { sdkConnect } from './lib/acp.mjs';
import { startTmux } from './lib/tmux.mjs';

async function onlySession(sandbox) {
  const root = join(sandbox.cwd, '.velq', 'sessions');
  const [partition] = (await readdir(root)).filter((d) => !d.startsWith('.'));
  const files = (await readdir(join(root, partition))).filter((f) => f.endsWith('.jsonl'));
  assert.equal(files.length, 1, files.join(', '));
  return join(root, partition, files[0]);
}

// An append that stopped half-way: no closing brace, no line feed.
const TORN = '{"type":"message","message":{"role":"user","blocks":[{"type":"text","text":"half';
const noteFor = (file) => `note: the last line of ${file} was cut short (${Buffer.byteLength(TORN)} bytes, a write `
  + 'that did not finish) and was left out; the session goes on from the record before it';

/** A saved session of one exchange, and its file with a torn line appended. */
async function tornSession(t) {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('first answer'));
  const first = await sandbox.run(['prompt', 'hello']);
  assert.equal(first.code, 0, first.stderr);
  const file = await onlySession(sandbox);
  await appendFile(file, TORN);
  return { sandbox, file, id: file.split('/').at(-1).replace(/\.jsonl$/, '') };
}

test('resume of a session with a torn last line says so once', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('first answer'));
  const first = await sandbox.run(['prompt', 'hello']);
  assert.equal(first.code, 0, first.stderr);
  const file = await onlySession(sandbox);

  const whole = await sandbox.run(['--resume', 'latest', '/cost']);
  assert.equal(whole.code, 0, whole.stderr);
  assert.doesNotMatch(whole.stderr, /cut short/, 'a whole file gets no note');

  await appendFile(file, TORN);
  const resumed = await sandbox.run(['--resume', 'latest', '/cost']);
  assert.equal(resumed.code, 0, resumed.stderr);
  const notes = resumed.stderr.split('\n').filter((l) => /cut short/.test(l));
  assert.deepEqual(notes, [noteFor(file)]);
  assert.match(resumed.stdout, /Cost/);
});

test('/resume and /session switch in the REPL say so in one line too', async (t) => {
  for (const command of ['/resume', '/session switch']) {
    // Each on a torn file of its own: a resumed session is saved whole.
    const { sandbox, file, id } = await tornSession(t);
    const line = `${command} ${id}`;
    const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
    await repl.waitForScreen(/Auto-save[\s\S]*❯/);
    repl.type(line);
    await repl.waitFor(() => repl.stderr().includes('cut short'), `the note after ${line}`);
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
    const notes = repl.stderr().split('\n').filter((l) => /cut short/.test(l));
    assert.deepEqual(notes, [noteFor(file)], line);
  }
});

test('an ACP session/load says so in one session/update and answers as before', async (t) => {
  const { sandbox, file, id } = await tornSession(t);
  const { child, done } = sandbox.spawn(['acp']);
  const { agent, connection, updates } = sdkConnect(child);
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const loaded = await agent.request(methods.agent.session.load, { sessionId: id, cwd: sandbox.cwd, mcpServers: [] });
  assert.deepEqual(loaded, {});
  const texts = updates.filter((u) => u.sessionId === id).map((u) => u.update)
    .filter((u) => u.sessionUpdate === 'agent_message_chunk').map((u) => u.content.text);
  // The replayed answer, then the note.
  assert.deepEqual(texts, ['first answer', noteFor(file)]);
  child.stdin.end();
  assert.equal((await done).code, 0);
});
