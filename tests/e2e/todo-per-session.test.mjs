// Sessions that share a workspace never see each other's todo list: a
// TodoWrite's "oldTodos" is the calling session's own last list, while
// .velloq-todos.json keeps the workspace's latest one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';

const item = (content) => ({ content, activeForm: `doing ${content}`, status: 'pending' });

// The JSON of every TodoWrite result the model was sent, in order.
const todoResults = (server) => server.requestsTo('/v1/messages')
  .flatMap((r) => {
    const last = r.body.messages.at(-1);
    return Array.isArray(last.content) ? last.content.filter((b) => b.type === 'tool_result') : [];
  })
  .map((b) => JSON.parse(toolResultText(b)));

test("oldTodos is the session's own list, not another session's in the same workspace", async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const run = () => sandbox.run(['--permission-mode', 'workspace-write', '--output-format', 'json', 'prompt', 'go']);

  // Session A writes its list twice: the second call sees the first.
  server.queue(reply.toolUse('TodoWrite', { todos: [item('a1')] }, { id: 'toolu_a1' }),
    reply.toolUse('TodoWrite', { todos: [item('a1'), item('a2')] }, { id: 'toolu_a2' }), reply.text('done'));
  const first = await run();
  assert.equal(first.code, 0, first.stderr);
  // Session B, in the same workspace, starts from nothing of A's.
  server.queue(reply.toolUse('TodoWrite', { todos: [item('b1')] }, { id: 'toolu_b1' }), reply.text('done'));
  const second = await run();
  assert.equal(second.code, 0, second.stderr);

  const results = todoResults(server);
  assert.equal(results.length, 3, JSON.stringify(results));
  assert.deepEqual(results[0].oldTodos, []);
  assert.deepEqual(results[1].oldTodos, [item('a1')]);
  assert.deepEqual(results[2].oldTodos, [], "session B was shown session A's list");
  assert.deepEqual(JSON.parse(await readFile(join(sandbox.cwd, '.velloq-todos.json'), 'utf8')), [item('b1')]);
});
