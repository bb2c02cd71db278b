// Questions and menus as a terminal user answers them, in both REPLs: a
// multi-select question takes several choices, a yes/no question shows its
// two answers, a question's input hint is shown, and the /resume menu tells
// sessions apart and shows the picked conversation.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

const REPLS = [
  ['classic', { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, /Auto-save|⏵⏵/],
  ['full-screen', { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' }, /⏵⏵ \S+ · \/help · \/exit to quit/],
];
const MODE = ['--permission-mode', 'workspace-write'];
// Keys typed sooner after a dialogue appears are kept for the prompt.
const GUARD_MS = 900;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const answersOf = (request) => {
  const last = request.body.messages.at(-1);
  const result = last.content.find((b) => b.type === 'tool_result');
  const text = typeof result.content === 'string' ? result.content : result.content.map((b) => b.text).join('');
  return JSON.parse(text).answers;
};

const REGIONS = [
  { label: 'EU', value: 'eu' }, { label: 'US', value: 'us' }, { label: 'Asia', value: 'asia' },
];
const QUESTIONS = {
  questions: [
    { id: 'regions', prompt: 'Which regions?', kind: 'multi_select', options: REGIONS },
    { id: 'confirm', prompt: 'Deploy now?', kind: 'boolean' },
    { id: 'name', prompt: 'Release name?', kind: 'text', customInputHint: 'lower case, no blanks' },
  ],
};

for (const [name, env, ready] of REPLS) {
  test(`${name}: a multi-select question takes several choices, a yes/no one shows yes and no, a hint is shown`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.toolUse('AskUserQuestion', QUESTIONS, { id: 'toolu_1' }), reply.text('all answered'));
    const repl = await startTmux(t, sandbox, { env, width: 100, height: 40, args: MODE });
    await repl.waitForScreen(ready);
    repl.type('ask me things');
    await repl.waitForScreen(/Which regions\?/);
    await sleep(GUARD_MS);
    repl.type('1,3');
    await repl.waitForScreen(/Deploy now\?/);
    await repl.waitForScreen(/Deploy now\?[\s\S]*1\. Yes[\s\S]*2\. No/);
    await sleep(GUARD_MS);
    // A digit and Enter, as a user types it: the one answer.
    repl.type('2');
    await repl.waitForScreen(/Release name\?[\s\S]*\(lower case, no blanks\)/);
    await sleep(GUARD_MS);
    repl.type('spring');
    await repl.waitForScreen(/all answered/);
    const answers = answersOf(server.requestsTo('/v1/messages')[1]);
    assert.deepEqual(answers.map((a) => [a.id, a.value, a.label]), [
      ['regions', 'eu,asia', 'EU, Asia'],
      ['confirm', 'no', 'No'],
      ['name', 'spring', 'spring'],
    ]);
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
  });

  test(`${name}: the /resume menu shows each session's time and first prompt and the pick replays it`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.text('the earlier answer about parsers'));
    // An earlier session of the project.
    const first = await startTmux(t, sandbox, { env, width: 100, height: 40, args: MODE });
    await first.waitForScreen(ready);
    first.type('explain the parser module');
    await first.waitForScreen(/the earlier answer about parsers/);
    first.type('/exit');
    assert.equal(await first.status(), 0, first.stderr());

    const repl = await startTmux(t, sandbox, { env, width: 100, height: 40, args: MODE });
    await repl.waitForScreen(ready);
    await sleep(300);
    repl.type('/resume');
    await repl.waitForScreen(/Select session to resume/);
    await repl.waitForScreen(/\d{4}-\d\d-\d\d \d\d:\d\d {2}explain the parser module {2}\(2 msgs, /);
    await sleep(GUARD_MS);
    repl.keys('Enter');
    // The picked conversation is on the screen again, under the command.
    await repl.waitFor(() => {
      const s = repl.screen(300);
      const at = s.lastIndexOf('❯ /resume');
      return at >= 0 && /the earlier answer about parsers/.test(s.slice(at));
    }, 'the picked conversation replayed');
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
  });
}
