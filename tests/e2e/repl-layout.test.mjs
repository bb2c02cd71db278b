// What velq draws fits the screen as a reader expects: lines break between
// words, never inside one, and a table too wide for the screen narrows its
// columns and wraps its cells with every border in place.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

const REPLS = [
  ['classic', { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, /Auto-save|⏵⏵/],
  ['full-screen', { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' }, /⏵⏵ \S+ · \/help · \/exit to quit/],
];
const BRANCH = 'feature/layout-checks-for-a-rather-long-branch-name';
const words = (s) => s.split(/\s+/).filter(Boolean);

// A 4-column table whose every cell holds 50 characters of words.
const cell = (n) => `cell ${n} holds words of some length that wrap well`.padEnd(50, 'x').slice(0, 50);
const TABLE = [
  '| First | Second | Third | Fourth |',
  '|:---|:---:|---:|---|',
  `| ${cell(1)} | ${cell(2)} | ${cell(3)} | ${cell(4)} |`,
  `| ${cell(5)} | ${cell(6)} | ${cell(7)} | ${cell(8)} |`,
].join('\n');

async function sandboxOnBranch(t) {
  const { server, sandbox } = await mockedSandbox(t);
  const git = (...a) => execFileSync('git', a, { cwd: sandbox.cwd, env: sandbox.env(), stdio: 'ignore' });
  git('init', '-q', '-b', BRANCH, '.');
  return { server, sandbox };
}

// The rows of the screen from the first that matches `from` up to the
// first after it that matches `to`.
function rowsBetween(screen, from, to) {
  const rows = screen.split('\n');
  const start = rows.findIndex((r) => from.test(r));
  if (start < 0) return [];
  const end = rows.findIndex((r, i) => i > start && to.test(r));
  return rows.slice(start, end < 0 ? undefined : end + 1);
}

for (const [name, env, ready] of REPLS) {
  test(`${name}: at 80 columns the status line breaks between words and a wide table keeps its borders`, async (t) => {
    const { server, sandbox } = await sandboxOnBranch(t);
    server.queue(reply.text(`Here is the table:\n\n${TABLE}\n\nThat was it.`));
    const repl = await startTmux(t, sandbox, { env, width: 80, args: ['--permission-mode', 'workspace-write'] });
    await repl.waitForScreen(ready);
    repl.type('show me a table');
    await repl.waitForScreen(/That was it\.[\s\S]*turn 1/);
    await new Promise((r) => setTimeout(r, 500));
    const screen = repl.screen(300);

    const framed = rowsBetween(screen, /First/, /That was it/).filter((r) => r.includes('│'));
    const table = framed;
    assert.ok(framed.length >= 4, screen);
    for (const row of framed) {
      assert.ok([...row].length <= 80, `a row wider than the screen: ${row}`);
      assert.match(row.trim(), /^│.*│$/, `a table row lost its border: ${row}\n${screen}`);
      assert.equal(row.split(/[│┼]/).length - 1, 5, `a row with the wrong borders: ${row}`);
    }
    // Every word of every cell is there, whole.
    const shown = words(framed.join(' ').replace(/[│┼─]/g, ' '));
    for (let n = 1; n <= 8; n++) {
      for (const w of words(cell(n))) assert.ok(shown.includes(w), `"${w}" of cell ${n} broke: ${table.join('\n')}`);
    }
    // The header centred (:---:) and right-aligned (---:) cells.
    const header = framed.find((r) => r.includes('First'));
    const [, c1, c2, c3] = header.split('│');
    assert.match(c1, /^ First +$/);
    assert.match(c2, /^ +Second +$/);
    assert.match(c3, /^ +Third $/);

    // The status line: the same words as one line would hold, none cut.
    const status = rowsBetween(screen, /turn 1/, new RegExp(BRANCH.slice(-12)));
    assert.ok(status.length >= 2, `the status line did not need wrapping at 80 columns:\n${screen}`);
    const statusWords = words(status.join(' '));
    assert.ok(statusWords.includes(BRANCH), `the branch name was cut: ${status.join('|')}`);
    assert.ok(statusWords.includes('tokens'), status.join('|'));
    for (const row of status) assert.ok([...row].length <= 80, row);
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
  });
}

for (const [name, env] of REPLS) {
  test(`${name}: TERM=dumb reads and prints plain lines, the terminal left in its line mode`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.text('plain answer'));
    const repl = await startTmux(t, sandbox, { env: { ...env, TERM: 'dumb' }, args: ['--permission-mode', 'workspace-write'] });
    await repl.waitForScreen(/❯ ?$/m);
    // A line reader leaves the terminal cooked: no raw mode, no cursor
    // movement, no bracketed paste.
    await repl.waitFor(() => repl.cooked(), 'the terminal in its line mode');
    assert.doesNotMatch(repl.screen(), /⏵⏵ \S+ · \/help/);
    repl.type('hello there');
    await repl.waitForScreen(/plain answer/);
    await repl.waitFor(() => repl.cooked(), 'the terminal in its line mode after the turn');
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
    assert.equal(server.requestsTo('/v1/messages').length, 1);
  });
}

test('classic: SIGTERM while a line is typed leaves no half-drawn input behind', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const repl = await startTmux(t, sandbox, {
    env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, args: ['--permission-mode', 'workspace-write'],
  });
  await repl.waitForScreen(/Auto-save/);
  await new Promise((r) => setTimeout(r, 300));
  repl.literal('abc typed');
  await repl.waitForScreen(/❯ abc typed/);
  process.kill(repl.velqPid(), 'SIGTERM');
  assert.equal(await repl.status(), 143);
  await new Promise((r) => setTimeout(r, 200));
  const screen = repl.screen(300);
  assert.doesNotMatch(screen, /abc typed/, screen);
  const { before, after } = repl.stty();
  assert.equal(after, before);
});
