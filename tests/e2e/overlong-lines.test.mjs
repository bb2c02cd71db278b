// A message line over the 64 MiB limit, to `velq acp` and to `velq mcp
// serve`: a request whose start names its id is answered under that id and
// the connection goes on; one whose id cannot be read from its start closes
// the connection with a message on stderr and exit status 1, since the peer
// may be waiting on an answer nobody could address.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { RawAcp } from './lib/acp.mjs';
import { sandboxFor } from './lib/velq.mjs';

const MiB = 1 << 20;

// Writes head, `megabytes` MiB of "a", then tail and a line feed, as the
// pipe takes them.
async function sendLong(child, head, megabytes, tail) {
  const write = (chunk) =>
    new Promise((done) => {
      if (child.stdin.write(chunk)) done();
      else child.stdin.once('drain', done);
    });
  await write(head);
  const block = Buffer.alloc(MiB, 'a');
  for (let i = 0; i < megabytes; i += 1) await write(block);
  await write(`${tail}\n`);
}

// The answer to request `id`, past any notifications before it.
async function answer(agent, id, timeoutMs = 60_000) {
  for (;;) {
    const message = await agent.next(timeoutMs);
    assert.ok(message, `the output ended before the answer to ${JSON.stringify(id)}`);
    if (message.id === id) return message;
  }
}

test('acp: a 200 MB request is answered under its id, one without a readable id closes', async (t) => {
  const sandbox = await sandboxFor(t);
  const agent = RawAcp.start(sandbox, { args: ['acp'], timeoutMs: 180_000 });
  agent.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } });
  assert.equal((await answer(agent, 1)).result.protocolVersion, 1);

  const head = JSON.stringify({ jsonrpc: '2.0', id: 'huge-7', method: 'session/new' }).slice(0, -1);
  await sendLong(agent.child, `${head},"params":{"cwd":${JSON.stringify(sandbox.cwd)},"pad":"`, 200, '"}}');
  const refused = await agent.next(120_000);
  assert.equal(refused?.id, 'huge-7', JSON.stringify(refused).slice(0, 300));
  assert.equal(refused.error?.code, -32700);
  assert.ok(!('result' in refused));

  // The connection goes on.
  agent.send({ jsonrpc: '2.0', id: 2, method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } });
  const again = await answer(agent, 2);
  assert.equal(again.result?.protocolVersion, 1, JSON.stringify(again));

  // The id after the payload: the start names none.
  await sendLong(agent.child, '{"jsonrpc":"2.0","method":"session/new","params":{"pad":"', 70, '"},"id":3}');
  agent.send({ jsonrpc: '2.0', id: 4, method: 'initialize', params: { protocolVersion: 1 } });
  for (let line; (line = await agent.nextLine(60_000)) !== null; ) {
    const message = JSON.parse(line);
    assert.ok(message.id !== 3 && message.id !== 4, `answered after the connection closed: ${line.slice(0, 200)}`);
  }
  const exited = await agent.exit();
  assert.equal(exited.timedOut, false);
  assert.equal(exited.code, 1, exited.stderr);
  assert.match(exited.stderr, /closed the connection: a message line over the size limit does not name its id/);
});

test('mcp serve: an over-long request is answered under its id, one without a readable id closes', async (t) => {
  const sandbox = await sandboxFor(t);
  const { child, done } = sandbox.spawn(['mcp', 'serve'], { timeoutMs: 180_000 });
  const agent = new RawAcp(child, done);
  agent.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: {} });
  assert.equal((await answer(agent, 1)).result.serverInfo.name, 'velq');

  await sendLong(child, '{"jsonrpc":"2.0","id":"call-9","method":"tools/call","params":{"name":"bash","arguments":{"command":"', 70, '"}}}');
  const refused = await agent.next(120_000);
  assert.equal(refused?.id, 'call-9', JSON.stringify(refused));
  assert.equal(refused.error.code, -32600);
  assert.match(refused.error.message, /exceeds 67108864 bytes/);

  agent.send({ jsonrpc: '2.0', id: 2, method: 'ping' });
  assert.deepEqual(await answer(agent, 2), { jsonrpc: '2.0', id: 2, result: {} });

  await sendLong(child, '{"jsonrpc":"2.0","method":"tools/call","params":{"name":"', 70, '"},"id":3}');
  agent.send({ jsonrpc: '2.0', id: 4, method: 'ping' });
  for (let line; (line = await agent.nextLine(60_000)) !== null; ) {
    assert.fail(`answered after the connection closed: ${line.slice(0, 200)}`);
  }
  const exited = await done;
  assert.equal(exited.timedOut, false);
  assert.equal(exited.code, 1, exited.stderr);
  assert.match(exited.stderr, /closed the connection: a message line over the size limit does not name its id/);
});
