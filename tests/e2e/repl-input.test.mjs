// The REPLs as a daily user drives them, seen from the terminal: commands
// that change a running session leave the keyboard working, dialogues take
// only keys pressed after they were drawn, escape sequences are read whole,
// questions with many options and the permission question take what the
// user types, the footer names the mode in force, and the classic history
// holds each line once. Each test checks the screen, what reached the mock
// model, and `stty -a` after velq left.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { pidRecordingServer, recordedPids } from './lib/mcp-peers.mjs';
import { startTmux } from './lib/tmux.mjs';
import { alive } from './lib/velq.mjs';

const CLASSIC = { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' };
const FULLSCREEN = { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' };
const FOOTER = /⏵⏵ \S+ · \/help · \/exit to quit/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The text of every user message the mock was sent, in order (tool results
// left out).
const userTexts = (server) => server.requestsTo('/v1/messages')
  .map((r) => r.body.messages.at(-1))
  .filter((m) => m.role === 'user')
  .flatMap((m) => (typeof m.content === 'string' ? [m.content]
    : m.content.filter((b) => b.type === 'text').map((b) => b.text)));
const toolResults = (request) => {
  const last = request.body.messages.at(-1);
  return Array.isArray(last.content) ? last.content.filter((b) => b.type === 'tool_result') : [];
};
const resultText = (block) => (typeof block.content === 'string' ? block.content
  : block.content.map((b) => b.text ?? JSON.stringify(b)).join(''));
const count = (text, needle) => text.split(needle).length - 1;

async function assertCleanExit(repl) {
  assert.equal(await repl.status(), 0, repl.stderr());
  const { before, after } = repl.stty();
  assert.equal(after, before);
}

test('full-screen: /permissions, /model, a failed /model and /mcp disable|reconnect leave the keyboard working and the MCP server where it was', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl, models: ['claude-opus-4-6', 'claude-sonnet-4-6'] });
  const pidFile = join(sandbox.root, 'pids');
  // The server comes from the workspace's own settings, in a trusted workspace.
  await mkdir(join(sandbox.cwd, '.orvane', 'velloq'), { recursive: true });
  await writeFile(join(sandbox.cwd, '.orvane', 'velloq', 'settings.json'),
    JSON.stringify({ mcpServers: { everything: await pidRecordingServer(sandbox, pidFile) } }));
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ trustedRoots: [sandbox.cwd] }));
  server.queue(reply.text('first answer'));
  // The servers keep their standard error on the terminal, as a user has it.
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, stderrOnTerminal: true });
  await repl.waitForScreen(FOOTER);
  await repl.waitFor(() => existsSync(pidFile), 'the MCP server to start');
  const [first] = await recordedPids(pidFile);

  repl.type('/permissions workspace-write');
  await repl.waitForScreen(/Active mode {6}workspace-write/);
  repl.type('/model claude-sonnet-4-6');
  await repl.waitForScreen(/Current {10}claude-sonnet-4-6/);
  repl.type('/model no-such-model-x');
  await repl.waitForScreen(/no-such-model-x/);
  await sleep(500);
  assert.deepEqual(await recordedPids(pidFile), [first], 'a mode or model switch restarted the MCP server');
  assert.ok(alive(first), 'the MCP server stopped');

  repl.type('/mcp disable everything');
  await repl.waitForScreen(/MCP server disabled/);
  repl.type('/mcp enable everything');
  await repl.waitForScreen(/MCP server enabled/);
  repl.type('/mcp reconnect everything');
  await repl.waitForScreen(/MCP server reconnected/);
  await sleep(1000);

  // Ctrl-U still clears the input box, and the prompt reaches the model once.
  repl.literal('garbage words');
  await repl.waitForScreen(/❯ garbage words/);
  repl.keys('C-u');
  await repl.waitFor(() => !/garbage words/.test(repl.screen()), 'Ctrl-U to clear the input');
  repl.type('tell me a fact');
  await repl.waitForScreen(/first answer/);
  await sleep(500);
  const screen = repl.screen(300);
  assert.equal(count(screen, 'tell me a fact'), 1, screen);
  assert.doesNotMatch(screen, /garbage/);
  assert.deepEqual(userTexts(server), ['tell me a fact']);
  repl.type('/exit');
  await assertCleanExit(repl);
});

// The model streams for about three seconds, then asks to run bash.
function slowTextThenBash(marker) {
  return {
    content: [{ type: 'text', text: 'Looking into it. '.repeat(12) },
      { type: 'tool_use', id: 'toolu_1', name: 'bash', input: { command: `echo ran > ${marker}` } }],
    deltaSize: 16,
    eventDelayMs: 200,
  };
}
// Keys a dialogue must not take: typed as it appears, within its guard.
const GUARD_MS = 900;

test('full-screen: keys typed as the permission question appears stay type-ahead and answer nothing', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const marker = join(sandbox.root, 'ran');
  server.queue(slowTextThenBash(marker), reply.text('after the denial'), reply.text('follow-up done'));
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(FOOTER);
  repl.type('run it');
  await repl.waitForScreen(/Looking into it/);
  repl.literal('also fix item ');
  await repl.waitForScreen(/Approve this tool call\?/);
  // The end of the follow-up, typed just as the question is drawn.
  repl.literal('1');
  repl.keys('Enter');
  await sleep(GUARD_MS);
  assert.match(repl.screen(), /Approve this tool call\?/, 'the question was answered by type-ahead');
  assert.equal(existsSync(marker), false);
  repl.keys('2');
  await repl.waitForScreen(/follow-up done/);
  repl.type('/exit');
  await assertCleanExit(repl);
  assert.equal(existsSync(marker), false);
  const requests = server.requestsTo('/v1/messages');
  assert.match(resultText(toolResults(requests[1])[0]), /denied by user approval prompt/);
  assert.deepEqual(userTexts(server), ['run it', 'also fix item 1']);
});

test('classic: keys typed during a turn and as the permission menu appears stay type-ahead for the next prompt', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const marker = join(sandbox.root, 'ran');
  server.queue(slowTextThenBash(marker), reply.text('after the denial'), reply.text('follow-up done'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(/Auto-save/);
  repl.type('run it');
  await repl.waitForScreen(/Looking into it/);
  repl.literal('also fix item ');
  await repl.waitForScreen(/Approve this tool call\?\n.*Allow once\n.*Deny/);
  repl.literal('too');
  repl.keys('Enter');
  await sleep(GUARD_MS);
  assert.match(repl.screen(), /Approve this tool call\?/, 'the menu was answered by type-ahead');
  assert.equal(existsSync(marker), false);
  repl.keys('Down');
  await repl.waitForScreen(/❯ Deny/);
  repl.keys('Enter');
  await repl.waitForScreen(/follow-up done[\s\S]*turn \d[\s\S]*❯/);
  repl.type('/exit');
  await assertCleanExit(repl);
  assert.equal(existsSync(marker), false);
  const requests = server.requestsTo('/v1/messages');
  assert.match(resultText(toolResults(requests[1])[0]), /denied by user approval prompt/);
  assert.deepEqual(userTexts(server), ['run it', 'also fix item too']);
});

test('classic: an arrow key during a turn neither cancels it nor leaves bytes for the next prompt', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue({ ...reply.text('first done'), headersDelayMs: 2500 }, reply.text('second done'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC });
  await repl.waitForScreen(/Auto-save/);
  repl.type('first');
  // While the turn waits for the model.
  await repl.waitForScreen(/Thinking\.\.\./);
  repl.keys('Up');
  repl.keys('Left');
  await repl.waitForScreen(/first done[\s\S]*turn 1/);
  assert.doesNotMatch(repl.screen(300), /Cancelled/);
  await sleep(300);
  repl.type('second');
  await repl.waitForScreen(/second done[\s\S]*turn 2/);
  assert.doesNotMatch(repl.screen(300), /\[A|\[D/);
  repl.type('/exit');
  await assertCleanExit(repl);
  assert.deepEqual(userTexts(server), ['first', 'second']);
});

test('classic: Ctrl-C at the permission menu, the plan review and the question cancels the turn', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const marker = join(sandbox.root, 'ran');
  server.queue(reply.toolUse('bash', { command: `echo ran > ${marker}` }, { id: 'toolu_1' }),
    { content: [{ type: 'text', text: 'Step one of the plan.' }, { type: 'tool_use', id: 'toolu_2', name: 'ExitPlanMode', input: {} }] },
    reply.toolUse('AskUserQuestion', { question: 'Which colour?', options: ['Red', 'Blue'] }, { id: 'toolu_3' }));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(/Auto-save/);
  const dialogues = [
    ['run it', /Approve this tool call\?\n.*Allow once\n.*Deny/],
    ['make a plan', /Your choice \(1\/2\/3\):/],
    ['ask me', /Enter choice \(1-2\): ?$/m],
  ];
  for (const [i, [prompt, dialogue]] of dialogues.entries()) {
    repl.type(prompt);
    await repl.waitForScreen(dialogue);
    await sleep(GUARD_MS);
    repl.keys('C-c');
    await repl.waitFor(() => count(repl.screen(300), 'Cancelled') === i + 1, `the turn of "${prompt}" to be cancelled`);
    // Past the double-press window.
    await sleep(1000);
  }
  assert.equal(server.requestsTo('/v1/messages').length, 3, 'a cancelled turn went on');
  assert.equal(existsSync(marker), false);
  repl.type('/exit');
  await assertCleanExit(repl);
});

for (const [name, gapMs] of [['together', 0], ['300 ms apart', 300]]) {
  test(`classic: a double Ctrl-C at the permission menu leaves velq (${name})`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    const marker = join(sandbox.root, 'ran');
    server.queue(reply.toolUse('bash', { command: `echo ran > ${marker}` }, { id: 'toolu_1' }));
    const repl = await startTmux(t, sandbox, { env: CLASSIC, args: ['--permission-mode', 'workspace-write'] });
    await repl.waitForScreen(/Auto-save/);
    repl.type('run it');
    await repl.waitForScreen(/Approve this tool call\?\n.*Allow once\n.*Deny/);
    await sleep(GUARD_MS);
    if (gapMs === 0) {
      repl.keys('C-c', 'C-c');
    } else {
      repl.keys('C-c');
      await sleep(gapMs);
      repl.keys('C-c');
    }
    await assertCleanExit(repl);
    assert.equal(existsSync(marker), false);
    assert.equal(server.requestsTo('/v1/messages').length, 1);
  });
}

const manyOptions = Array.from({ length: 15 }, (_, i) => `Option ${i + 1}`);
const answersOf = (request) => {
  const text = resultText(toolResults(request)[0]);
  const answers = (() => { try { return JSON.parse(text).answers; } catch { return undefined; } })();
  assert.ok(Array.isArray(answers), `not an answer record: ${text}`);
  return answers;
};

test('full-screen: a question with 15 options takes "1" "2" as option 12, and at 80x20 scrolls its options under its prompt', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const ask = (id) => reply.toolUse('AskUserQuestion', { question: 'Pick one of many', options: manyOptions }, { id });
  server.queue(ask('toolu_1'), reply.text('first picked'), ask('toolu_2'), reply.text('second picked'));
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, width: 80, height: 20 });
  await repl.waitForScreen(FOOTER);
  repl.type('ask me');
  await repl.waitForScreen(/1\/1 {2}Pick one of many/);
  await sleep(GUARD_MS);
  // The prompt, the highlighted first option and the input box all on the screen.
  let screen = repl.screen();
  assert.match(screen, /1\/1 {2}Pick one of many\n> 1\. Option 1\n/);
  assert.match(screen, /↓ \d+ more/);
  assert.match(screen, FOOTER);
  for (let i = 0; i < 13; i++) repl.keys('Down');
  await repl.waitForScreen(/> 14\. Option 14/);
  screen = repl.screen();
  assert.match(screen, /1\/1 {2}Pick one of many\n {2}↑ \d+ more/);
  assert.match(screen, FOOTER);
  repl.literal('1');
  await sleep(300);
  assert.doesNotMatch(repl.screen(300), /first picked/, 'the first digit answered at once');
  repl.literal('2');
  await repl.waitForScreen(/first picked/);
  // A lone 1 is confirmed with Enter.
  repl.type('ask again');
  await repl.waitForScreen(/1\/1 {2}Pick one of many/);
  await sleep(GUARD_MS);
  repl.literal('1');
  repl.keys('Enter');
  await repl.waitForScreen(/second picked/);
  repl.type('/exit');
  await assertCleanExit(repl);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(answersOf(requests[1])[0].label, 'Option 12');
  assert.equal(answersOf(requests[3])[0].label, 'Option 1');
});

test('full-screen: y, /approve, n and /deny answer the permission question', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const cases = [['y', true], ['/approve', true], ['n', false], ['/deny', false]];
  for (const [i] of cases.entries()) {
    server.queue(reply.toolUse('bash', { command: `echo ran > ${join(sandbox.root, `ran-${i}`)}` }, { id: `toolu_${i}` }),
      reply.text(`answered ${i}`));
  }
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(FOOTER);
  for (const [i, [answer]] of cases.entries()) {
    repl.type(`run ${i}`);
    await repl.waitFor(() => count(repl.screen(300), 'Approve this tool call?') === 1 && /Approve this tool call\?/.test(repl.screen()),
      `the question of run ${i}`);
    await sleep(GUARD_MS);
    repl.type(answer);
    await repl.waitForScreen(new RegExp(`answered ${i}`));
    await repl.waitFor(() => !/Approve this tool call\?/.test(repl.screen()), 'the question to close');
  }
  repl.type('/exit');
  await assertCleanExit(repl);
  const requests = server.requestsTo('/v1/messages');
  for (const [i, [answer, allowed]] of cases.entries()) {
    assert.equal(existsSync(join(sandbox.root, `ran-${i}`)), allowed, `${answer}: the command ran or not`);
    const result = resultText(toolResults(requests[2 * i + 1])[0]);
    if (allowed) assert.doesNotMatch(result, /denied/, answer);
    else assert.match(result, /denied by user approval prompt/, answer);
  }
});

test('full-screen: the footer names the mode after /permissions, and the spinner stands still while a question waits', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.toolUse('AskUserQuestion', { question: 'Which colour?', options: ['Red', 'Blue'] }, { id: 'toolu_1' }),
    { ...reply.text('painted'), headersDelayMs: 1500 });
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, args: ['--permission-mode', 'read-only'] });
  await repl.waitForScreen(/⏵⏵ read-only · /);
  repl.type('/permissions danger-full-access');
  await repl.waitForScreen(/Active mode {6}danger-full-access/);
  await repl.waitForScreen(/⏵⏵ danger-full-access · /);
  assert.doesNotMatch(repl.screen(), /⏵⏵ read-only/);

  repl.type('paint it');
  await repl.waitForScreen(/1\/1 {2}Which colour\?/);
  // Waiting for the answer: no spinner, no clock running.
  await sleep(3000);
  assert.doesNotMatch(repl.screen(), /Thinking\.\.\./);
  repl.keys('2');
  // The clock of the spinner that shows while the reply is on its way counts
  // the turn's own time, not the three seconds waited.
  let seconds = null;
  await repl.waitFor(() => {
    const m = /Thinking\.\.\. \[[^\]]*\] \((\d+\.\d)s\)/.exec(repl.screen());
    if (m) seconds = Number(m[1]);
    return seconds !== null;
  }, 'the spinner after the answer');
  assert.ok(seconds < 3, `the spinner counted the wait: ${seconds}s`);
  await repl.waitForScreen(/painted/);
  repl.type('/exit');
  await assertCleanExit(repl);
});
