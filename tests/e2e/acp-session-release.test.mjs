// `velq acp serve` keeps its descriptors bounded however many sessions its
// clients leave open: one log for the process, and sessions past the cap
// let go of their files and lock, yet stay listed, loadable and promptable.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdirSync, readlinkSync } from 'node:fs';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { rawClient, startServe } from './lib/acp-ws.mjs';
import { velqBinary } from './lib/velq.mjs';

const FD_LIMIT = 256;
const SESSIONS = 300;

/** The answer to request `id`, skipping the notifications before it. */
async function answer(client, id, ms = 60_000) {
  for (;;) {
    const message = await client.next(ms);
    if (message.id === id) return message;
  }
}

async function call(client, id, method, params) {
  client.send({ jsonrpc: '2.0', id, method, params });
  return answer(client, id);
}

function openFiles(pid) {
  return readdirSync(`/proc/${pid}/fd`).map((fd) => {
    try { return readlinkSync(`/proc/${pid}/fd/${fd}`); } catch { return '?'; }
  });
}

test(`${SESSIONS} clients that session/new and leave without session/close, under ulimit -n ${FD_LIMIT}`, async (t) => {
  const { server: model, sandbox } = await mockedSandbox(t);
  // The same server, started under a descriptor limit by its shell.
  const limited = {
    spawn: (args, options) => sandbox.spawn(
      ['-c', `ulimit -n ${FD_LIMIT} && exec "$0" "$@"`, velqBinary(), ...args],
      { ...options, binary: '/bin/sh', timeoutMs: 900_000 }),
  };
  const serve = await startServe(t, limited);
  const pid = serve.child.pid;

  const ids = [];
  for (let i = 0; i < SESSIONS; i++) {
    const client = await rawClient(serve.wsUrl);
    await call(client, 1, 'initialize', { protocolVersion: 1, clientCapabilities: {} });
    const made = await call(client, 2, 'session/new', { cwd: sandbox.cwd, mcpServers: [] });
    assert.ok(made.result?.sessionId, `session/new #${i + 1}: ${JSON.stringify(made)}\n${serve.lines.join('\n')}`);
    ids.push(made.result.sessionId);
    client.ws.close();
    await client.closed();
  }

  const files = openFiles(pid);
  const logs = files.filter((f) => f.endsWith('.log'));
  const locks = files.filter((f) => f.endsWith('.lock'));
  assert.ok(logs.length <= 1, `one log descriptor for the process, not ${logs.length}`);
  assert.ok(files.length < FD_LIMIT / 2, `${files.length} descriptors open after ${SESSIONS} sessions:\n${files.join('\n')}`);
  assert.ok(locks.length < SESSIONS / 4, `${locks.length} session locks held`);

  const client = await rawClient(serve.wsUrl);
  await call(client, 1, 'initialize', { protocolVersion: 1, clientCapabilities: {} });
  // Still working, and nothing was lost: every session is listed.
  const more = await call(client, 2, 'session/new', { cwd: sandbox.cwd, mcpServers: [] });
  assert.ok(more.result?.sessionId, JSON.stringify(more));
  const listed = await call(client, 3, 'session/list', {});
  const listedIds = new Set((listed.result?.sessions ?? []).map((s) => s.sessionId));
  for (const id of [...ids, more.result.sessionId]) assert.ok(listedIds.has(id), `${id} is not listed`);

  // The first session was let go long ago: a prompt brings it back.
  model.queue(reply.text('back again'));
  const prompted = await call(client, 4, 'session/prompt', {
    sessionId: ids[0], prompt: [{ type: 'text', text: 'are you there?' }] });
  assert.equal(prompted.result?.stopReason, 'end_turn', JSON.stringify(prompted));
  // And session/load of another released one answers.
  const loaded = await call(client, 5, 'session/load', { sessionId: ids[1], cwd: sandbox.cwd, mcpServers: [] });
  assert.equal(loaded.error, undefined, JSON.stringify(loaded));
  const closed = await call(client, 6, 'session/close', { sessionId: ids[2] });
  assert.equal(closed.error, undefined, JSON.stringify(closed));
  client.ws.close();
});
