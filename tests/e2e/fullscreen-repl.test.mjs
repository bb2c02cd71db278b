// The full-screen REPL end to end: it needs a terminal, so velq runs in a
// detached tmux session against the scripted model server. Every wait polls
// the screen (or the server) against a deadline.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { velqBinary } from './lib/velq.mjs';
import { mockedSandbox as setup, reply } from './lib/mock-model-server.mjs';

const FOOTER = /⏵⏵ \S+ · \/help · \/exit to quit/;

async function startFullscreen(t, sandbox, mode) {
  const socket = `velq-fs-${process.pid}-${Math.random().toString(36).slice(2)}`;
  const statusFile = join(sandbox.root, 'repl-status');
  const env = sandbox.env({ VELLOQ_INTERRUPT_QUEUE_MODE: mode, TERM: 'xterm-256color' });
  const tmux = (...args) => execFileSync('tmux', ['-L', socket, ...args],
    { encoding: 'utf8', env, stdio: ['ignore', 'pipe', 'pipe'] });
  const command = `'${velqBinary()}' 2>'${join(sandbox.root, 'repl-stderr')}'; echo $? > '${statusFile}'`;
  tmux('new-session', '-d', '-s', 'repl', '-x', '160', '-y', '50', '-c', sandbox.cwd, 'sh', '-c', command);
  t.after(() => { try { tmux('kill-server'); } catch { /* already gone */ } });
  const screen = () => {
    try { return tmux('capture-pane', '-p', '-t', 'repl', '-S', '-300'); } catch { return ''; }
  };
  const waitFor = async (predicate, what, timeoutMs = 20000) => {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (predicate()) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`timed out waiting for ${what}; screen:\n${screen()}`);
  };
  return {
    type: (text) => { tmux('send-keys', '-t', 'repl', '-l', text); tmux('send-keys', '-t', 'repl', 'Enter'); },
    keys: (...keys) => tmux('send-keys', '-t', 'repl', ...keys),
    screen,
    waitForScreen: (re) => waitFor(() => re.test(screen()), String(re)),
    status: async () => {
      await waitFor(() => existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim() !== '', 'exit');
      return Number(readFileSync(statusFile, 'utf8').trim());
    },
    stderr: () => readFileSync(join(sandbox.root, 'repl-stderr'), 'utf8'),
  };
}

const lastUserText = (request) => JSON.stringify(request.body.messages.at(-1).content);

async function restoredCount(sandbox) {
  const restored = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
  assert.equal(restored.code, 0, restored.stderr);
  return JSON.parse(restored.stdout).message_count;
}

test('queue mode: a line typed during a slow turn is sent as the next request; /exit saves', async (t) => {
  const { server, sandbox } = await setup(t);
  // The first reply holds its headers back, so the turn is still running
  // while the second line is typed.
  server.queue(reply.text('first streamed answer', { headersDelayMs: 2500 }), reply.text('second answer'));
  const repl = await startFullscreen(t, sandbox, 'queue');
  await repl.waitForScreen(FOOTER);
  await repl.waitForScreen(/Auto-save/);
  repl.type('hello there');
  await server.waitForRequests(1, { timeoutMs: 20000 });
  repl.type('queued line');
  await repl.waitForScreen(/first streamed answer/);
  await server.waitForRequests(2, { timeoutMs: 20000 });
  await repl.waitForScreen(/second answer/);
  const [first, second] = server.requestsTo('/v1/messages');
  assert.match(lastUserText(first), /hello there/);
  assert.match(lastUserText(second), /queued line/);
  // The queued turn continues the same conversation.
  assert.equal(second.body.messages.length, 3);
  // Wait for the status line of the second turn before leaving.
  await repl.waitForScreen(/turn 2/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.equal(await restoredCount(sandbox), 4);
});

test('a double Ctrl-C leaves with status 0 and the conversation saved', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('only answer'));
  const repl = await startFullscreen(t, sandbox, 'queue');
  await repl.waitForScreen(FOOTER);
  repl.type('hi');
  await repl.waitForScreen(/only answer/);
  await repl.waitForScreen(/turn 1/);
  repl.keys('C-c', 'C-c');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.equal(await restoredCount(sandbox), 2);
});

test('interrupt mode: a line typed during a hanging turn cancels it and runs instead', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('never finished', { stopAfterEvents: 3, stopMode: 'hang' }), reply.text('replacement answer'));
  const repl = await startFullscreen(t, sandbox, 'interrupt');
  await repl.waitForScreen(FOOTER);
  repl.type('start something');
  // Token counting goes first; interrupt only once the hanging reply is in flight.
  const messages = { predicate: (r) => r.path === '/v1/messages', timeoutMs: 20000 };
  await server.waitForRequests(1, messages);
  repl.type('do this instead');
  await repl.waitForScreen(/Cancelled/);
  await server.waitForRequests(2, messages);
  await repl.waitForScreen(/replacement answer/);
  assert.match(lastUserText(server.requestsTo('/v1/messages')[1]), /do this instead/);
  await repl.waitForScreen(/turn \d/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
});
