// What both REPLs draw, seen through tmux as a user sees it: an idle
// full-screen REPL is silent on the wire, retry lines and everything else go
// above its live area, SIGTERM and /exit leave no frame or frozen spinner,
// boxes and prose fit the terminal (wrapped at spaces, in cells, only on a
// terminal, at the width of the moment), and the spinner is there whenever
// the turn waits for the model and gone, its clock stopped, while velq waits
// for the user.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { mockedSandbox as setup, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

const CLASSIC = { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' };
const FULLSCREEN = { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' };
const FOOTER = /⏵⏵ \S+ · \/help · \/exit to quit/;
const RULE = /^─{20,}$/;

// Terminal cells of a row: wide (CJK, fullwidth) characters take two.
const WIDE = /[\u1100-\u115f\u2e80-\u303e\u3041-\u33ff\u3400-\u4dbf\u4e00-\u9fff\uac00-\ud7a3\uf900-\ufaff\uff01-\uff60\uffe0-\uffe6]/u;
const cells = (row) => [...row].reduce((n, ch) => n + (WIDE.test(ch) ? 2 : 1), 0);
const rows = (screen) => screen.split('\n');

const syscw = (pid) => Number(/syscw:\s+(\d+)/.exec(readFileSync(`/proc/${pid}/io`, 'utf8'))[1]);

test('an idle full-screen REPL makes at most a few write calls a second', async (t) => {
  const { sandbox } = await setup(t);
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, width: 80, height: 24 });
  await repl.waitForScreen(FOOTER);
  const pid = repl.velqPid();
  await delay(1000);
  const before = syscw(pid);
  await delay(5000);
  const perSecond = (syscw(pid) - before) / 5;
  // An unchanged frame is never written again: a few calls a second at most
  // (a busy machine stretches ticks; what was seen before the fix is 40 to
  // 1,300 a second).
  assert.ok(perSecond < 5, `idle write calls per second: ${perSecond}`);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
});

test('full-screen: retry lines print above the live area, which stays whole and leaves no stale spinner', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.error(503, { message: 'overloaded' }), reply.error(503, { message: 'overloaded' }),
    reply.text('answer after the retries'));
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, width: 80, height: 30, stderrOnTerminal: true });
  await repl.waitForScreen(FOOTER);
  repl.type('hello');
  await repl.waitForScreen(/retry 2\/8/);
  await repl.waitForScreen(/answer after the retries[\s\S]*turn 1/);
  const all = rows(repl.screen(300));
  const retries = all.filter((r) => r.includes('⟳ retry'));
  assert.equal(retries.length, 2, all.join('\n'));
  for (const r of retries) assert.match(r, /^ {2}⟳ retry [12]\/8 in \d+s — /, `a retry line of its own:\n${all.join('\n')}`);
  // No spinner line was left behind in the scrollback by a write under it.
  assert.ok(!all.some((r) => r.includes('Thinking...')), all.join('\n'));
  // The live area at the bottom: rule, input box, rule, footer, once each.
  const visible = rows(repl.screen()).filter((r) => r.trim() !== '');
  const n = visible.length;
  assert.match(visible[n - 1], FOOTER, visible.join('\n'));
  assert.match(visible[n - 2], RULE, visible.join('\n'));
  assert.match(visible[n - 3], /^❯/, visible.join('\n'));
  assert.match(visible[n - 4], RULE, visible.join('\n'));
  assert.equal(visible.filter((r) => FOOTER.test(r)).length, 1, visible.join('\n'));
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
});

test('classic: each retry notice stands on a line of its own, off the spinner', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.error(503, { message: 'overloaded' }), reply.error(429, { message: 'slow down' }),
    reply.text('answer after the retries'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, width: 80, height: 30, stderrOnTerminal: true });
  await repl.waitForScreen(/Auto-save/);
  repl.type('hello');
  await repl.waitForScreen(/answer after the retries[\s\S]*turn 1/);
  const all = rows(repl.lines(300));
  const retries = all.filter((r) => r.includes('⟳ retry'));
  assert.equal(retries.length, 2, all.join('\n'));
  for (const r of retries) assert.match(r, /^ {2}⟳ retry [12]\/8 in \d+s — (503|429) /, `a retry line of its own:\n${all.join('\n')}`);
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
});

test('full-screen: SIGTERM erases the live area and restores the terminal', async (t) => {
  const { sandbox } = await setup(t);
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, width: 80, height: 24 });
  await repl.waitForScreen(FOOTER);
  process.kill(repl.velqPid(), 'SIGTERM');
  assert.equal(await repl.status(), 143);
  const screen = repl.screen();
  assert.doesNotMatch(screen, FOOTER, screen);
  assert.ok(!rows(screen).some((r) => r.startsWith('❯') || RULE.test(r)), screen);
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

test('full-screen: /exit during a turn leaves no frozen spinner line', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('too late', { headersDelayMs: 8000 }));
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, width: 80, height: 24 });
  await repl.waitForScreen(FOOTER);
  repl.type('hello');
  await repl.waitForScreen(/Thinking\.\.\. .*\(\d+\.\ds\)/);
  repl.type('/exit');
  await repl.status();
  const screen = repl.screen(300);
  assert.doesNotMatch(screen, /Thinking\.\.\./, screen);
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

test('classic: the permission box fits 80 columns, its long Reason wrapped inside it', async (t) => {
  const { server, sandbox } = await setup(t);
  const marker = join(sandbox.root, 'ran');
  server.queue(reply.toolUse('bash', { command: `echo ran > ${marker}` }, { id: 'toolu_1' }), reply.text('done'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, width: 80, height: 40,
    args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(/Auto-save/);
  repl.type('run it');
  await repl.waitForScreen(/Approve this tool call\?/);
  const all = rows(repl.screen(300));
  const top = all.findIndex((r) => r.includes('╭─ ⚠ Permission required'));
  const bottom = all.findIndex((r, i) => i > top && r.startsWith('  ╰'));
  assert.ok(top >= 0 && bottom > top, all.join('\n'));
  const box = all.slice(top, bottom + 1);
  for (const r of box) {
    assert.match(r, /^ {2}[╭│╰]/, `every row of the box starts with its frame:\n${box.join('\n')}`);
    assert.ok(cells(r) <= 80, `row within 80 columns: ${r}`);
  }
  assert.match(box[0], /─╮$/);
  assert.match(box.at(-1), /╯$/);
  assert.equal(cells(box[0]), cells(box.at(-1)), box.join('\n'));
  // The reason is all there, over its rows, words whole.
  const reasonAt = box.findIndex((r) => r.includes('Reason'));
  const reason = box.slice(reasonAt, -1).map((r) => r.replace(/^ {2}│ (Reason)? +/, '')).join(' ');
  assert.match(reason, /tool 'bash' requires approval to escalate from workspace-write to danger-full-access/);
  repl.keys('Escape');
  await repl.waitForScreen(/done[\s\S]*turn \d/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
});

// Words of different lengths, so that a cut at a fixed column falls inside one.
const WORDS = Array.from({ length: 48 }, (_, i) => `w${i}${'x'.repeat(i % 7)}`);
const PROSE = WORDS.join(' ');

test('classic: prose is wrapped at spaces, with the continuation indent, in terminal cells', async (t) => {
  const { server, sandbox } = await setup(t);
  const cjk = '漢字仮名交じり文'.repeat(14);
  server.queue(reply.text(`${PROSE}\n\n${cjk}`));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, width: 80, height: 40 });
  await repl.waitForScreen(/Auto-save/);
  repl.type('tell me');
  await repl.waitForScreen(/turn 1/);
  const all = rows(repl.screen(300));
  const start = all.findIndex((r) => r.startsWith('⏺ w0'));
  assert.ok(start >= 0, all.join('\n'));
  const prose = [];
  for (let i = start; i < all.length && all[i].trim() !== ''; i++) prose.push(all[i]);
  assert.ok(prose.length >= 2, `the paragraph takes several rows:\n${all.join('\n')}`);
  for (const [i, r] of prose.entries()) {
    assert.ok(i === 0 || r.startsWith('  w'), `continuation row starts with the indent and a word: ${r}`);
    assert.ok(cells(r) <= 80, r);
    for (const word of r.replace(/^⏺ /, '').trim().split(/ +/)) assert.ok(WORDS.includes(word), `whole word "${word}" in: ${r}`);
  }
  const cjkRows = all.filter((r) => /[漢字仮名]/.test(r));
  assert.ok(cjkRows.length >= 2, all.join('\n'));
  for (const r of cjkRows) {
    assert.match(r, /^ {2}[漢字仮名交じり文]/, `a CJK row starts with the indent: ${r}`);
    assert.ok(cells(r) <= 80, `CJK row within 80 cells (${cells(r)}): ${r}`);
  }
  assert.equal(cjkRows.map((r) => r.trim()).join(''), cjk);
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
});

test('velq prompt to a pipe writes prose unwrapped', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text(PROSE));
  const run = await sandbox.run(['prompt', 'tell me'], { env: { COLUMNS: '80' } });
  assert.equal(run.code, 0, run.stderr);
  assert.ok(run.stdout.includes(PROSE), JSON.stringify(run.stdout));
});

test('classic: a paragraph written after a resize takes the new width', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text(`First paragraph.\n\n${PROSE}`, { deltaSize: 8, eventDelayMs: 60 }));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, width: 120, height: 50 });
  await repl.waitForScreen(/Auto-save/);
  repl.type('tell me');
  await repl.waitForScreen(/First paragraph\./);
  repl.resize(60);
  await repl.waitForScreen(/turn 1/);
  const all = rows(repl.screen(300));
  const prose = all.filter((r) => /\bw\d+x*\b/.test(r));
  assert.ok(prose.length >= 4, all.join('\n'));
  for (const r of prose) {
    assert.ok(cells(r) <= 60, `row within the new 60 columns: ${r}`);
    assert.match(r, /^( {2}|⏺ )w/, r);
  }
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
});

// An answer whose stream stops for a while after its first paragraph.
function stallingAnswer() {
  const frame = (name, data) => `event: ${name}\ndata: ${JSON.stringify(data)}\n\n`;
  const delta = (text) => frame('content_block_delta', { type: 'content_block_delta', index: 0, delta: { type: 'text_delta', text } });
  const head = frame('message_start', { type: 'message_start', message: { id: 'msg_stall', type: 'message', role: 'assistant', content: [], model: 'claude-opus-4-6', stop_reason: null, stop_sequence: null, usage: { input_tokens: 10, output_tokens: 1, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 } } })
    + frame('content_block_start', { type: 'content_block_start', index: 0, content_block: { type: 'text', text: '' } })
    + delta('Para one is here.\n\n');
  const ping = frame('ping', { type: 'ping' });
  const tail = delta('Para two.')
    + frame('content_block_stop', { type: 'content_block_stop', index: 0 })
    + frame('message_delta', { type: 'message_delta', delta: { stop_reason: 'end_turn', stop_sequence: null }, usage: { input_tokens: 10, output_tokens: 5, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 } })
    + frame('message_stop', { type: 'message_stop' });
  return reply.raw({ body: [head, ping, ping, ping, tail], chunkDelayMs: 1500 });
}

test('full-screen: the spinner comes back while the model stalls after a streamed paragraph', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(stallingAnswer());
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, width: 80, height: 30 });
  await repl.waitForScreen(FOOTER);
  repl.type('hello');
  await repl.waitForScreen(/Para one is here\./);
  await repl.waitFor(() => {
    const s = repl.screen();
    return /Para one is here\.[\s\S]*Thinking\.\.\./.test(s) || /Para two/.test(s);
  }, 'the spinner or the second paragraph');
  assert.doesNotMatch(repl.screen(300), /Para two/, 'the spinner showed while the stream stalled');
  await repl.waitForScreen(/Para two\.[\s\S]*turn 1/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
});

// Each dialogue of a turn, what its first reply calls, what shows it, and
// the keys that answer it in each REPL.
const DIALOGUES = [
  ['permission question', (marker) => reply.toolUse('bash', { command: `echo ran > ${marker}` }, { id: 'toolu_1' }),
    /Approve this tool call\?/, { classic: (r) => r.keys('Down', 'Enter'), fullscreen: (r) => r.keys('Down', 'Enter') }],
  ['plan review', () => ({ content: [{ type: 'text', text: 'Step one.' },
    { type: 'tool_use', id: 'toolu_1', name: 'ExitPlanMode', input: {} }] }),
  /Plan ready for review[\s\S]*(Your choice|Choose an action)/, { classic: (r) => r.type('3'), fullscreen: (r) => r.keys('3') }],
  ['question', () => reply.toolUse('AskUserQuestion', { question: 'Which colour?', options: ['Red', 'Blue'] },
    { id: 'toolu_1' }), /Which colour\?[\s\S]*Blue/, { classic: (r) => r.type('1'), fullscreen: (r) => r.keys('1') }],
];

for (const [name, env, ready] of [['classic', CLASSIC, /Auto-save/], ['full-screen', FULLSCREEN, FOOTER]]) {
  for (const [dialogue, first, shown, answers] of DIALOGUES) {
    test(`${name}: while the ${dialogue} waits, the spinner is off and its clock stops`, async (t) => {
      const { server, sandbox } = await setup(t);
      server.queue(first(join(sandbox.root, 'ran')), reply.text('after the answer', { headersDelayMs: 4000 }));
      const repl = await startTmux(t, sandbox, { env, width: 100, height: 40,
        args: ['--permission-mode', 'workspace-write'] });
      await repl.waitForScreen(ready);
      repl.type('go on');
      await repl.waitForScreen(shown);
      for (let i = 0; i < 10; i++) {
        assert.doesNotMatch(repl.screen(), /Thinking\.\.\./, `no spinner while the ${dialogue} is shown`);
        await delay(500);
      }
      answers[env === CLASSIC ? 'classic' : 'fullscreen'](repl);
      // The next request is held back: the spinner is back, its clock
      // without the five seconds the dialogue waited.
      let seconds = null;
      await repl.waitFor(() => {
        const m = /Thinking\.\.\. .*\((\d+\.\d)s\)/.exec(repl.screen());
        if (m) seconds = Number(m[1]);
        return m !== null;
      }, 'the spinner after the answer');
      assert.ok(seconds < 4.5, `elapsed ${seconds}s leaves out the wait for the user`);
      await repl.waitForScreen(/after the answer[\s\S]*turn \d/);
      repl.type('/exit');
      assert.equal(await repl.status(), 0);
    });
  }
}

const systemText = (body) => (typeof body?.system === 'string' ? body.system
  : (body?.system ?? []).map((b) => b.text).join('\n\n'));
const isSubAgent = (request) => systemText(request.body).includes('sub-agent');

test('classic: a sub-agent shows a live line with its current tool, names itself when it asks, and answers first', async (t) => {
  const { server, sandbox } = await setup(t);
  const marker = join(sandbox.root, 'ran');
  server.queue(
    reply.toolUse('Agent', { description: 'Check the box', prompt: 'Write the marker', run_in_background: false },
      { id: 'toolu_agent' }),
    reply.text('parent done'),
  );
  server.queueFor(isSubAgent,
    reply.toolUse('bash', { command: `echo ran > ${marker}` }, { id: 'toolu_sub' }),
    reply.text('The sub-agent answer.', { headersDelayMs: 4000 }));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, width: 120, height: 50,
    args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(/Auto-save/);
  repl.type('delegate it');
  // The Agent call itself asks first, then its sub-agent's shell command.
  // An Enter pressed as a question appears is kept for the next prompt, and
  // the question says so rather than seeming to ignore it; no answer is
  // preselected, so y answers.
  await repl.waitForScreen(/Approve this tool call\?/);
  repl.keys('Enter');
  await repl.waitForScreen(/Deny\n(.*\n)?.*kept for the next prompt; answer now/);
  repl.literal('y');
  await repl.waitForScreen(/Reason +sub-agent general-purpose · Check the box: tool 'bash' requires approval/);
  await repl.waitFor(() => /Approve this tool call\?\n {2}Allow once\n {2}Deny\n.*y or 1 allows once.*\s*$/.test(repl.screen()),
    'the second question');
  await delay(1000);
  repl.literal('y');
  await repl.waitForScreen(/Agent general-purpose · Check the box · bash \(\d+\.\ds\)/);
  await repl.waitForScreen(/parent done[\s\S]*turn \d/);
  const all = rows(repl.screen(300));
  const header = all.findIndex((r) => /⏺ Agent · general-purpose · Check the box · completed/.test(r));
  assert.ok(header >= 0, all.join('\n'));
  assert.match(all[header] + all[header + 1], /The sub-agent answer\./, all.join('\n'));
  assert.ok(!all.some((r) => r.includes('"agentId"')), all.join('\n'));
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
});

test('full-screen: the plan review is one dialog, the plan rendered as Markdown and wrapped at spaces above its question', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue({ content: [{ type: 'text', text: `# The plan\n\n- **bold step** first\n- \`code step\` next\n\n${PROSE}` },
    { type: 'tool_use', id: 'toolu_1', name: 'ExitPlanMode', input: {} }] },
  reply.text('planning on'));
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, width: 80, height: 60 });
  await repl.waitForScreen(FOOTER);
  repl.type('make a plan');
  await repl.waitForScreen(/Plan ready for review[\s\S]*Choose an action/);
  const review = repl.screen(300).split('Plan ready for review').at(-1);
  assert.match(review, /bold step first/);
  assert.doesNotMatch(review, /\*\*bold step\*\*|^ *# The plan/m, review);
  assert.doesNotMatch(review, /\[1\] Clear context|Your choice/, review);
  // The long paragraph takes several rows of the 80 columns, words whole.
  const prose = rows(review).filter((r) => /\bw\d+x*\b/.test(r));
  assert.ok(prose.length >= 3, review);
  for (const r of prose) {
    assert.ok(cells(r) <= 80, r);
    for (const word of r.trim().split(/ +/)) assert.ok(WORDS.includes(word), `whole word "${word}" in: ${r}\n${review}`);
  }
  // Keys within the dialog's guard after it is drawn are type-ahead, not answers.
  await delay(1500);
  repl.keys('3');
  await repl.waitForScreen(/planning on[\s\S]*turn \d/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
});
