// A background sub-agent whose velq was killed, from the binary: its
// manifest names its owner, and readers in a new process see it stopped
// ("owner exited") instead of running for ever. Beside it: the model a
// sub-agent runs on when its default model is not configured, and a failed
// sub-agent reported as failed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync } from 'node:fs';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';
import { velqBinary } from './lib/velq.mjs';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

function systemText(body) {
  if (body?.system === undefined) return '';
  return typeof body.system === 'string' ? body.system : body.system.map((b) => b.text).join('\n\n');
}
const isSubAgent = (request) => systemText(request.body).includes('sub-agent');
const firstUserText = (request) => {
  const content = request.body?.messages?.[0]?.content;
  if (content === undefined) return '';
  return typeof content === 'string' ? content : content.filter((c) => c.type === 'text').map((c) => c.text).join('');
};
// The sub-agent of trial `i` (not of trial 1i).
const worksOn = (request, i) => new RegExp(`work on ${i}(?!\\d)`).test(firstUserText(request));
const toolResults = (request) => request.body.messages.at(-1).content.filter((b) => b.type === 'tool_result');

function manifests(dir) {
  try {
    return readdirSync(dir).filter((n) => /^agent-\d+\.json$/.test(n));
  } catch {
    return [];
  }
}

// AGENT_KILL_DELAYS=0,250 replays chosen trials (ms after the manifest appeared).
const replay = process.env.AGENT_KILL_DELAYS?.split(',').map(Number);

test('kill -9 of velq prompt while its background sub-agent runs: a new process sees the agent stopped, owner exited', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const store = join(sandbox.cwd, '.velloq-agents');
  const delays = replay ?? Array.from({ length: 20 }, () => Math.floor(Math.random() * 600));
  const ids = [];
  for (const [i, killAfter] of delays.entries()) {
    // The parent is still at its turn (its next answer is slow) when it dies.
    server.queueFor((r) => !isSubAgent(r) && firstUserText(r) === `start ${i}`,
      reply.toolUse('Agent', { description: `job ${i}`, prompt: `work on ${i}` }, { id: `toolu_a${i}` }),
      reply.text('launched', { headersDelayMs: 20000 }));
    // The sub-agent's model takes its time: the REPL dies while it waits.
    server.queueFor((r) => isSubAgent(r) && worksOn(r, i),
      reply.text('too late', { headersDelayMs: 20000 }));
    const known = new Set(manifests(store));
    const repl = spawn(velqBinary(), ['--dangerously-skip-permissions', 'prompt', `start ${i}`], {
      cwd: sandbox.cwd, env: sandbox.env(), stdio: ['ignore', 'ignore', 'ignore'], detached: true,
    });
    const exited = new Promise((r) => repl.once('exit', r));
    let fresh = [];
    const until = Date.now() + 60000;
    while (fresh.length === 0 && Date.now() < until) {
      await delay(20);
      fresh = manifests(store).filter((n) => !known.has(n));
    }
    await delay(killAfter);
    process.kill(repl.pid, 'SIGKILL');
    await exited;
    t.diagnostic(`trial ${i}: killed ${killAfter} ms after the manifest appeared`);
    assert.equal(fresh.length, 1, `trial ${i}: no manifest appeared`);
    ids.push(fresh[0].replace(/\.json$/, ''));
  }

  // One new process reads them all: TaskList, then TaskGet of each.
  server.queue(
    reply.toolUse('TaskList', {}, { id: 'toolu_list' }),
    { content: ids.map((id, n) => ({ type: 'tool_use', id: `toolu_get${n}`, name: 'TaskGet', input: { task_id: id } })) },
    reply.toolUse('TaskOutput', { agent_id: ids[0], block: false }, { id: 'toolu_out' }),
    reply.text('checked'),
  );
  const check = await sandbox.run(['--dangerously-skip-permissions', 'prompt', 'check the agents'], { timeoutMs: 120000 });
  assert.equal(check.code, 0, check.stderr);
  const requests = server.requestsTo('/v1/messages').filter((r) => firstUserText(r) === 'check the agents');
  assert.equal(requests.length, 4);
  const listed = JSON.parse(toolResultText(toolResults(requests[1])[0]));
  const byId = new Map(listed.background_agents.map((a) => [a.agent_id, a]));
  for (const [i, id] of ids.entries()) {
    assert.equal(byId.get(id)?.status, 'stopped', `trial ${i} (${delays[i]} ms): ${JSON.stringify(byId.get(id))}`);
  }
  const gets = toolResults(requests[2]);
  assert.equal(gets.length, ids.length);
  for (const [n, block] of gets.entries()) {
    const view = JSON.parse(toolResultText(block));
    assert.equal(view.agent_id, ids[n]);
    assert.equal(view.status, 'stopped', `trial ${n} (${delays[n]} ms): ${toolResultText(block)}`);
    assert.equal(view.error, 'owner exited');
  }
  const output = JSON.parse(toolResultText(toolResults(requests[3])[0]));
  assert.equal(output.status, 'stopped');
  assert.equal(output.retrieval_status, 'success');
  // Nothing ran twice: each sub-agent asked its model once.
  for (const [i] of ids.entries()) {
    const asked = server.requestsTo('/v1/messages').filter((r) => isSubAgent(r) && worksOn(r, i));
    assert.ok(asked.length <= 1, `trial ${i}: the sub-agent asked ${asked.length} times`);
  }
  // The next writer (this Agent-free check wrote none) leaves readers' view alone on disk.
  const stored = JSON.parse(await readFile(join(store, `${ids[0]}.json`), 'utf8'));
  assert.equal(typeof stored.ownerPid, 'number');
});

// velloq.json that knows only the model "other": the sub-agents' default
// model is not configured.
function otherOnly(baseUrl) {
  return {
    auth_modes: { 'api-key': { anthropic: { baseUrl, apiKey: 'test-api-key' } } },
    models: { other: { name: 'other', input: ['text'], providers: { 'api-key': { provider: 'anthropic', model: 'other-model' } } } },
  };
}

test('an Agent call without a model, its default not configured, runs on the session model and says so; a failed one shows failed', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  await sandbox.writeVelloqConfig({ raw: otherOnly(server.baseUrl) });
  server.queueFor((r) => !isSubAgent(r),
    reply.toolUse('Agent', { description: 'Count', prompt: 'count things', run_in_background: false }, { id: 'toolu_a' }),
    reply.toolUse('Agent', { description: 'Bad', prompt: 'never runs', model: 'nope' }, { id: 'toolu_b' }),
    reply.text('parent done'));
  server.queueFor(isSubAgent, reply.text('three things'));
  const r = await sandbox.run(['--dangerously-skip-permissions', '--model', 'other', 'prompt', 'go'],
    { env: { VELLOQ_AGENT_AUTO_BG_SECS: '0' }, timeoutMs: 60000 });
  assert.equal(r.code, 0, r.stderr);

  const sub = server.requestsTo('/v1/messages').filter(isSubAgent);
  assert.equal(sub.length, 1);
  assert.equal(sub[0].body.model, 'other-model');
  const parent = server.requestsTo('/v1/messages').filter((q) => !isSubAgent(q));
  assert.equal(parent.length, 3);
  const [ran] = toolResults(parent[1]);
  assert.notEqual(ran.is_error, true, toolResultText(ran));
  const shown = JSON.parse(toolResultText(ran));
  assert.equal(shown.status, 'completed');
  assert.equal(shown.model, 'other');
  assert.match(shown.modelNote, /default sub-agent model claude-opus-4-6 is not configured.*session's model other/);

  const [failed] = toolResults(parent[2]);
  assert.equal(failed.is_error, true, toolResultText(failed));
  assert.match(toolResultText(failed), /^sub-agent failed: .*nope/);
  // The turn's tool line: the first Agent succeeded, the second failed.
  // (Standard output is a pipe here: the marks come without colour.)
  assert.ok(r.stdout.includes('Agent ✓  Agent ✗'), r.stdout);
});
