// An MCP server that does not start is named, with its reason, on standard
// error and in the log; the turn goes on without it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';

test('a server whose command does not exist is reported with the reason', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const log = join(sandbox.root, 'velq.log');
  // The user's own settings: trusted, so the server is started.
  await writeFile(join(sandbox.configHome, 'settings.json'),
    JSON.stringify({ mcpServers: { ghost: { command: '/nonexistent/ghost-mcp-server' } } }));
  server.queue(reply.text('answered without it'));
  const started = Date.now();
  const result = await sandbox.run(['prompt', 'hi'], { env: { VELQ_LOG_PATH: log }, timeoutMs: 60_000 });
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /answered without it/);
  const line = result.stderr.split('\n').find((l) => l.includes('ghost'));
  assert.ok(line, `no line names the server:\n${result.stderr}`);
  assert.match(line, /^\[mcp\] server `ghost` failed to start \([a-z_]+\): .*(No such file|not found|ENOENT)/i, line);
  assert.ok(Date.now() - started < 30_000, 'a server that cannot be spawned is not waited for');

  const events = (await readFile(log, 'utf8')).trim().split('\n').map((l) => JSON.parse(l));
  const failed = events.find((e) => JSON.stringify(e).includes('mcp_server_failed'));
  assert.ok(failed, 'no mcp_server_failed event in the log');
  assert.match(JSON.stringify(failed), /ghost/);
  assert.match(JSON.stringify(failed), /No such file|not found|ENOENT/i);
});
