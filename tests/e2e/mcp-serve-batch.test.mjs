// JSON-RPC batches to `velq mcp serve`: one array of answers for a batch's
// requests, one Invalid Request for an empty batch, an error for each
// element that is no message, and nothing for notifications alone.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sandboxFor } from './lib/velq.mjs';

test('a batch to mcp serve gets a batch answer', async (t) => {
  const sandbox = await sandboxFor(t);
  const input = [
    [
      { jsonrpc: '2.0', id: 1, method: 'initialize', params: {} },
      { jsonrpc: '2.0', method: 'notifications/initialized' },
      { jsonrpc: '2.0', id: 'list', method: 'tools/list' },
      { jsonrpc: '2.0', id: 3, method: 'tools/call', params: { name: 'bash', arguments: { command: 'echo batched' } } },
    ],
    [],
    [1],
    [{ jsonrpc: '2.0', method: 'notifications/initialized' }],
    { jsonrpc: '2.0', id: 9, method: 'ping' },
  ].map((m) => JSON.stringify(m)).join('\n') + '\n';
  const result = await sandbox.run(['mcp', 'serve', '--permission-mode', 'danger-full-access'], { stdin: input });
  assert.equal(result.code, 0, result.stderr);
  const [batch, empty, nonObject, ping, ...rest] = result.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  assert.deepEqual(rest, []);

  assert.ok(Array.isArray(batch), JSON.stringify(batch));
  assert.deepEqual(batch.map((r) => r.id), [1, 'list', 3]);
  assert.equal(batch[0].result.serverInfo.name, 'velq');
  assert.ok(batch[1].result.tools.some((tool) => tool.name === 'bash'));
  assert.equal(batch[2].result.isError, false);
  assert.match(batch[2].result.content[0].text, /batched/);
  for (const r of batch) assert.equal(r.jsonrpc, '2.0');

  assert.equal(Array.isArray(empty), false);
  assert.deepEqual([empty.id, empty.error.code], [null, -32600]);
  assert.ok(Array.isArray(nonObject));
  assert.deepEqual(nonObject.map((r) => [r.id, r.error.code]), [[null, -32600]]);
  assert.deepEqual(ping, { jsonrpc: '2.0', id: 9, result: {} });
});
