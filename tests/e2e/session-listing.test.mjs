// The session listings (`velq --resume` without a session, `/session list`)
// and `--resume latest` read each session file's head and count its message
// lines; they never load the messages, so their cost does not grow with the
// sessions. A session whose later lines are damaged is therefore listed by
// its head, every message line counted, and resuming it is what reports the
// damage.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFile, readdir, utimes } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';

async function sessionFiles(sandbox) {
  const root = join(sandbox.cwd, '.velq', 'sessions');
  // The store's folder, beside the .gitignore that keeps sessions out of git.
  const partition = (await readdir(root)).find((d) => !d.startsWith('.'));
  const names = (await readdir(join(root, partition))).filter((f) => f.endsWith('.jsonl'));
  return names.map((name) => ({ file: join(root, partition, name), id: name.replace(/\.jsonl$/, '') }));
}

test('listings count message lines without loading them; resuming a damaged session reports it', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('first answer'));
  assert.equal((await sandbox.run(['prompt', 'the older one'])).code, 0);
  const [older] = await sessionFiles(sandbox);
  const hourAgo = new Date(Date.now() - 3600e3);
  await utimes(older.file, hourAgo, hourAgo);

  server.queue(reply.text('second answer'));
  assert.equal((await sandbox.run(['prompt', 'the damaged one'])).code, 0);
  const damaged = (await sessionFiles(sandbox)).find((s) => s.id !== older.id);
  // Three message lines as velq writes them, but with no message inside.
  await appendFile(damaged.file, '{"message":{"role":"user","blocks":[{"type":"te,"type":"message"}\n'.repeat(3));

  const json = await sandbox.run(['--output-format', 'json', '--resume']);
  assert.equal(json.code, 0, json.stderr);
  assert.deepEqual(JSON.parse(json.stdout).sessions.map((s) => [s.id, s.messages]),
    [[damaged.id, 5], [older.id, 2]]);
  const text = await sandbox.run(['--resume']);
  assert.match(text.stdout, new RegExp(`\\n  ${damaged.id}  5 msgs  .*\\(latest\\)\\n  ${older.id}  2 msgs  `));

  const listed = await sandbox.run(['--resume', older.id, '/session', 'list']);
  assert.equal(listed.code, 0, listed.stderr);
  assert.match(listed.stdout, new RegExp(`${damaged.id} .* msgs=5 `));
  assert.match(listed.stdout, new RegExp(`${older.id} .* msgs=2 `));

  const latest = await sandbox.run(['--resume', 'latest', '/status']);
  assert.notEqual(latest.code, 0, latest.stdout);
  assert.match(latest.stderr, /invalid JSONL record at line 4/);
});
