// ACP sessions that never got a prompt leave no file behind: one closed by
// session/close loses its file then, the rest when the server exits; a
// session that got a message keeps its file.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { RawAcp } from './lib/acp.mjs';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';

async function sessionFiles(sandbox) {
  const root = join(sandbox.cwd, '.velq', 'sessions');
  const out = [];
  for (const part of (await readdir(root).catch(() => [])).filter((d) => !d.startsWith('.'))) {
    for (const f of await readdir(join(root, part))) if (f.endsWith('.jsonl')) out.push(f.replace(/\.jsonl$/, ''));
  }
  return out.sort();
}

// The answer to request `id`, past the notifications before it.
async function answer(agent, id) {
  for (;;) {
    const message = await agent.next(30_000);
    assert.ok(message, `the agent ended before answering ${id}`);
    if (message.id === id) return message;
  }
}

async function call(agent, id, method, params) {
  agent.send({ jsonrpc: '2.0', id, method, params });
  return answer(agent, id);
}

test('sessions without a message are removed at session/close and at server exit', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const agent = RawAcp.start(sandbox, { args: ['acp', '--permission-mode', 'read-only'], timeoutMs: 90_000 });
  await call(agent, 1, 'initialize', { protocolVersion: 1, clientCapabilities: {} });
  const ids = [];
  for (let i = 0; i < 3; i += 1) {
    const opened = await call(agent, 10 + i, 'session/new', { cwd: sandbox.cwd, mcpServers: [] });
    assert.ok(opened.result?.sessionId, JSON.stringify(opened));
    ids.push(opened.result.sessionId);
  }
  server.queue(reply.text('kept'));
  const prompted = await call(agent, 20, 'session/prompt', { sessionId: ids[0], prompt: [{ type: 'text', text: 'hi' }] });
  assert.equal(prompted.result?.stopReason, 'end_turn', JSON.stringify(prompted));

  const closed = await call(agent, 30, 'session/close', { sessionId: ids[1] });
  assert.deepEqual(closed.result, {}, JSON.stringify(closed));
  assert.ok(!(await sessionFiles(sandbox)).includes(ids[1]), 'the closed session without a message left its file');

  agent.end();
  const exited = await agent.exit();
  assert.equal(exited.timedOut, false);
  assert.deepEqual(await sessionFiles(sandbox), [ids[0]], `only the prompted session stays:\n${exited.stderr}`);
});
