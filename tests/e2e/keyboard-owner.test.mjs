// One reader of the keyboard at a time, seen from outside: a prompt, menu
// or plan review of a classic turn gets the keys (the abort monitor lets go
// meanwhile), every dialogue of the full-screen REPL is drawn by its
// interface and reports go above its live area, the pager takes the
// terminal from the interface and hands it back, and without a terminal
// every prompt reads its answer from the same lines as the REPL.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { chmod, mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox as setup, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';
import { alive } from './lib/velq.mjs';

const CLASSIC = { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' };
const FULLSCREEN = { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' };
const FOOTER = /⏵⏵ \S+ · \/help · \/exit to quit/;
const MENU = /Approve this tool call\?\n.*Allow once\n.*Deny/;

const userTexts = (server) => server.requestsTo('/v1/messages')
  .map((r) => r.body.messages.at(-1))
  .filter((m) => m.role === 'user')
  .flatMap((m) => (typeof m.content === 'string' ? [m.content]
    : m.content.filter((b) => b.type === 'text').map((b) => b.text)));

// The tool_result blocks the request carries in its last message.
const toolResults = (request) => {
  const last = request.body.messages.at(-1);
  return Array.isArray(last.content) ? last.content.filter((b) => b.type === 'tool_result') : [];
};
const resultText = (block) => (typeof block.content === 'string' ? block.content : JSON.stringify(block.content));

function bashCall(marker) {
  return reply.toolUse('bash', { command: `echo ran > ${marker}` }, { id: 'toolu_1' });
}

test('classic: Esc at the permission menu denies, and the /cost typed next runs as a command', async (t) => {
  const { server, sandbox } = await setup(t);
  const marker = join(sandbox.root, 'ran');
  server.queue(bashCall(marker), reply.text('after the denial'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(/Auto-save/);
  repl.type('run it');
  await repl.waitForScreen(MENU);
  repl.keys('Escape');
  await repl.waitForScreen(/after the denial[\s\S]*turn \d[\s\S]*❯/);
  repl.type('/cost');
  await repl.waitForScreen(/Cost\n\s+Input tokens[\s\S]*Total tokens/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.equal(existsSync(marker), false);
  const [, second] = server.requestsTo('/v1/messages');
  assert.match(resultText(toolResults(second)[0]), /denied by user approval prompt/);
  assert.equal(server.requestsTo('/v1/messages').length, 2);
  assert.ok(!userTexts(server).some((text) => /cost/.test(text)), JSON.stringify(userTexts(server)));
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

test('classic: Down, Up, Enter at the permission menu picks the option under the cursor', async (t) => {
  const { server, sandbox } = await setup(t);
  const marker = join(sandbox.root, 'ran');
  server.queue(bashCall(marker), reply.text('after the approval'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(/Auto-save/);
  repl.type('run it');
  await repl.waitForScreen(MENU);
  // Keys within the menu's first half second are type-ahead, not answers.
  await new Promise((r) => setTimeout(r, 700));
  repl.keys('Down');
  await repl.waitForScreen(/❯ Deny/);
  repl.keys('Up');
  await repl.waitForScreen(/❯ Allow once/);
  repl.keys('Enter');
  await repl.waitForScreen(/after the approval[\s\S]*turn \d[\s\S]*❯/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.equal(readFileSync(marker, 'utf8'), 'ran\n');
  const [, second] = server.requestsTo('/v1/messages');
  assert.doesNotMatch(resultText(toolResults(second)[0]), /denied/);
});

// The turn's spinner redraws its line every 80 ms: while a prompt of the turn
// waits it must stay off the screen, or it erases the question and the
// answer being typed, and no frozen spinner line may stand above the prompt.
const SPINNER = /Thinking\.\.\./;
test('classic: no spinner line above or under the permission menu and the typed answer to a question', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(bashCall(join(sandbox.root, 'ran')), reply.text('first done'),
    reply.toolUse('AskUserQuestion', { question: 'Which colour?', options: ['Red', 'Blue'] }, { id: 'toolu_2' }),
    reply.text('second done'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC, args: ['--permission-mode', 'workspace-write'] });
  await repl.waitForScreen(/Auto-save/);
  repl.type('run it');
  await repl.waitForScreen(MENU);
  // Several spinner ticks.
  await new Promise((r) => setTimeout(r, 600));
  assert.doesNotMatch(repl.screen(300), SPINNER);
  repl.literal('y');
  await repl.waitForScreen(/first done[\s\S]*turn \d[\s\S]*❯/);
  repl.type('ask me');
  await repl.waitForScreen(/\[Question\] 1\. Which colour\?\n {2}1\. Red\n {2}2\. Blue\nEnter choice \(1-2\): ?$/m);
  await new Promise((r) => setTimeout(r, 700));
  repl.literal('2');
  await new Promise((r) => setTimeout(r, 600));
  assert.match(repl.screen(300), /^Enter choice \(1-2\): 2$/m);
  assert.doesNotMatch(repl.screen(300).split('ask me').at(-1), SPINNER);
  repl.keys('Enter');
  await repl.waitForScreen(/second done[\s\S]*turn \d[\s\S]*❯/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const last = server.requestsTo('/v1/messages').at(-1);
  assert.match(resultText(toolResults(last)[0]), /answers[^\]]*Blue/);
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

test('classic: the plan review waits for the typed choice', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue({ content: [{ type: 'text', text: 'Step one of the plan.' },
    { type: 'tool_use', id: 'toolu_1', name: 'ExitPlanMode', input: {} }] },
  reply.text('planning on'));
  const repl = await startTmux(t, sandbox, { env: CLASSIC });
  await repl.waitForScreen(/Auto-save/);
  repl.type('make a plan');
  await repl.waitForScreen(/Plan ready for review[\s\S]*Step one of the plan[\s\S]*Your choice \(1\/2\/3\):/);
  // The review reads a line: the turn waits (no second request) while
  // nothing is typed, then the typed 3 keeps planning.
  await assert.rejects(server.waitForRequests(2, { predicate: (r) => r.path === '/v1/messages', timeoutMs: 1500 }));
  assert.doesNotMatch(repl.screen(300), /Staying in plan mode/);
  repl.type('3');
  await repl.waitForScreen(/Staying in plan mode[\s\S]*planning on[\s\S]*turn \d[\s\S]*❯/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const [, second] = server.requestsTo('/v1/messages');
  assert.match(resultText(toolResults(second)[0]), /User chose to continue planning/);
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

// The live area at the bottom of the screen: rule, input line, rule, footer.
function assertLiveAreaIntact(screen) {
  const rows = screen.replace(/\n+$/, '').split('\n');
  const footer = rows.findLastIndex((r) => FOOTER.test(r));
  assert.ok(footer >= 3, `a footer on screen:\n${screen}`);
  assert.match(rows[footer - 1], /^─+$/, `the rule above the footer:\n${screen}`);
  assert.match(rows[footer - 2], /^❯/, `the input line:\n${screen}`);
  assert.match(rows[footer - 3], /^─+$/, `the rule above the input line:\n${screen}`);
  return rows.slice(0, footer - 3).join('\n');
}

test('full-screen: /cost and a mistyped command print above the live area', async (t) => {
  const { sandbox } = await setup(t);
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN });
  await repl.waitForScreen(FOOTER);
  repl.type('/cost');
  await repl.waitForScreen(/Cost\n\s+Input tokens[\s\S]*Total tokens/);
  repl.type('/stauts');
  await repl.waitForScreen(/Unknown slash command: \/stauts/);
  await repl.waitFor(() => {
    try {
      const above = assertLiveAreaIntact(repl.screen());
      return /Total tokens/.test(above) && /Unknown slash command: \/stauts/.test(above);
    } catch { return false; }
  }, 'the reports above an intact live area');
  assertLiveAreaIntact(repl.screen());
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.doesNotMatch(repl.stderr(), /stauts/);
});

test('full-screen: the /model menu filters, Esc leaves it and Enter chooses', async (t) => {
  const { server, sandbox } = await setup(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl, models: ['claude-opus-4-6', 'mock-sonnet-model'] });
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN });
  await repl.waitForScreen(FOOTER);
  repl.type('/model');
  await repl.waitForScreen(/Select model \(type to filter\)/);
  repl.literal('zzqq');
  await repl.waitForScreen(/> zzqq[\s\S]*\(no matches\)/);
  repl.keys('Escape');
  await repl.waitFor(() => !/Select model/.test(repl.screen()), 'the menu to close');
  assertLiveAreaIntact(repl.screen());
  repl.type('/model');
  await repl.waitForScreen(/Select model \(type to filter\)/);
  repl.literal('mock-son');
  await repl.waitForScreen(/> mock-son\n❯ mock-sonnet-model\n/);
  repl.keys('Enter');
  await repl.waitForScreen(/Model updated\n\s+Previous +claude-opus-4-6\n\s+Current +mock-sonnet-model/);
  assertLiveAreaIntact(repl.screen());
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
});

test('full-screen: /status in a 15-row window goes through the pager; after q the REPL goes on', async (t) => {
  const { sandbox } = await setup(t);
  const repl = await startTmux(t, sandbox, { env: { ...FULLSCREEN, PAGER: 'less' }, height: 15 });
  await repl.waitForScreen(FOOTER);
  repl.type('/status');
  await repl.waitFor(() => /^Status/m.test(repl.screen()) && !FOOTER.test(repl.screen()), 'the pager');
  repl.keys('q');
  await repl.waitForScreen(FOOTER);
  repl.type('/cost');
  await repl.waitFor(() => {
    try { return /Total tokens/.test(assertLiveAreaIntact(repl.screen())); } catch { return false; }
  }, 'the /cost report above the live area');
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

// A pager in cooked mode gets Ctrl-C as SIGINT, sent to the terminal's whole
// foreground group: velq must leave it to the pager, before any turn too.
for (const [name, env, ready] of [['classic', CLASSIC, /Auto-save[\s\S]*❯/], ['full-screen', FULLSCREEN, FOOTER]]) {
  test(`${name}: Ctrl-C in the pager reaches the pager and the REPL goes on`, async (t) => {
    const { server, sandbox } = await setup(t);
    server.queue(reply.text('still here'));
    const pager = await sandbox.writeFile('pager.sh', [
      '#!/bin/sh',
      'cat >/dev/null',
      "trap 'echo pager got ctrl-c' INT",
      'echo pager waiting',
      'read line </dev/tty',
      'read line </dev/tty',
    ].join('\n') + '\n');
    await chmod(pager, 0o755);
    const repl = await startTmux(t, sandbox, { env: { ...env, PAGER: pager }, height: 15, shellCatchesInterrupt: true });
    await repl.waitForScreen(ready);
    const pid = repl.velqPid();
    repl.type('/status');
    await repl.waitForScreen(/pager waiting/);
    repl.keys('C-c');
    await repl.waitForScreen(/pager got ctrl-c/);
    repl.keys('Enter');
    repl.type('are you there');
    await repl.waitForScreen(/still here[\s\S]*turn 1/);
    assert.equal(repl.velqPid(), pid);
    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
    const { before, after } = repl.stty();
    assert.equal(after, before);
  });
}

// The pager stays in velq's process group (it reads the keyboard), so ending
// velq's tool groups does not reach it: it must still go when velq does.
for (const signal of ['SIGTERM', 'SIGHUP']) {
  test(`classic: ${signal} while the pager is open ends the pager too`, async (t) => {
    const { sandbox } = await setup(t);
    const pidFile = join(sandbox.root, 'pager-pid');
    const pager = await sandbox.writeFile('pager.sh', [
      '#!/bin/sh',
      `echo $$ > '${pidFile}'`,
      'cat >/dev/null',
      'echo pager waiting',
      'read line </dev/tty',
    ].join('\n') + '\n');
    await chmod(pager, 0o755);
    const repl = await startTmux(t, sandbox, { env: { ...CLASSIC, PAGER: pager }, height: 15 });
    await repl.waitForScreen(/Auto-save[\s\S]*❯/);
    const pid = repl.velqPid();
    repl.type('/status');
    await repl.waitForScreen(/pager waiting/);
    const pagerPid = Number(readFileSync(pidFile, 'utf8').trim());
    process.kill(pid, signal);
    assert.equal(await repl.status(), 128 + { SIGTERM: 15, SIGHUP: 1 }[signal]);
    await repl.waitFor(() => !alive(pagerPid), 'the pager to end', 5000);
    const { before, after } = repl.stty();
    assert.equal(after, before);
  });
}

test('full-screen: a turn started by /skills draws through the interface', async (t) => {
  const { server, sandbox } = await setup(t);
  const dir = join(sandbox.cwd, '.claude', 'skills', 'deploy');
  await mkdir(dir, { recursive: true });
  await writeFile(join(dir, 'SKILL.md'), '---\nname: deploy\ndescription: Ship the app\n---\nDeploy it.\n');
  server.queue(reply.text('the skill ran'));
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN });
  await repl.waitForScreen(FOOTER);
  repl.type('/skills deploy now');
  await repl.waitForScreen(/the skill ran[\s\S]*turn \d/);
  await repl.waitFor(() => {
    try { return /the skill ran/.test(assertLiveAreaIntact(repl.screen())); } catch { return false; }
  }, 'the answer above an intact live area');
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const [request] = server.requestsTo('/v1/messages');
  // The skill's own text reaches the model, with its arguments.
  assert.match(JSON.stringify(request.body.messages.at(-1).content), /Deploy it\.\\n\\nArguments: now/);
});

test('full-screen: /mcp serve has the terminal until its input ends, then the interface is back', async (t) => {
  const { sandbox } = await setup(t);
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN });
  await repl.waitForScreen(FOOTER);
  repl.type('/mcp serve');
  // The interface lets go: its live area is erased.
  await repl.waitFor(() => !FOOTER.test(repl.screen()), 'the interface to suspend');
  repl.type('{"jsonrpc":"2.0","id":41,"method":"ping"}');
  await repl.waitForScreen(/^\{"jsonrpc":"2\.0","id":41,"result":\{\}\}$/m);
  repl.keys('C-d');
  await repl.waitForScreen(/"result":\{\}\}[\s\S]*⏵⏵/);
  repl.type('/cost');
  await repl.waitFor(() => {
    try { return /Total tokens/.test(assertLiveAreaIntact(repl.screen())); } catch { return false; }
  }, 'the /cost report above the live area');
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const { before, after } = repl.stty();
  assert.equal(after, before);
});

test('full-screen: --resume latest shows the earlier conversation', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('an answer from before'));
  const first = await sandbox.run(['prompt', 'a question from before']);
  assert.equal(first.code, 0, first.stderr);
  const repl = await startTmux(t, sandbox, { env: FULLSCREEN, args: ['--resume', 'latest'] });
  await repl.waitForScreen(FOOTER);
  await repl.waitForScreen(/a question from before[\s\S]*an answer from before[\s\S]*⏵⏵/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
});

test('--output-format json: a piped "y" answers no permission question, and stdout stays one JSON object', async (t) => {
  const { server, sandbox } = await setup(t);
  const marker = join(sandbox.root, 'ran');
  server.queue(bashCall(marker), reply.text('all done'));
  const result = await sandbox.run(['--permission-mode', 'workspace-write', '--output-format', 'json', 'prompt', 'run'],
    { stdin: 'y\n' });
  assert.equal(result.code, 0, result.stderr);
  const out = JSON.parse(result.stdout);
  assert.equal(out.message, 'all done');
  assert.equal(out.tool_results.length, 1);
  assert.equal(out.tool_results[0].is_error, true);
  assert.match(out.tool_results[0].output, /nobody can approve it here/);
  assert.equal(existsSync(marker), false);
  // Nobody was asked; the piped line was the prompt's data.
  assert.doesNotMatch(result.stderr, /Approve this tool call/);
  assert.equal(userTexts(server)[0], 'run\n\ny');
});

test('piped REPL: a piped line answers no permission question; every line is a prompt', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('first session answer'));
  const first = await sandbox.run(['prompt', 'hello']);
  assert.equal(first.code, 0, first.stderr);
  const marker = join(sandbox.root, 'ran');
  server.queue(bashCall(marker), reply.text('refused the command'), reply.text('answer to y'),
    reply.text('answer to the next prompt'));
  const result = await sandbox.run(['--permission-mode', 'workspace-write', '--resume', 'latest'],
    { stdin: 'run it\ny\nnext prompt\n' });
  assert.equal(result.code, 0, result.stderr);
  assert.equal(existsSync(marker), false);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 5);
  assert.match(resultText(toolResults(requests[2])[0]), /nobody can approve it here/);
  assert.deepEqual(userTexts(server).slice(1), ['run it', 'y', 'next prompt']);
});
