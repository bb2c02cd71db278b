// One live velq writes a session at a time: a second one asked to resume or
// write it refuses, naming the holder's pid; the lock goes with the holder,
// at exit or crash.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';

const ENV = { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } };

function sessionsDir(sandbox) {
  const root = join(sandbox.cwd, '.velq', 'sessions');
  return join(root, readdirSync(root).find((d) => !d.startsWith('.')));
}

// A saved session with one exchange: { id, file }.
async function savedSession(server, sandbox) {
  server.queue(reply.text('first answer'));
  const first = await sandbox.run(['--output-format', 'json', 'prompt', 'hello']);
  assert.equal(first.code, 0, first.stderr);
  const dir = sessionsDir(sandbox);
  const [name] = readdirSync(dir).filter((n) => n.endsWith('.jsonl'));
  return { id: name.slice(0, -'.jsonl'.length), file: join(dir, name) };
}

// A piped REPL resuming `id`, once it holds the session's lock.
async function holder(sandbox, id) {
  const held = sandbox.spawn(['--resume', id], ENV);
  const lock = `${sandbox.sessionFile}.lock`;
  for (let i = 0; i < 300; i++) {
    if (existsSync(lock) && readFileSync(lock, 'utf8') === `${held.child.pid}\n`) return held;
    await delay(50);
  }
  throw new Error(`velq ${held.child.pid} never took ${lock}`);
}

test('a session a live velq holds is refused to a second velq, which names the pid; nothing is lost', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const { id, file } = await savedSession(server, sandbox);
  sandbox.sessionFile = file;
  const a = await holder(sandbox, id);
  const before = readFileSync(file);

  const refusals = [
    { name: 'a REPL resume', args: ['--resume', id], stdin: 'lost prompt?\n/exit\n' },
    { name: 'a resumed command that writes', args: ['--resume', id, '/compact'] },
    { name: 'a JSON resume', args: ['--output-format', 'json', '--resume', id], json: true },
  ];
  for (const r of refusals) {
    const b = await sandbox.run(r.args, { ...ENV, stdin: r.stdin });
    assert.notEqual(b.code, 0, `${r.name}: ${b.stdout}`);
    if (r.json) {
      const error = JSON.parse(b.stderr.trim());
      assert.equal(error.kind, 'session_in_use', r.name);
      assert.match(error.error, new RegExp(`session ${id} is in use by another velq process \\(pid ${a.child.pid}\\)`));
      assert.match(error.hint, new RegExp(`Exit that velq \\(pid ${a.child.pid}\\)`));
    } else {
      assert.match(b.stderr, new RegExp(`session ${id} is in use by another velq process \\(pid ${a.child.pid}\\)`), r.name);
    }
    assert.deepEqual(readFileSync(file), before, `${r.name} touched the session file`);
  }
  assert.equal(server.requestsTo('/v1/messages').length, 1, 'a refused velq asked the model');

  // The holder goes on and its turn is written.
  server.queue(reply.text('second answer'));
  a.child.stdin.end('next question\n/exit\n');
  const ended = await a.done;
  assert.equal(ended.code, 0, ended.stderr);
  assert.equal(existsSync(`${file}.lock`), false, 'the lock file outlived its holder');

  // Released at exit: the session opens again, with all four messages.
  const restored = await sandbox.run(['--output-format', 'json', '--resume', id]);
  assert.equal(restored.code, 0, restored.stderr);
  assert.equal(JSON.parse(restored.stdout).message_count, 4);
  const text = readFileSync(file, 'utf8');
  assert.match(text, /first answer[\s\S]*next question[\s\S]*second answer/);
  assert.doesNotMatch(text, /lost prompt/);
});

test('a holder that crashes leaves nothing that blocks the next resume', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const { id, file } = await savedSession(server, sandbox);
  sandbox.sessionFile = file;
  const a = await holder(sandbox, id);
  process.kill(-a.child.pid, 'SIGKILL');
  await a.done;
  assert.ok(existsSync(`${file}.lock`), 'a killed velq cannot remove its lock file');

  server.queue(reply.text('after the crash'));
  const b = await sandbox.run(['--output-format', 'json', '--resume', id, '/compact']);
  assert.equal(b.code, 0, b.stderr);
  const resumed = await sandbox.run(['--resume', id], { ...ENV, stdin: 'still there?\n/exit\n' });
  assert.equal(resumed.code, 0, resumed.stderr);
  assert.match(readFileSync(file, 'utf8'), /still there\?[\s\S]*after the crash/);
});
