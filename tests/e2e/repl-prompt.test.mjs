// The prompt as a terminal user meets it: the help texts fit 80 columns,
// Tab completes what the prompt can carry out without ever replacing the
// file name typed after a command, and keys typed while an answer streams
// in the classic REPL wait in the next prompt with a note that says so; a
// paste taller than the screen, cleared, leaves none of its lines behind.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

const REPLS = [
  ['classic', { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, /Auto-save|⏵⏵/],
  ['full-screen', { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' }, /⏵⏵ \S+ · \/help · \/exit to quit/],
];
const MODE = ['--permission-mode', 'workspace-write'];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
// Terminal cells of a line: wide (CJK, fullwidth, emoji) characters take two.
const WIDE = /[\u1100-\u115f\u2e80-\u303e\u3041-\u33ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7a3\uf900-\ufaff\uff01-\uff60\uffe0-\uffe6\u{1f300}-\u{1faff}]/u;
const cells = (line) => [...line].reduce((n, ch) => n + (WIDE.test(ch) ? 2 : 1), 0);

// The lines velq wrote that the terminal had to wrap.
const tooWide = (joined, width) => joined.split('\n').map((l) => l.trimEnd()).filter((l) => cells(l) > width);

test('velq help on an 80-column terminal writes no line wider than the terminal', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const repl = await startTmux(t, sandbox, { args: ['help'], width: 80, height: 50 });
  assert.equal(await repl.status(), 0, repl.stderr());
  const joined = repl.lines(1000);
  assert.match(joined, /Interactive slash commands:/);
  assert.match(joined, /\/help +Show available slash commands/);
  assert.deepEqual(tooWide(joined, 80), []);
});

for (const [name, env, ready] of REPLS) {
  test(`${name}: /help on an 80-column terminal writes no line wider than the terminal`, async (t) => {
    const { sandbox } = await mockedSandbox(t);
    const repl = await startTmux(t, sandbox, { env, width: 80, height: 40, args: MODE });
    await repl.waitForScreen(ready);
    await sleep(300);
    repl.type('/help');
    await repl.waitForScreen(/\/history \[count\][\s\S]*Debug/);
    await sleep(500);
    // What /help wrote: from its input line on.
    const joined = repl.lines(1000);
    const help = joined.slice(joined.lastIndexOf('/help\n'));
    assert.match(help, /Slash commands/);
    assert.match(help, /\/help +Show available slash commands/);
    assert.deepEqual(tooWide(help, 80), []);
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
  });
}

// The input row as drawn: the prompt sign and what follows it.
const inputRow = (screen) => screen.split('\n').filter((r) => r.startsWith('❯ ')).at(-1)?.trimEnd();

for (const [name, env, ready] of REPLS) {
  test(`${name}: Tab completes a file name after /export and offers no command the prompt refuses`, async (t) => {
    const { sandbox } = await mockedSandbox(t);
    mkdirSync(join(sandbox.cwd, 'subdir'), { recursive: true });
    writeFileSync(join(sandbox.cwd, 'subdir', 'notes-file.txt'), 'x');
    const repl = await startTmux(t, sandbox, { env, width: 100, height: 40, args: MODE });
    await repl.waitForScreen(ready);
    await sleep(300);
    const tab = async (typed, want) => {
      repl.literal(typed);
      await repl.waitFor(() => inputRow(repl.screen()) === `❯ ${typed}`, `"${typed}" typed`);
      repl.keys('Tab');
      await sleep(500);
      await repl.waitFor(() => inputRow(repl.screen()) === `❯ ${want}`, `Tab on "${typed}" to give "${want}"`);
      repl.keys('C-u');
      await repl.waitFor(() => /^❯\s*$/m.test(repl.screen()), 'the input cleared');
      await sleep(200);
    };
    await tab('/export ./sub', '/export ./subdir/');
    await tab('/export ./subdir/no', '/export ./subdir/notes-file.txt');
    // /approve answers a permission question only; at the prompt it is an
    // unknown command, so Tab does not offer it.
    if (name === 'classic') await tab('/appr', '/appr');
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
  });
}

test('classic: keys typed while the answer streams wait in the next prompt, with a note saying so', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('a slowly streamed answer', { eventDelayMs: 500 }), reply.text('second answer'));
  const repl = await startTmux(t, sandbox, { env: REPLS[0][1], width: 100, height: 40, args: MODE });
  await repl.waitForScreen(REPLS[0][2]);
  repl.type('start');
  await server.waitForRequests(1, { timeoutMs: 20000 });
  await sleep(300);
  repl.literal('typed ahead');
  await repl.waitForScreen(/a slowly streamed answer[\s\S]*turn 1/);
  await repl.waitForScreen(/kept for this prompt, not sent\)\n─+\n❯ typed ahead$/m);
  assert.equal(server.requestsTo('/v1/messages').length, 1);
  repl.type(' too');
  await repl.waitForScreen(/second answer/);
  assert.equal(server.requestsTo('/v1/messages')[1].body.messages.at(-1).content.at(-1).text, 'typed ahead too');
  // A prompt with nothing kept has no note.
  await sleep(500);
  const after = repl.screen().split('\n');
  const prompt = after.findLastIndex((r) => r.startsWith('❯'));
  assert.doesNotMatch(after.slice(prompt - 3, prompt).join('\n'), /kept for this prompt/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
});

for (const [name, env, ready] of REPLS) {
  test(`${name}: a 60-line paste on a 24-row screen, cleared with Esc, leaves none of its lines behind`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.text('got the paste'));
    const repl = await startTmux(t, sandbox, { env, width: 80, height: 24, args: MODE });
    await repl.waitForScreen(ready);
    await sleep(300);
    const pasted = Array.from({ length: 60 }, (_, i) => `pasted line ${i}`).join('\n');
    repl.paste(pasted);
    await repl.waitForScreen(/pasted line 59/);
    repl.keys('Escape');
    await repl.waitFor(() => !/pasted line/.test(repl.screen(400)), `no pasted line left on the screen or above it`);
    // Nothing was lost: Ctrl-Y brings the whole paste back.
    await sleep(300);
    repl.keys('C-y');
    await repl.waitForScreen(/pasted line 59/);
    repl.keys('Enter');
    await repl.waitForScreen(/got the paste/);
    const sent = server.requestsTo('/v1/messages')[0].body.messages.at(-1).content;
    assert.equal(typeof sent === 'string' ? sent : sent.at(-1).text, pasted);
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
  });
}
