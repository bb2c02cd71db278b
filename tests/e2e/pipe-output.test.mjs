// velq's output where it is not a terminal: a pipe, `cat -v`, `head`. What
// reaches standard output is the answer as text, nothing that steers a
// terminal, and the signals a pipeline sends end velq as a shell expects.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { velqBinary } from './lib/velq.mjs';

const ESC = '\x1b';

const MARKDOWN = [
  '# Title',
  '',
  'Some **bold** and `code`, then a list:',
  '',
  '- one',
  '- two',
  '',
  '```js',
  'const x = 1;',
  '```',
].join('\n');

test('text output on a pipe has no escape or carriage-return codes, whatever TERM and NO_COLOR say', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  for (const env of [{ TERM: 'xterm-256color' }, { NO_COLOR: '1', TERM: 'dumb' }]) {
    server.queue(reply.text(MARKDOWN));
    const run = await sandbox.run(['--permission-mode', 'read-only', 'prompt', 'x'], { env });
    assert.equal(run.code, 0, run.stderr);
    assert.ok(!run.stdout.includes(ESC), JSON.stringify(run.stdout));
    assert.ok(!run.stdout.includes('\r'), JSON.stringify(run.stdout));
    assert.match(run.stdout, /bold/);
    assert.match(run.stdout, /const x = 1;/);
    // The status line (model, tokens, cost) is no part of the answer, and
    // standard error is no terminal either.
    assert.doesNotMatch(run.stdout, /claude-opus-4-6|tokens|\$\d/);
    assert.doesNotMatch(run.stderr, /claude-opus-4-6.*tokens|\$\d+\.\d\d/);
  }
});

test('a permission box fits 80 columns when standard output is not a terminal', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const command = `printf '%s\\n' ${'word '.repeat(80)}`;
  server.queue(reply.toolUse('bash', { command }, { id: 'toolu_box' }), reply.text('done'));
  const run = await sandbox.run(['--permission-mode', 'read-only', 'prompt', 'x'], { env: { TERM: 'xterm-256color' } });
  assert.equal(run.code, 0, run.stderr);
  for (const line of run.stdout.split('\n')) {
    assert.ok([...line].length <= 80, `${[...line].length} columns: ${line}`);
  }
});

test('flags, quotes and dotted names in the model text survive rendering', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const text = 'pass --verbose, or -k name... It\'s "quick" -- really';
  server.queue(reply.text(text));
  const run = await sandbox.run(['--permission-mode', 'read-only', 'prompt', 'x']);
  assert.equal(run.code, 0, run.stderr);
  assert.ok(run.stdout.includes('pass --verbose, or -k name... It\'s "quick"'), run.stdout);
});

test('velq prompt x | head -1 ends quietly', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const lines = Array.from({ length: 4000 }, (_, i) => `line ${i} of a long answer`).join('\n\n');
  server.queue(reply.text(lines));
  const run = await sandbox.run(['-c',
    `"${velqBinary()}" --permission-mode read-only prompt x 2>"$1" | head -1 >/dev/null; ` +
    'echo "status=${PIPESTATUS[0]}"; cat "$1"', 'sh', `${sandbox.root}/stderr`], { binary: '/bin/bash' });
  const status = Number(/status=(\d+)/.exec(run.stdout)?.[1]);
  assert.ok(status === 141 || status === 0, run.stdout);
  assert.doesNotMatch(run.stdout, /Broken pipe|error/i);
});

test('SIGINT during a one-shot turn ends velq with status 130', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('never finished', { stopAfterEvents: 3, stopMode: 'hang' }));
  const { child, done } = sandbox.spawn(['--permission-mode', 'read-only', 'prompt', 'hello'],
    { timeoutMs: 30000, stdin: '' });
  await server.waitForRequests(1, { timeoutMs: 20000 });
  await new Promise((r) => setTimeout(r, 300));
  child.kill('SIGINT');
  const result = await done;
  assert.equal(result.timedOut, false);
  assert.equal(result.code, 130, result.stderr);
});

test('velq prompt with words does not wait for a pipe that stays open and idle', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('answered'));
  // The pipe is never closed: a script's own stdin, say.
  const { child, done } = sandbox.spawn(['--permission-mode', 'danger-full-access', 'prompt', 'hello'],
    { timeoutMs: 30000 });
  child.stdin.write('piped context\n');
  // Its start-up aside, velq waits a second and a half at most; one that
  // reads to the end of the pipe never sends.
  await server.waitForRequests(1, { timeoutMs: 15000 });
  const result = await done;
  assert.equal(result.code, 0, result.stderr);
  const [request] = server.requestsTo('/v1/messages');
  const sent = JSON.stringify(request.body.messages.at(-1).content);
  assert.match(sent, /hello/);
  assert.match(sent, /piped context/);
});
