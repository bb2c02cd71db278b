// `velq mcp show NAME` lists the server's tools under the names a session
// offers them (the pinned server-everything over stdio), in text and JSON;
// a server that does not start says why instead.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { EVERYTHING } from './lib/mcp-peers.mjs';

test('mcp show lists the tools with their qualified names', async (t) => {
  const sandbox = await sandboxFor(t);
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({
    mcpServers: {
      everything: { command: process.execPath, args: [EVERYTHING, 'stdio'] },
      broken: { command: '/nonexistent/mcp-server' },
    },
  }));
  const text = await sandbox.run(['mcp', 'show', 'everything'], { timeoutMs: 60000 });
  assert.equal(text.code, 0, text.stderr);
  assert.match(text.stdout, /\n {2}Tools {13}mcp__everything__\S+\n/);
  const listed = text.stdout.split('\n').filter((l) => / {2}(Tools)? +mcp__everything__/.test(l));
  assert.ok(listed.some((l) => l.endsWith(' mcp__everything__echo')), text.stdout);

  const json = await sandbox.run(['--output-format', 'json', 'mcp', 'show', 'everything'], { timeoutMs: 60000 });
  assert.equal(json.code, 0, json.stderr);
  const report = JSON.parse(json.stdout);
  assert.ok(report.tools.includes('mcp__everything__echo'), json.stdout);
  assert.equal(report.tools.length, listed.length);
  assert.equal(report.tools_error, null);

  const broken = JSON.parse((await sandbox.run(['--output-format', 'json', 'mcp', 'show', 'broken'])).stdout);
  assert.deepEqual(broken.tools, []);
  assert.equal(typeof broken.tools_error, 'string');
  assert.match((await sandbox.run(['mcp', 'show', 'broken'])).stdout, /\n {2}Tools {13}unavailable: .+/);
});
