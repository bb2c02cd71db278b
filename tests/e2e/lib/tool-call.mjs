// One prompt whose scripted model calls one tool, then answers "done": the
// tool result that velq sent back with the second model request, as the
// model sees it.
import assert from 'node:assert/strict';
import { sandboxFor } from './velq.mjs';
import { reply, startMockModelServer } from './mock-model-server.mjs';

/** The text of a tool_result block (a string, or its text parts joined). */
export function toolResultText(block) {
  return typeof block.content === 'string'
    ? block.content
    : block.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
}

/**
 * Runs `velq [args] --output-format json prompt go` in a fresh sandbox (or
 * `options.sandbox`). `input` may be a function of the sandbox; `setup` runs
 * before velq starts. `jsonStdout: false` skips the check that stdout is one
 * JSON document. Returns { isError, text, sandbox, server, result }.
 */
export async function runToolCall(t, {
  tool, input, setup, args = ['--dangerously-skip-permissions'], env, stdin, timeoutMs = 30000, sandbox,
  jsonStdout = true,
}) {
  const server = await startMockModelServer(t);
  const box = sandbox ?? await sandboxFor(t);
  await box.writeVelloqConfig({ baseUrl: server.baseUrl });
  if (setup) await setup(box);
  const call = typeof input === 'function' ? input(box) : input;
  server.queue(reply.toolUse(tool, call, { id: 'toolu_call' }), reply.text('done'));
  const result = await box.run([...args, '--output-format', 'json', 'prompt', 'go'], { timeoutMs, env, stdin });
  assert.equal(result.timedOut, false, 'velq hung');
  assert.equal(result.code, 0, result.stderr);
  if (jsonStdout) assert.equal(JSON.parse(result.stdout).message, 'done');
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2);
  const block = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.ok(block, JSON.stringify(requests[1].body.messages.at(-1)));
  return { isError: block.is_error === true, text: toolResultText(block), sandbox: box, server, result };
}

/**
 * One turn of `velq [args] --output-format json prompt go` in which the
 * scripted model makes `calls` ([name, input] pairs) at once, then answers
 * "done". Returns { texts, blocks, result }: the tool results velq sent
 * back, in the order of the calls.
 */
export async function runToolCalls(server, sandbox, calls, { args = [], env, timeoutMs = 60000 } = {}) {
  server.queue({
    content: calls.map(([name, input], i) => ({ type: 'tool_use', id: `toolu_${i}`, name, input })),
  }, reply.text('done'));
  const result = await sandbox.run([...args, '--output-format', 'json', 'prompt', 'go'], { env, timeoutMs });
  assert.equal(result.timedOut, false, 'velq hung');
  assert.equal(result.code, 0, result.stderr);
  const last = server.requestsTo('/v1/messages').at(-1);
  const blocks = last.body.messages.at(-1).content.filter((b) => b.type === 'tool_result');
  assert.equal(blocks.length, calls.length, JSON.stringify(blocks));
  return { texts: blocks.map(toolResultText), blocks, result };
}

/**
 * Queues a turn of two parallel read_file calls (call_a on a.txt, call_b on
 * b.txt) whose argument deltas interleave, then "Both read.", and runs
 * `velq --output-format json prompt "read both"`. Returns the run's result.
 */
export async function runInterleavedReads(sandbox, server, run) {
  await sandbox.writeFile('a.txt', 'alpha holds the apple\n');
  await sandbox.writeFile('b.txt', 'bravo holds the banana\n');
  server.queue({
    content: [
      { type: 'tool_use', id: 'call_a', name: 'read_file', input: { path: 'a.txt' } },
      { type: 'tool_use', id: 'call_b', name: 'read_file', input: { path: 'b.txt' } },
    ],
    interleaveToolCalls: true,
    deltaSize: 3,
  }, reply.text('Both read.'));
  return run(['--output-format', 'json', 'prompt', 'read both']);
}
