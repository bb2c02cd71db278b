// velq as a streamable-HTTP MCP client against the conformance package's
// sse-retry scenario: the server closes a tools/call event stream before the
// reply; velq waits the retry time the server gave, resumes with a GET
// carrying Last-Event-ID, and the reply that arrives there reaches the model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { chmod, readdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { REPO_ROOT, sandboxFor, velqBinary } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';

const CONFORMANCE = join(REPO_ROOT, 'tests', 'e2e', 'node_modules', '@modelcontextprotocol', 'conformance', 'dist',
  'index.js');

test('conformance: sse-retry, a closed tool-call stream is resumed with Last-Event-ID', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  server.queue(reply.toolUse('mcp__retry__test_reconnection', {}, { id: 'toolu_r' }), reply.text('done'));
  // The suite runs the client with the server's URL as its last argument.
  const client = join(sandbox.root, 'client.sh');
  await writeFile(client, [
    '#!/bin/sh',
    'url=$(printf %s "$1" | sed "s#//localhost#//127.0.0.1#")',
    `printf '{"mcpServers":{"retry":{"type":"http","url":"%s"}}}' "$url" > '${join(sandbox.configHome, 'settings.json')}'`,
    `exec '${velqBinary()}' --permission-mode danger-full-access --output-format json prompt go </dev/null 2>'${join(sandbox.root, 'client.err')}'`,
    '',
  ].join('\n'));
  await chmod(client, 0o755);

  const output = join(sandbox.root, 'results');
  const env = { ...sandbox.env(), NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };
  const run = await new Promise((resolve) => {
    execFile(process.execPath, [CONFORMANCE, 'client', '--command', client, '--scenario', 'sse-retry', '-o', output],
      { cwd: sandbox.cwd, env, timeout: 90_000 }, (error, stdout, stderr) => resolve({ error, report: stdout + stderr }));
  });
  const clientErr = await readFile(join(sandbox.root, 'client.err'), 'utf8').catch(() => '');
  assert.equal(run.error, null, `${run.report}\nvelq's stderr:\n${clientErr}`);
  assert.doesNotMatch(run.report, /FAILURE|[1-9]\d* failed/, run.report);
  const [dir] = (await readdir(output)).filter((name) => name.startsWith('sse-retry'));
  const checks = JSON.parse(await readFile(join(output, dir, 'checks.json'), 'utf8'));
  const verdict = (id) => checks.find((c) => c.id === id)?.status;
  assert.equal(verdict('client-sse-graceful-reconnect'), 'SUCCESS', run.report);
  assert.equal(verdict('client-sse-last-event-id'), 'SUCCESS', run.report);
  // Late under a loaded machine is a warning; early or ignoring retry fails.
  assert.ok(['SUCCESS', 'WARNING'].includes(verdict('client-sse-retry-timing')), run.report);

  const requests = server.requestsTo('/v1/messages');
  const block = requests.at(-1).body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.notEqual(block.is_error, true, toolResultText(block));
  assert.equal(toolResultText(block), 'Reconnection test completed successfully');
});
