// A turn that fails part way: what it already wrote stays written.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

const SKIP = ['--dangerously-skip-permissions'];

function onlySessionFile(sandbox) {
  const root = join(sandbox.cwd, '.velq', 'sessions');
  const [fingerprint] = readdirSync(root).filter((d) => !d.startsWith('.'));
  const dir = join(root, fingerprint);
  const files = readdirSync(dir).filter((name) => name.endsWith('.jsonl'));
  assert.equal(files.length, 1, files.join('\n'));
  return join(dir, files[0]);
}

test('a turn that fails after a tool ran keeps every line it wrote, and a resume sees them', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });

  let before = null;
  server.queue(
    reply.toolUse('write_file', { path: 'x.txt', content: 'written\n' }, { id: 'toolu_w' }),
    () => {
      // The file as the failing request leaves velq.
      before = readFileSync(onlySessionFile(sandbox), 'utf8');
      return reply.error(400, { type: 'invalid_request_error', message: 'scripted refusal' });
    },
  );
  const failed = await sandbox.run(['prompt', 'write x', ...SKIP]);
  assert.notEqual(failed.code, 0, failed.stdout);
  assert.equal(readFileSync(join(sandbox.cwd, 'x.txt'), 'utf8'), 'written\n');

  const file = onlySessionFile(sandbox);
  const after = readFileSync(file, 'utf8');
  assert.ok(before && before.includes('write x') && before.includes('toolu_w'), before);
  assert.ok(after.startsWith(before), `lines were taken back:\n--- before\n${before}\n--- after\n${after}`);

  // The prompt and the record of the write are there for the next turn.
  server.queue(reply.text('resumed'));
  const resumed = await sandbox.run(['--resume', 'latest', ...SKIP], {
    stdin: 'and now?\n/exit\n', env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' },
  });
  assert.equal(resumed.code, 0, resumed.stderr);
  const requests = server.requestsTo('/v1/messages');
  const text = JSON.stringify(requests.at(-1).body.messages);
  assert.match(text, /write x/);
  assert.match(text, /toolu_w/);
  assert.match(text, /and now\?/);
  assert.ok(existsSync(file));
});

test('a log file that cannot be opened is reported once and the turn goes on', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await sandbox.writeFile('a.txt', 'alpha\n');
  // A folder where the log should be, and a log path below a file.
  for (const logPath of [sandbox.cwd, join(sandbox.cwd, 'a.txt', 'velq.log')]) {
    server.queue(reply.toolUse('read_file', { path: 'a.txt' }, { id: 'toolu_r' }), reply.text('all read'));
    const run = await sandbox.run(['prompt', 'read a', ...SKIP], { env: { VELQ_LOG_PATH: logPath } });
    assert.equal(run.code, 0, run.stderr);
    assert.match(run.stdout, /all read/);
    const reports = run.stderr.split('\n').filter((line) => /log/i.test(line));
    assert.equal(reports.length, 1, run.stderr);
  }
});
