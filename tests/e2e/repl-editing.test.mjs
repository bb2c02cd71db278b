// Both REPLs as a terminal user's line editor: the readline keys edit what
// reaches the model, pastes arrive byte for byte, the prompt history
// outlives the session, and Ctrl-Z hands the terminal to the shell until
// fg. Each test checks what the mock model received and the screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

const REPLS = [
  ['classic', { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, /Auto-save|⏵⏵/],
  ['full-screen', { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' }, /⏵⏵ \S+ · \/help · \/exit to quit/],
];
const MODE = ['--permission-mode', 'workspace-write'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The text of every user prompt the mock was sent, in order.
const userTexts = (server) => server.requestsTo('/v1/messages')
  .map((r) => r.body.messages.at(-1))
  .filter((m) => m.role === 'user')
  .flatMap((m) => (typeof m.content === 'string' ? [m.content]
    : m.content.filter((b) => b.type === 'text').map((b) => b.text)));

async function assertCleanExit(repl) {
  assert.equal(await repl.status(), 0, repl.stderr());
  const { before, after } = repl.stty();
  assert.equal(after, before);
}

// Sends a sequence of key steps, each a literal text ({ text }) or tmux key
// names; a pause after each, so a lone Esc is not read as Alt with the next.
async function press(repl, steps) {
  for (const step of steps) {
    if (typeof step === 'string') repl.literal(step);
    else repl.keys(...step);
    await sleep(120);
  }
}

for (const [name, env, ready] of REPLS) {
  test(`${name}: the readline keys edit the prompt that reaches the model`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    const cases = [
      // [keys, the prompt the model gets]
      [['line one', ['C-j'], 'line two'], 'line one\nline two'],
      [['keep drop', ['C-w'], 'word'], 'keep word'],
      [['abc def ghi', ['C-a'], ['M-f'], ['C-k'], ' xyz'], 'abc xyz'],
      [['alpha beta-gamma', ['M-BSpace'], 'delta'], 'alpha beta-delta'],
      [['one two three', ['C-Left'], ['C-Left'], 'X'], 'one Xtwo three'],
      [['end ', ['M-b'], ['M-b'], '[', ['C-e'], ']'], '[end ]'],
      // Ctrl-D with text deletes forward and keeps the session.
      [['xkeep me', ['C-a'], ['C-d']], 'keep me'],
      // Esc clears; Ctrl-Y brings the text back.
      [['restore me', ['Escape'], ['C-y']], 'restore me'],
      // Ctrl-U deletes, Ctrl-Y yanks it back after new text.
      [['tail', ['C-u'], 'head ', ['C-y']], 'head tail'],
    ];
    for (let i = 0; i < cases.length; i++) server.queue(reply.text(`answer ${i}`));
    server.queue(reply.text('searched answer'));
    const repl = await startTmux(t, sandbox, { env, args: MODE });
    await repl.waitForScreen(ready);
    for (let i = 0; i < cases.length; i++) {
      await press(repl, cases[i][0]);
      repl.keys('Enter');
      await repl.waitForScreen(new RegExp(`answer ${i}\\b`));
      await sleep(200);
    }
    // Ctrl-R finds an earlier prompt by a piece of it; Enter sends it.
    await press(repl, [['C-r'], 'alpha']);
    await repl.waitForScreen(/reverse-i-search\)`alpha': alpha beta-delta/);
    repl.keys('Enter');
    await repl.waitForScreen(/searched answer/);
    repl.type('/exit');
    await assertCleanExit(repl);
    assert.deepEqual(userTexts(server), [...cases.map(([, want]) => want), 'alpha beta-delta']);
  });

  test(`${name}: a pasted Makefile keeps its tabs`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.text('pasted answer'));
    const repl = await startTmux(t, sandbox, { env, args: MODE });
    await repl.waitForScreen(ready);
    const makefile = 'all:\n\tcc -o x x.c\n\nclean:\n\trm -f x\tx.o';
    repl.paste(makefile);
    await repl.waitForScreen(/rm -f x/);
    await sleep(200);
    repl.keys('Enter');
    await repl.waitForScreen(/pasted answer/);
    repl.type('/exit');
    await assertCleanExit(repl);
    assert.deepEqual(userTexts(server), [makefile]);
  });

  test(`${name}: Up in a new session of the project brings back the last session's prompt`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.text('first answer'), reply.text('second answer'));
    const first = await startTmux(t, sandbox, { env, args: MODE });
    await first.waitForScreen(ready);
    first.type('remember this prompt');
    await first.waitForScreen(/first answer/);
    first.type('/exit');
    await assertCleanExit(first);

    const second = await startTmux(t, sandbox, { env, args: MODE });
    await second.waitForScreen(ready);
    await sleep(300);
    second.keys('Up');
    await second.waitForScreen(/❯ remember this prompt/);
    second.keys('Enter');
    await second.waitForScreen(/second answer/);
    // /history lists this session's own prompt, once.
    second.type('/history');
    await second.waitForScreen(/Prompt history\s+Total {12}1\b/);
    second.type('/exit');
    await assertCleanExit(second);
    assert.deepEqual(userTexts(server), ['remember this prompt', 'remember this prompt']);
  });

  test(`${name}: Ctrl-Z suspends to the shell and fg returns to a working REPL`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.text('after fg'));
    const repl = await startTmux(t, sandbox, { env, args: MODE, interactiveShell: true });
    await repl.waitForScreen(ready);
    await sleep(300);
    repl.literal('typed before');
    await repl.waitForScreen(/❯ typed before/);
    repl.keys('C-z');
    await repl.waitForScreen(/Stopped[\s\S]*^\$ ?$/m);
    // The shell has the terminal and takes a command; velq's input went
    // from the screen with it.
    repl.type('echo shell-$((6*7))');
    await repl.waitForScreen(/shell-42/);
    repl.type('fg');
    await repl.waitForScreen(/❯ typed before/);
    repl.literal(' and after');
    repl.keys('Enter');
    await repl.waitForScreen(/after fg/);
    repl.type('/exit');
    await assertCleanExit(repl);
    assert.deepEqual(userTexts(server), ['typed before and after']);
  });
}
