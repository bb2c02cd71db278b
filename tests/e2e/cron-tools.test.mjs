// The cron tools as the model meets them: a scripted model creates, lists
// and deletes scheduled prompts, and the tool results sent back with the
// following requests, together with the store file, show what velq did.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

const ENTRY_KEYS = [
  'cron_id', 'schedule', 'prompt', 'description', 'enabled', 'created_at', 'updated_at', 'last_run_at',
  'run_count', 'name', 'kind', 'tz', 'cwd', 'next_run_at', 'last_status', 'last_error', 'retry_count',
  'max_retries', 'claim',
];

// One prompt whose model makes the given tool calls one after the other,
// then answers "done"; returns each call's tool result.
async function toolCalls(t, calls, { env = {} } = {}) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const steps = typeof calls === 'function' ? calls : () => calls;
  const script = steps();
  server.queue(...script.map(([tool, input], i) => reply.toolUse(tool, input, { id: `toolu_${i}` })), reply.text('done'));
  const result = await sandbox.run(['--dangerously-skip-permissions', '--output-format', 'json', 'prompt', 'go'], {
    timeoutMs: 30000,
    env: { TZ: 'UTC', ...env },
  });
  assert.equal(result.timedOut, false, 'velq hung');
  assert.equal(result.code, 0, result.stderr);
  assert.equal(JSON.parse(result.stdout).message, 'done');
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, script.length + 1);
  const results = requests.slice(1).map((request) => {
    const block = request.body.messages.at(-1).content.find((b) => b.type === 'tool_result');
    assert.ok(block, JSON.stringify(request.body.messages.at(-1)));
    const text = typeof block.content === 'string'
      ? block.content
      : block.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
    return { isError: block.is_error === true, text };
  });
  return { results, sandbox, requests };
}

test('CronCreate stores an entry whose first due time follows the schedule', async (t) => {
  const { results, sandbox } = await toolCalls(t, [
    ['CronCreate', { schedule: '*/5 * * * *', prompt: 'check the build', description: 'every five minutes' }],
    ['CronCreate', { schedule: '0 9 * * 1-5', prompt: 'stand-up notes' }],
  ]);
  for (const r of results) assert.equal(r.isError, false, r.text);
  const [five, weekdays] = results.map((r) => JSON.parse(r.text));
  assert.deepEqual(Object.keys(five), ['created_at', 'cron_id', 'description', 'enabled', 'next_run_at', 'prompt',
    'schedule']);
  assert.match(five.cron_id, /^cron_[0-9a-f]{8,}_1$/);
  assert.equal(five.description, 'every five minutes');
  assert.equal(five.enabled, true);
  assert.equal(five.next_run_at % 300, 0);
  assert.ok(five.next_run_at > five.created_at && five.next_run_at <= five.created_at + 301, JSON.stringify(five));
  assert.match(weekdays.cron_id, /^cron_[0-9a-f]{8,}_2$/);
  assert.equal(weekdays.description, null);
  const due = new Date(weekdays.next_run_at * 1000);
  assert.ok(due.getUTCDay() >= 1 && due.getUTCDay() <= 5, due.toISOString());
  assert.equal(due.getUTCHours(), 9);
  assert.equal(due.getUTCMinutes(), 0);
  assert.ok(weekdays.next_run_at - weekdays.created_at <= 3 * 86400 + 86400, due.toISOString());

  const text = await readFile(join(sandbox.configHome, 'crons.json'), 'utf8');
  assert.ok(text.endsWith('}'), 'no line feed after the last brace');
  const store = JSON.parse(text);
  assert.deepEqual(Object.keys(store), ['version', 'counter', 'crons']);
  assert.equal(store.version, 1);
  assert.equal(store.counter, 2);
  assert.equal(store.crons.length, 2);
  for (const entry of store.crons) assert.deepEqual(Object.keys(entry), ENTRY_KEYS);
  assert.deepEqual(store.crons[0], {
    cron_id: five.cron_id, schedule: '*/5 * * * *', prompt: 'check the build', description: 'every five minutes',
    enabled: true, created_at: five.created_at, updated_at: five.created_at, last_run_at: null, run_count: 0,
    name: null, kind: 'cron', tz: null, cwd: null, next_run_at: five.next_run_at, last_status: null,
    last_error: null, retry_count: 0, max_retries: 3, claim: null,
  });
  assert.equal(store.crons[1].next_run_at, weekdays.next_run_at);
});

test('CronCreate refuses what it cannot schedule; CronDelete an unknown id', async (t) => {
  const { results, sandbox } = await toolCalls(t, [
    ['CronCreate', { schedule: '*/5 * *', prompt: 'p' }],
    ['CronCreate', { schedule: '61 * * * *', prompt: 'p' }],
    ['CronCreate', { prompt: 'p' }],
    ['CronDelete', { cron_id: 'cron_00000000_9' }],
    ['CronList', {}],
  ]);
  assert.deepEqual(results.slice(0, 4), [
    { isError: true, text: 'cron schedule must have 5 fields, got: "*/5 * *"' },
    { isError: true, text: 'invalid cron expression "61 * * * *": minute: 61 is out of range 0-59' },
    { isError: true, text: 'missing field `schedule`' },
    { isError: true, text: 'cron not found: cron_00000000_9' },
  ]);
  assert.deepEqual(JSON.parse(results[4].text), { count: 0, crons: [] });
  await assert.rejects(readFile(join(sandbox.configHome, 'crons.json')), { code: 'ENOENT' });
});

test('CronList shows every entry and CronDelete removes one', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const run = async (calls) => {
    server.queue(...calls.map(([tool, input], i) => reply.toolUse(tool, input, { id: `toolu_${i}` })),
      reply.text('done'));
    const before = server.requestsTo('/v1/messages').length;
    const result = await sandbox.run(['--dangerously-skip-permissions', '--output-format', 'json', 'prompt', 'go'],
      { timeoutMs: 30000, env: { TZ: 'UTC' } });
    assert.equal(result.code, 0, result.stderr);
    return server.requestsTo('/v1/messages').slice(before + 1).map((request) => {
      const block = request.body.messages.at(-1).content.find((b) => b.type === 'tool_result');
      const text = typeof block.content === 'string' ? block.content : block.content.map((c) => c.text).join('');
      return { isError: block.is_error === true, text };
    });
  };
  // Two velq processes, one after the other, on the same store.
  const [created] = await run([['CronCreate', { schedule: '30 0 9 * * *', prompt: 'six fields' }]]);
  const id = JSON.parse(created.text).cron_id;
  const [listed, removed, after] = await run([
    ['CronList', {}],
    ['CronDelete', { cron_id: id }],
    ['CronList', {}],
  ]);
  const list = JSON.parse(listed.text);
  assert.equal(list.count, 1);
  assert.deepEqual(Object.keys(list.crons[0]), ['created_at', 'cron_id', 'description', 'enabled', 'last_run_at',
    'prompt', 'run_count', 'schedule']);
  assert.equal(list.crons[0].cron_id, id);
  assert.equal(list.crons[0].schedule, '30 0 9 * * *');
  assert.equal(list.crons[0].run_count, 0);
  assert.equal(list.crons[0].last_run_at, null);
  assert.deepEqual(JSON.parse(removed.text), {
    cron_id: id, message: 'Cron entry removed', schedule: '30 0 9 * * *', status: 'deleted',
  });
  assert.deepEqual(JSON.parse(after.text), { count: 0, crons: [] });
  const store = JSON.parse(await readFile(join(sandbox.configHome, 'crons.json'), 'utf8'));
  assert.deepEqual(store, { version: 1, counter: 1, crons: [] });
});

test('VELLOQ_CRON_STORE names the store; the switch hides the tools', async (t) => {
  const sandboxDir = await sandboxFor(t);
  const storePath = join(sandboxDir.root, 'jobs', 'mine.json');
  const { results, sandbox } = await toolCalls(t, [['CronCreate', { schedule: '* * * * *', prompt: 'p' }]], {
    env: { VELLOQ_CRON_STORE: storePath },
  });
  assert.equal(results[0].isError, false, results[0].text);
  assert.equal(JSON.parse(await readFile(storePath, 'utf8')).crons.length, 1);
  await assert.rejects(readFile(join(sandbox.configHome, 'crons.json')), { code: 'ENOENT' });

  const off = await toolCalls(t, [['CronList', {}]], { env: { VELLOQ_DISABLE_CRON_TOOLS: ' Yes ' } });
  assert.equal(off.results[0].isError, true, off.results[0].text);
  const offered = off.requests[0].body.tools.map((tool) => tool.name);
  assert.equal(offered.some((name) => name.startsWith('Cron')), false, offered.join(', '));
});
