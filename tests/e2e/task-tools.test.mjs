// The task tools and SendMessage from the binary: registry tasks, waiting
// for a background agent with TaskOutput, the mailbox lines and reports, and
// a background agent that takes a message as a second turn and then stops
// on a shutdown request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';

function systemText(body) {
  if (body === undefined || body.system === undefined) return '';
  return typeof body.system === 'string' ? body.system : body.system.map((b) => b.text).join('\n\n');
}
const isSubAgent = (request) => systemText(request.body).includes('You are a background sub-agent');
const isParent = (request) => !isSubAgent(request);
const lastUserText = (body) => {
  const content = body.messages.at(-1).content;
  return typeof content === 'string' ? content : content.filter((c) => c.type === 'text').map((c) => c.text).join('');
};

// The tool results of the latest request, in call order.
function results(request) {
  return request.body.messages.at(-1).content.filter((b) => b.type === 'tool_result')
    .map((b) => ({ isError: b.is_error === true, text: toolResultText(b) }));
}

function calls(...list) {
  return { content: list.map(([name, input], i) => ({ type: 'tool_use', id: `toolu_${name}_${i}`, name, input })) };
}

async function runParent(sandbox, env = {}) {
  const r = await sandbox.run(['--dangerously-skip-permissions', '--output-format', 'json', 'prompt', 'go'],
    { env, timeoutMs: 60000 });
  assert.equal(r.timedOut, false, 'velq hung');
  assert.equal(r.code, 0, r.stderr);
  return r;
}

test('TaskCreate, TaskStop twice and TaskUpdate on one registry task', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  let id;
  server.queue(
    calls(['TaskCreate', { prompt: 'index the repo' }]),
    (request) => {
      id = JSON.parse(results(request)[0].text).task_id;
      return calls(['TaskStop', { task_id: id }], ['TaskStop', { task_id: id }],
        ['TaskUpdate', { task_id: id, message: 'still there?' }], ['TaskGet', { task_id: id }]);
    },
    reply.text('done'),
  );
  await runParent(sandbox);
  const [first, second, third] = server.requestsTo('/v1/messages');
  const created = JSON.parse(results(second)[0].text);
  assert.match(created.task_id, /^task_[0-9a-f]{8,}_1$/);
  assert.deepEqual(Object.keys(created), ['created_at', 'description', 'prompt', 'status', 'task_id', 'task_packet']);
  assert.equal(created.status, 'created');
  assert.equal(created.description, null);
  const [stop1, stop2, update, got] = results(third);
  assert.deepEqual(JSON.parse(stop1.text), { message: 'Task stopped', status: 'stopped', task_id: id });
  assert.equal(stop2.isError, true);
  assert.equal(stop2.text, `task ${id} is already in terminal state: stopped`);
  assert.deepEqual(JSON.parse(update.text), { last_message: 'still there?', message_count: 1, status: 'stopped', task_id: id });
  assert.equal(JSON.parse(got.text).messages[0].content, 'still there?');
  const description = first.body.tools.find((tool) => tool.name === 'TaskCreate').description;
  assert.equal(description,
    'Record a task in this session\'s task list (no process is started; use Agent to run work in the background).');
});

test('a background agent awaited with a blocking TaskOutput, and a wait that runs out', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  let quick;
  let slow;
  server.queue(
    calls(['Agent', { description: 'quick', prompt: 'answer fast' }], ['Agent', { description: 'slow', prompt: 'answer slowly' }]),
    (request) => {
      [quick, slow] = results(request).map((r) => JSON.parse(r.text).agentId);
      return calls(['TaskOutput', { agent_id: quick }], ['TaskOutput', { agent_id: slow, timeout_ms: 300 }]);
    },
    reply.text('done'),
  );
  server.queueFor((r) => isSubAgent(r) && lastUserText(r.body) === 'answer fast', reply.text('fast answer', { headersDelayMs: 300 }));
  server.queueFor((r) => isSubAgent(r) && lastUserText(r.body) === 'answer slowly', reply.text('late', { headersDelayMs: 20000 }));
  await runParent(sandbox);
  const parent = server.requestsTo('/v1/messages').filter(isParent);
  const [waited, timedOut] = results(parent[2]);
  assert.equal(waited.isError, false, waited.text);
  const view = JSON.parse(waited.text);
  assert.deepEqual(Object.keys(view), [...Object.keys(view)].sort());
  assert.equal(view.agent_id, quick);
  assert.equal(view.retrieval_status, 'success');
  assert.equal(view.status, 'completed');
  assert.equal(view.result, 'fast answer');
  assert.equal(timedOut.text, `{\n  "agent_id": "${slow}",\n  "retrieval_status": "timeout",\n  "status": "running"\n}`);
});

test('the TaskOutput refusals', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const table = [
    [{}, 'either task_id or agent_id is required'],
    [{ agent_id: '   ' }, 'agent_id must not be empty'],
    [{ task_id: 'task_nope' }, 'task not found: task_nope'],
    [{ agent_id: 'agent-404', block: false }, 'agent not found: agent-404'],
    [{ agent_id: '../outside', block: false }, 'agent not found: ../outside'],
    [{ agent_id: '', task_id: 'task_nope' }, 'agent_id must not be empty'],
  ];
  server.queue(calls(...table.map(([input]) => ['TaskOutput', input])), reply.text('done'));
  await runParent(sandbox);
  const got = results(server.requestsTo('/v1/messages')[1]);
  table.forEach(([, text], i) => {
    assert.equal(got[i].isError, true, `${i}: ${got[i].text}`);
    assert.equal(got[i].text, text);
  });
});

test('SendMessage: a plain message, the empty broadcast and the refusals', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const refusals = [
    [{ to: ' ', message: 'x', summary: 's' }, 'to must not be empty'],
    [{ to: 'a@b', message: 'x', summary: 's' }, 'to must be a bare teammate name or "*" \u2014 there is only one team per session'],
    [{ to: 'bob', message: 'x' }, 'summary is required when message is a string'],
    [{ to: '*', message: { type: 'shutdown_request' } }, 'structured messages cannot be broadcast (to: "*")'],
    [{ to: 'bob', message: null }, 'message must be a string or a structured object'],
    [{ to: 'bob', message: { type: 'SHUTDOWN_REQUEST' } },
      'unknown structured message type: SHUTDOWN_REQUEST (expected one of: shutdown_request, shutdown_response, plan_approval_response)'],
    [{ to: 'team-lead', message: { type: 'shutdown_response', request_id: 'r', approve: false } },
      'reason is required when rejecting a shutdown request'],
  ];
  server.queue(
    calls(['SendMessage', { to: '*', message: 'anyone?' }]),
    calls(['SendMessage', { to: 'bo b', message: 'hello', summary: 'greeting' }],
      ...refusals.map(([input]) => ['SendMessage', input])),
    reply.text('done'),
  );
  await runParent(sandbox);
  const [, second, third] = server.requestsTo('/v1/messages');
  assert.deepEqual(JSON.parse(results(second)[0].text),
    { message: 'No teammates to broadcast to (empty inbox directory)', recipients: [], success: true });
  const [sent, ...refused] = results(third);
  const report = JSON.parse(sent.text);
  assert.equal(report.message, "Message sent to bo b's inbox");
  assert.equal(report.routing.target, '@bo b');
  assert.ok(report.mailbox_path.endsWith(join('.velloq-inbox', 'bo_b.jsonl')), report.mailbox_path);
  const line = JSON.parse((await readFile(report.mailbox_path, 'utf8')).trim());
  assert.deepEqual(Object.keys(line), ['from', 'to', 'text', 'summary', 'timestamp', 'kind']);
  assert.equal(line.to, 'bo b');
  assert.equal(line.from, 'team-lead');
  refusals.forEach(([, text], i) => {
    assert.equal(refused[i].isError, true);
    assert.equal(refused[i].text, text);
  });
});

test('a background agent takes a message as its next turn, then stops on a shutdown request', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  let agent;
  let shutdown;
  server.queue(
    calls(['Agent', { description: 'worker', prompt: 'start working' }]),
    (request) => {
      agent = JSON.parse(results(request)[0].text).agentId;
      return calls(['SendMessage', { to: agent, message: 'also check the docs', summary: 'more work' }]);
    },
    calls(['Sleep', { duration_ms: 2500 }]),
    () => calls(['SendMessage', { to: agent, message: { type: 'shutdown_request', reason: 'enough' } }]),
    (request) => {
      shutdown = JSON.parse(results(request)[0].text);
      return calls(['Sleep', { duration_ms: 1500 }]);
    },
    reply.text('done'),
  );
  server.queueFor(isSubAgent, reply.text('first turn done', { headersDelayMs: 1200 }),
    reply.text('never seen', { headersDelayMs: 20000 }));
  await runParent(sandbox);
  const subs = server.requestsTo('/v1/messages').filter(isSubAgent);
  assert.equal(subs.length, 2);
  const second = lastUserText(subs[1].body);
  assert.ok(second.startsWith('<mailbox-message from="team-lead">'), second);
  assert.ok(second.includes('also check the docs'), second);
  assert.ok(second.endsWith('</mailbox-message>'), second);
  assert.equal(shutdown.live_abort_signaled, true);
  assert.equal(shutdown.target, agent);
  const manifest = JSON.parse(await readFile(join(sandbox.cwd, '.velloq-agents', `${agent}.json`), 'utf8'));
  assert.equal(manifest.status, 'stopped');
});
