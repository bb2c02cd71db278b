// A session file whose last line a crash cut short resumes with what was
// whole before it, and says in one line that the rest was left out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { appendFile, readdir } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';

async function onlySession(sandbox) {
  const root = join(sandbox.cwd, '.velq', 'sessions');
  const [partition] = await readdir(root);
  const files = (await readdir(join(root, partition))).filter((f) => f.endsWith('.jsonl'));
  assert.equal(files.length, 1, files.join(', '));
  return join(root, partition, files[0]);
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

  // An append that stopped half-way: no closing brace, no line feed.
  const torn = '{"type":"message","message":{"role":"user","blocks":[{"type":"text","text":"half';
  await appendFile(file, torn);
  const resumed = await sandbox.run(['--resume', 'latest', '/cost']);
  assert.equal(resumed.code, 0, resumed.stderr);
  const notes = resumed.stderr.split('\n').filter((l) => /cut short/.test(l));
  assert.deepEqual(notes, [`note: the last line of ${file} was cut short (${Buffer.byteLength(torn)} bytes, a write `
    + 'that did not finish) and was left out; the session goes on from the record before it']);
  assert.match(resumed.stdout, /Cost/);
});
