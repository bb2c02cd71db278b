// The permission question in both REPLs, on a real terminal: keys typed
// while the model streams and a lone Enter after the question opened
// approve nothing, the whole command is on the screen while the question
// waits, and a refusal shows its reason.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

const REPLS = [
  ['classic', { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, /Auto-save[\s\S]*❯/],
  ['full-screen', { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' }, /⏵⏵ \S+ · \/help/],
];
const QUESTION = /Approve this tool call\?/;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const toolResultText = (server) => {
  const request = server.requestsTo('/v1/messages')[1];
  const block = request.body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  return typeof block.content === 'string' ? block.content : block.content.map((c) => c.text ?? '').join('');
};

for (const [name, env, ready] of REPLS) {
  test(`${name}: type-ahead and a lone Enter approve nothing; the whole command shows; the denial says why`,
    async (t) => {
      const { server, sandbox } = await mockedSandbox(t);
      const tail = 'touch SHOULD_SEE_THIS_TAIL.txt';
      const command = `echo ${'x'.repeat(200 - tail.length - 9)} && ${tail}`;
      assert.equal(command.length, 200);
      // A slow stream, so that the user is still typing when the question opens.
      server.queue({
        content: [{ type: 'text', text: 'Let me look at that for a moment.' },
          { type: 'tool_use', id: 'toolu_1', name: 'bash', input: { command } }],
        deltaSize: 4, eventDelayMs: 40,
      }, reply.text('after the answer'), reply.text('the follow-up'), reply.text('spare'));
      // No mode given: the default, workspace-write, asks for the touch.
      const repl = await startTmux(t, sandbox, {
        env: { ...env, VELLOQ_PERMISSION_MODE: undefined }, width: 120, height: 50,
      });
      await repl.waitForScreen(ready);
      repl.type('run it');
      await repl.waitForScreen(/Thinking/);
      repl.type('also fix item too');
      await repl.waitForScreen(QUESTION);
      // The command's tail is in the permission box, not cut off.
      await repl.waitFor(() => /Permission required[\s\S]*SHOULD_SEE_THIS_TAIL\.txt[\s\S]*Approve/.test(repl.screen(300)),
        'the tail of the command in the permission box');
      await sleep(1000);
      repl.keys('Enter');
      await sleep(1500);
      assert.match(repl.screen(300), QUESTION);
      assert.equal(server.requestsTo('/v1/messages').length, 1, 'the question is still open');
      assert.equal(existsSync(join(sandbox.cwd, 'SHOULD_SEE_THIS_TAIL.txt')), false);
      // n chooses Deny in the classic menu; the full-screen question takes it with Enter.
      repl.type('n');
      await repl.waitForScreen(/denied by user approval prompt[\s\S]*after the answer/);
      assert.match(toolResultText(server), /denied by user approval prompt/);
      assert.equal(existsSync(join(sandbox.cwd, 'SHOULD_SEE_THIS_TAIL.txt')), false);
      repl.type('/exit');
      await repl.status();
    });
}

// A command taller than the screen: its tail stands on the screen right
// above the question, and the rest of the box is in the terminal's own
// scrollback (neither REPL takes the alternate screen), so all of it can
// be read before answering.
for (const [name, env, ready] of REPLS) {
  test(`${name}: a command taller than the screen shows its tail and keeps its head in the scrollback`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    const command = `echo HEAD_OF_IT ${'word '.repeat(800)}&& touch END_OF_IT.txt`;
    server.queue(reply.toolUse('bash', { command }), reply.text('after the answer'));
    const repl = await startTmux(t, sandbox, {
      env: { ...env, VELLOQ_PERMISSION_MODE: 'workspace-write' }, width: 80, height: 24,
    });
    await repl.waitForScreen(ready);
    repl.type('run it');
    await repl.waitForScreen(QUESTION);
    await repl.waitFor(() => /END_OF_IT\.txt[\s\S]*Approve this tool call\?/.test(repl.screen()),
      'the tail on the visible screen');
    assert.doesNotMatch(repl.screen(), /HEAD_OF_IT/);
    assert.match(repl.screen(300), /Permission required[\s\S]*HEAD_OF_IT[\s\S]*END_OF_IT\.txt/);
    await sleep(1000);
    repl.type('n');
    await repl.waitForScreen(/denied by user approval prompt[\s\S]*after the answer/);
    assert.equal(existsSync(join(sandbox.cwd, 'END_OF_IT.txt')), false);
    repl.type('/exit');
    await repl.status();
  });
}
