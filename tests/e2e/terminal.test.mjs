// How velq leaves and shares the terminal, seen through tmux: lines start
// where they should, keys typed ahead are not lost, and the terminal mode
// found at start is back after every way out.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { mockedSandbox as setup, reply } from './lib/mock-model-server.mjs';
import { columnOf, startTmux } from './lib/tmux.mjs';
import { alive, waitGone } from './lib/velq.mjs';

const CLASSIC = { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' };
const FULLSCREEN = { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' };
const FOOTER = /⏵⏵ \S+ · \/help · \/exit to quit/;

const MARKDOWN = [
  'Intro line of the answer.',
  '',
  '- alpha item',
  '- beta item',
  '- gamma item',
  '',
  '```',
  'code one',
  'code two',
  '```',
  '',
  'Outro line of the answer.',
].join('\n');

// Each pair of texts must start in the same column: a turn's output that
// lost its carriage returns walks right line after line.
function assertNoStaircase(screen) {
  for (const [a, b] of [['alpha item', 'beta item'], ['beta item', 'gamma item'], ['code one', 'code two'],
    ['Intro line', 'Outro line']]) {
    const ca = columnOf(screen, a);
    const cb = columnOf(screen, b);
    assert.ok(ca >= 0 && cb >= 0, `both "${a}" and "${b}" on screen:\n${screen}`);
    assert.equal(cb, ca, `"${b}" starts in the column of "${a}":\n${screen}`);
  }
  assert.ok(columnOf(screen, 'Intro line') <= 2, `the answer starts at the left edge:\n${screen}`);
}

test('a multi-line Markdown answer in the classic REPL starts every line at its own column', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text(MARKDOWN));
  const repl = await startTmux(t, sandbox, { env: CLASSIC });
  await repl.waitForScreen(/Auto-save/);
  repl.type('show me a list');
  await repl.waitForScreen(/Outro line[\s\S]*turn 1[\s\S]*❯/);
  assertNoStaircase(repl.screen(300));
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
});

test('velq prompt on a terminal starts every line of a Markdown answer at its own column', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text(MARKDOWN));
  const repl = await startTmux(t, sandbox, { args: ['prompt', 'show me a list'] });
  assert.equal(await repl.status(), 0, repl.stderr());
  assertNoStaircase(repl.screen(300));
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

for (const signal of ['SIGTERM', 'SIGHUP']) {
  test(`${signal} during a classic turn leaves stty -a as it was`, async (t) => {
    const { server, sandbox } = await setup(t);
    server.queue(reply.text('never finished', { stopAfterEvents: 3, stopMode: 'hang' }));
    const repl = await startTmux(t, sandbox, { env: CLASSIC });
    await repl.waitForScreen(/Auto-save/);
    repl.type('start a long turn');
    await server.waitForRequests(1, { timeoutMs: 20000 });
    // The abort monitor has the terminal in its raw mode once the turn runs.
    await repl.waitForScreen(/Thinking|never finished/);
    process.kill(repl.velqPid(), signal);
    const status = await repl.status();
    assert.equal(status, 128 + { SIGTERM: 15, SIGHUP: 1 }[signal]);
    const { before, after } = repl.stty();
    assert.equal(after, before);
  });
}

test('lines typed ahead in one read after Enter are kept for the next prompt', async (t) => {
  const { sandbox } = await setup(t);
  const repl = await startTmux(t, sandbox, { env: CLASSIC });
  await repl.waitForScreen(/Auto-save/);
  // Two commands and a third line in a single write, as a paste without
  // bracketed paste or fast typing arrives.
  repl.burst('/version\r/cost\r/stauts\r');
  await repl.waitForScreen(/Version +0\.\d+\.\d+[\s\S]*Cost[\s\S]*❯/);
  await repl.waitFor(() => /Unknown slash command: \/stauts/.test(repl.stderr()), 'the third line to run');
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
});

test('two Ctrl-C bytes in one read on an empty line leave the classic REPL', async (t) => {
  const { sandbox } = await setup(t);
  const repl = await startTmux(t, sandbox, { env: CLASSIC });
  await repl.waitForScreen(/Auto-save/);
  repl.burst('\x03\x03');
  assert.equal(await repl.status(), 0, repl.stderr());
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

test('narrowing the window during a full-screen turn shows the status line once and keeps the input line',
  async (t) => {
    const { server, sandbox } = await setup(t);
    server.queue(reply.text('first answer'), reply.text('never finished', { stopAfterEvents: 3, stopMode: 'hang' }));
    const repl = await startTmux(t, sandbox, { env: FULLSCREEN });
    await repl.waitForScreen(FOOTER);
    repl.type('hello');
    await repl.waitForScreen(/first answer[\s\S]*turn 1/);
    repl.type('a long turn');
    await server.waitForRequests(2, { timeoutMs: 20000 });
    await repl.waitForScreen(/Thinking/);
    for (const width of [120, 90, 70]) {
      repl.resize(width);
      // The spinner ticks on; give the view a few frames at the new width.
      await new Promise((r) => setTimeout(r, 400));
      await repl.waitFor(() => {
        const rows = repl.screen().split('\n');
        const status = rows.filter((r) => /turn 1/.test(r));
        // The empty input box, at the left edge, between its two rules.
        const input = rows.flatMap((r, i) => (/^❯\s*$/.test(r) ? [i] : []));
        const rule = (i) => /^─+$/.test(rows[i] ?? '') && [...rows[i]].length === width;
        const footers = rows.filter((r) => FOOTER.test(r));
        return status.length === 1 && input.length === 1 && rule(input[0] - 1) && rule(input[0] + 1)
          && footers.length === 1;
      }, `one status line and one input line at width ${width}`, 5000);
    }
    repl.keys('Escape');
    await repl.waitForScreen(/Cancelled/);
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
  });

test('resizing the window under a long classic input keeps one prompt between two rules', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('got it'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, width: 120 });
  await repl.waitForScreen(/Auto-save/);
  const words = Array.from({ length: 40 }, () => 'word').join(' ');
  repl.literal(words);
  await repl.waitForScreen(/word word\s*\n─+/);
  let typed = words;
  for (const [width, key] of [[70, 'A'], [45, 'B'], [130, 'C']]) {
    repl.resize(width);
    await new Promise((r) => setTimeout(r, 300));
    // The editor redraws at the next key.
    repl.literal(key);
    typed += key;
    await repl.waitFor(() => {
      const rows = repl.screen().replace(/\n+$/, '').split('\n');
      const prompts = rows.flatMap((r, i) => (/^❯ /.test(r) ? [i] : []));
      if (prompts.length !== 1) return false;
      const rule = (i) => /^─+$/.test(rows[i] ?? '') && [...rows[i]].length === width;
      const top = prompts[0];
      let below = top;
      while (below < rows.length && !/^─/.test(rows[below])) below += 1;
      const shown = rows.slice(top, below).map((r) => r.padEnd(width)).join('').trimEnd();
      return rule(top - 1) && rule(below) && /full access mode/.test(rows[below + 1] ?? '')
        && shown === `❯ ${typed}`;
    }, `one prompt with the whole input between two rules at width ${width}`, 5000);
  }
  repl.keys('Enter');
  await repl.waitForScreen(/got it[\s\S]*turn 1/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.equal(server.requestsTo('/v1/messages')[0].body.messages[0].content[0].text, typed);
});

test('/exit from the full-screen REPL puts stty back and ends the jobs its tools left running', async (t) => {
  const { server, sandbox } = await setup(t);
  const pidfile = join(sandbox.root, 'job.pid');
  server.queue(reply.toolUse('bash', { command: `sleep 600 & echo $! > ${pidfile}` }, { id: 'toolu_1' }),
    reply.text('job started'));
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, args: ['--dangerously-skip-permissions'] });
  await repl.waitForScreen(FOOTER);
  repl.type('start a job');
  await repl.waitForScreen(/job started[\s\S]*turn \d/);
  await repl.waitFor(() => existsSync(pidfile) && readFileSync(pidfile, 'utf8').trim() !== '', 'the job pid');
  const job = Number(readFileSync(pidfile, 'utf8').trim());
  assert.ok(alive(job), 'the job runs while the REPL does');
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const { before, after } = repl.stty();
  assert.equal(after, before);
  assert.ok(await waitGone(job), `the job ${job} outlived velq`);
});

test('no to the broad-directory question ends with status 0 and stty as it was', async (t) => {
  const { server, sandbox } = await setup(t);
  // The working directory is the home directory, which counts as broad.
  const repl = await startTmux(t, sandbox, { env: { ...CLASSIC, HOME: sandbox.cwd } });
  // The question goes to standard error, which the pane's shell keeps in a file.
  await repl.waitFor(() => /Continue anyway\? \[y\/N\]: $/.test(repl.stderr()), 'the broad-directory question');
  repl.type('n');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.match(repl.stderr(), /Aborted\.\n$/);
  const { before, after } = repl.stty();
  assert.equal(after, before);
  assert.equal(server.requestsTo('/v1/messages').length, 0);
});
