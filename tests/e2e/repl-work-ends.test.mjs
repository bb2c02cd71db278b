// Work that ends while the user looks on is shown as it ends: a background
// sub-agent's end appears in the REPL when its manifest records it, and the
// next request tells the model; a stream cut before its end event is
// reported as cut, asked again when nothing was shown, and otherwise fails
// the turn with the text kept on screen.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

const REPLS = [
  ['classic', { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, /Auto-save|⏵⏵/],
  ['full-screen', { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' }, /⏵⏵ \S+ · \/help · \/exit to quit/],
];
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const systemText = (body) => (Array.isArray(body.system) ? body.system.map((b) => b.text).join('\n') : String(body.system ?? ''));
const isSubAgent = (request) => systemText(request.body).includes('sub-agent');
const lastUserText = (request) => {
  const content = request.body.messages.at(-1).content;
  return typeof content === 'string' ? content : content.filter((b) => b.type === 'text').map((b) => b.text).join('\n');
};

// The time a manifest of the workspace first says "completed".
function completedAt(sandbox) {
  const dir = join(sandbox.cwd, '.velloq-agents');
  if (!existsSync(dir)) return null;
  for (const name of readdirSync(dir).filter((n) => n.endsWith('.json'))) {
    try {
      if (JSON.parse(readFileSync(join(dir, name), 'utf8')).status === 'completed') return Date.now();
    } catch { /* being written */ }
  }
  return null;
}

async function assertCleanExit(repl) {
  assert.equal(await repl.status(), 0, repl.stderr());
  const { before, after } = repl.stty();
  assert.equal(after, before);
}

for (const [name, env, ready] of REPLS) {
  test(`${name}: a background sub-agent's end is shown when it happens and reaches the model next turn`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queueFor((r) => !isSubAgent(r),
      reply.toolUse('Agent', { description: 'Count the files', prompt: 'count them', run_in_background: true },
        { id: 'toolu_agent' }),
      reply.text('started it'),
      reply.text('noted'));
    server.queueFor(isSubAgent, reply.text('There are 3 files.', { headersDelayMs: 2500 }));
    const repl = await startTmux(t, sandbox, { env, args: ['--dangerously-skip-permissions'] });
    await repl.waitForScreen(ready);
    repl.type('count in the background');
    await repl.waitForScreen(/started it/);
    let manifestDone = null;
    await repl.waitFor(() => (manifestDone = completedAt(sandbox)) !== null, 'the manifest to say completed');
    await repl.waitFor(() => /Agent "Count the files" completed/.test(repl.screen(300)), 'the end line', 30_000);
    const shownAfter = Date.now() - manifestDone;
    assert.ok(shownAfter <= 1000, `the end line came ${shownAfter} ms after the manifest`);
    await sleep(300);
    repl.type('what now');
    await repl.waitForScreen(/noted/);
    repl.type('/exit');
    await assertCleanExit(repl);
    const parents = server.requestsTo('/v1/messages').filter((r) => !isSubAgent(r));
    const last = lastUserText(parents.at(-1));
    assert.match(last, /<task-notification>[\s\S]*completed[\s\S]*<\/task-notification>/);
    assert.match(last, /what now/);
  });

  test(`${name}: a cut stream is retried when nothing was shown, and otherwise fails visibly with its text kept`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(
      // message_start and a ping, then the connection drops: nothing shown.
      reply.text('never seen', { stopAfterEvents: 2, stopMode: 'end' }),
      reply.text('the retried answer'),
      // Some text, then the connection drops.
      reply.text('a partial answer that goes on and on', { deltaSize: 10, stopAfterEvents: 4, stopMode: 'end' }),
    );
    // Errors on the terminal, as a user sees them.
    const repl = await startTmux(t, sandbox, { env, args: ['--permission-mode', 'workspace-write'], stderrOnTerminal: true });
    await repl.waitForScreen(ready);
    repl.type('first');
    await repl.waitForScreen(/the retried answer/);
    repl.type('second');
    await repl.waitForScreen(/the model's answer was cut off/);
    const screen = repl.screen(300);
    assert.match(screen, /a partial/);
    assert.doesNotMatch(screen, /never seen/);
    repl.type('/exit');
    assert.equal(await repl.status(), 0);
    assert.equal(server.requestsTo('/v1/messages').length, 3);
  });
}
