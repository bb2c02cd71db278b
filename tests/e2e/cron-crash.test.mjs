// What a killed `velq cron daemon` leaves behind, from the binary: the
// firing it was running is recorded as interrupted by the next tick (never
// fired again), and the processes of its turn end with it. Beside it: the
// options a firing runs with, an unreadable store, the switched-off cron
// tools.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { readdirSync, readFileSync, readlinkSync } from 'node:fs';
import { mkdir, readFile, rm, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';
import { velqBinary } from './lib/velq.mjs';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// Every process whose working directory lies in `root`: the velq processes
// of a trial and what their turns started.
function processesIn(root) {
  const found = [];
  for (const name of readdirSync('/proc')) {
    if (!/^\d+$/.test(name)) continue;
    try {
      const cwd = readlinkSync(`/proc/${name}/cwd`);
      if (cwd !== root && !cwd.startsWith(`${root}/`)) continue;
      const stat = readFileSync(`/proc/${name}/stat`, 'utf8');
      if (stat[stat.lastIndexOf(')') + 2] === 'Z') continue;
      found.push({ pid: Number(name), cmd: readFileSync(`/proc/${name}/cmdline`, 'utf8').replaceAll('\0', ' ') });
    } catch {
      // gone meanwhile, or not ours
    }
  }
  return found;
}

async function waitNoneIn(root, ms) {
  const until = Date.now() + ms;
  let left = processesIn(root);
  while (left.length > 0 && Date.now() < until) {
    await delay(50);
    left = processesIn(root);
  }
  return left;
}

// The daemon started as a user would start it: not through the sandbox's
// runner, which kills the whole process group once velq exits.
function startDaemon(sandbox, args) {
  const child = spawn(velqBinary(), args, {
    cwd: sandbox.cwd, env: sandbox.env(), stdio: ['ignore', 'pipe', 'pipe'], detached: true,
  });
  let out = '';
  child.stdout.on('data', (d) => { out += d; });
  child.stderr.on('data', (d) => { out += d; });
  const exited = new Promise((r) => child.once('exit', (code, signal) => r({ code, signal })));
  return { child, exited, output: () => out };
}

// A due one-shot entry written straight into the store (between trials, no
// velq runs), so a trial costs one daemon start.
async function addDueAt(sandbox, i, cwd) {
  const path = join(sandbox.configHome, 'crons.json');
  const doc = JSON.parse(await readFile(path, 'utf8').catch(() => '{"version":1,"counter":0,"crons":[]}'));
  doc.counter = i + 1;
  const id = `cron_00000001_${i + 1}`;
  doc.crons.push({
    cron_id: id, schedule: '1', prompt: `job ${i}`, description: null, enabled: true, created_at: 1 + i,
    updated_at: 1 + i, last_run_at: null, run_count: 0, name: null, kind: 'at', tz: null, cwd, next_run_at: 1,
    last_status: null, last_error: null, retry_count: 0, max_retries: 3,
  });
  await writeFile(path, JSON.stringify(doc, null, 2));
  return id;
}

const firstUserText = (request) => {
  const content = request.body?.messages?.[0]?.content;
  if (content === undefined) return '';
  return typeof content === 'string' ? content : content.filter((c) => c.type === 'text').map((c) => c.text).join('');
};

// CRON_KILL_DELAYS=120,900 replays chosen trials; a negative delay kills
// that long after the start, before the firing's first request.
const replay = process.env.CRON_KILL_DELAYS?.split(',').map(Number);

test('kill -9 of the daemon during a firing: the next tick records it interrupted, nothing fires twice, its bash step ends', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  // Most kills land in the firing (measured from its first request: the
  // bash step runs from about the first 100 ms to 1.6 s), some before it.
  const delays = replay ?? Array.from({ length: 20 }, (_, i) =>
    (i % 7 === 3 ? -Math.floor(Math.random() * 1500) : Math.floor(Math.random() * 2200)));
  const ids = [];
  for (const [i, killAfter] of delays.entries()) {
    const token = `1.5${process.pid % 1000}${String(i).padStart(2, '0')}`;
    const command = `echo start >> steps-${i}; sleep ${token}; echo end >> steps-${i}`;
    server.queueFor((r) => firstUserText(r) === `job ${i}`,
      reply.toolUse('bash', { command }, { id: `toolu_${i}` }), reply.text(`fired ${i}`));
    ids.push(await addDueAt(sandbox, i, sandbox.cwd));

    const before = server.requests.length;
    const daemon = startDaemon(sandbox, ['--dangerously-skip-permissions', 'cron', 'daemon']);
    if (killAfter >= 0) {
      await server.waitForRequests(before + 1, { timeoutMs: 60000 }).catch(() => {});
      await delay(killAfter);
    } else {
      await delay(-killAfter);
    }
    process.kill(daemon.child.pid, 'SIGKILL');
    await daemon.exited;
    const left = await waitNoneIn(sandbox.root, 6000);
    for (const p of left) {
      try { process.kill(p.pid, 'SIGKILL'); } catch { /* gone */ }
    }
    t.diagnostic(`trial ${i}: killed ${killAfter >= 0 ? `${killAfter} ms after the firing's first request` : `${-killAfter} ms after the start`}`);
    assert.deepEqual(left.map((p) => p.cmd), [], `trial ${i} (${killAfter}): still running after the daemon was killed`);
  }

  // The next tick settles what the kills cut short and fires (once) what
  // they left unstarted; a second one finds nothing to do.
  const tick = await sandbox.run(['--dangerously-skip-permissions', 'cron', 'tick'], { timeoutMs: 120000 });
  assert.equal(tick.code, 0, tick.stderr);
  const again = await sandbox.run(['cron', 'tick']);
  assert.equal(again.stdout, '');
  const listed = await sandbox.run(['cron', 'list']);
  const lines = listed.stdout.trim().split('\n').filter((l) => l.startsWith('cron_'));
  assert.equal(lines.length, delays.length, listed.stdout);
  const outcomes = {};
  for (const [i, id] of ids.entries()) {
    const where = `trial ${i} (${delays[i]})`;
    const line = lines.find((l) => l.startsWith(`${id} `));
    const status = /last=(\S+)/.exec(line ?? '')?.[1];
    outcomes[status] = (outcomes[status] ?? 0) + 1;
    assert.ok(line.startsWith(`${id}  [disabled] at(1) next=- runs=1 last=`), `${where}: ${line}`);
    assert.ok(status === 'ok' || status === 'interrupted', `${where}: ${line}`);
    const firings = server.requests.filter((r) => r.path === '/v1/messages' && r.body.messages.length === 1 &&
      firstUserText(r) === `job ${i}`);
    assert.ok(firings.length <= 1, `${where}: fired ${firings.length} times`);
    const steps = await readFile(join(sandbox.cwd, `steps-${i}`), 'utf8').catch(() => '');
    assert.ok(steps.split('start').length - 1 <= 1, `${where}: the bash step ran twice: ${steps}`);
  }
  const interrupted = JSON.parse(await readFile(join(sandbox.configHome, 'crons.json'), 'utf8')).crons
    .filter((c) => c.last_status === 'interrupted');
  for (const c of interrupted) {
    assert.equal(c.enabled, false);
    assert.equal(c.claim, null);
    assert.match(c.last_error, /^the velq process that fired it \(pid \d+\) ended before the run finished$/);
  }
  t.diagnostic(`outcomes: ${JSON.stringify(outcomes)}`);
  assert.ok(interrupted.length > 0, 'no kill landed inside a firing');
});

test('a recurring entry cut short is interrupted and planned for its next occurrence', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('never finished', { stopAfterEvents: 2, stopMode: 'hang' }));
  const added = await sandbox.run(['--output-format', 'json', 'cron', 'add', '--every', '3600', '--prompt', 'hourly']);
  const entry = JSON.parse(added.stdout).cron;
  // Due now.
  const storePath = join(sandbox.configHome, 'crons.json');
  const doc = JSON.parse(await readFile(storePath, 'utf8'));
  doc.crons[0].next_run_at = 1;
  await writeFile(storePath, JSON.stringify(doc));

  const daemon = startDaemon(sandbox, ['cron', 'daemon']);
  await server.waitForRequests(1, { predicate: (r) => r.path === '/v1/messages', timeoutMs: 20000 });
  process.kill(daemon.child.pid, 'SIGKILL');
  await daemon.exited;
  assert.deepEqual((await waitNoneIn(sandbox.root, 4000)).map((p) => p.cmd), []);

  const tick = await sandbox.run(['cron', 'tick']);
  assert.equal(tick.code, 0, tick.stderr);
  assert.equal(tick.stdout, '');
  const listed = await sandbox.run(['cron', 'list']);
  assert.match(listed.stdout, new RegExp(`^${entry.cron_id}  \\[enabled\\] every\\(3600\\) next=(\\d+) runs=1 last=interrupted `));
  const next = Number(/next=(\d+)/.exec(listed.stdout)[1]);
  assert.ok(next > Date.now() / 1000 + 3000, listed.stdout);
  assert.equal(server.requestsTo('/v1/messages').length, 1);
});

// velloq.json whose model is mapped to the subscription mode first (no
// token exists) and to the api-key mode second.
function twoModeConfig(baseUrl) {
  return {
    auth_modes: {
      subscription: { anthropic: { baseUrl, authFile: '~/no-such-credentials.json' } },
      'api-key': { anthropic: { baseUrl, apiKey: 'test-api-key' } },
    },
    models: {
      'claude-opus-4-6': {
        name: 'claude-opus-4-6',
        input: ['text'],
        providers: {
          subscription: { provider: 'anthropic', model: 'claude-opus-4-6', api: 'anthropic-messages' },
          'api-key': { provider: 'anthropic', model: 'claude-opus-4-6', api: 'anthropic-messages' },
        },
      },
    },
  };
}

test('a firing runs with the --auth, --model and permission options given to velq cron', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  await sandbox.writeVelloqConfig({ raw: twoModeConfig(server.baseUrl) });
  const added = await sandbox.run(['--output-format', 'json', 'cron', 'add', '--every', '3600', '--prompt', 'hi']);
  const { cron_id: id } = JSON.parse(added.stdout).cron;

  const plain = await sandbox.run(['cron', 'run', id]);
  assert.match(plain.stdout, new RegExp(`run ${id}: error: .*subscription`), plain.stdout + plain.stderr);
  assert.equal(server.requestsTo('/v1/messages').length, 0);

  server.queue(reply.text('with the key'));
  const keyed = await sandbox.run(['--auth', 'api-key', 'cron', 'run', id], { timeoutMs: 30000 });
  assert.equal(keyed.code, 0, keyed.stderr);
  assert.ok(keyed.stdout.endsWith(`run ${id}: ok\n`), keyed.stdout);
  const [request] = server.requestsTo('/v1/messages');
  assert.equal(request.headers['x-api-key'], 'test-api-key');

  // --permission-mode: read-only refuses the write the model asks for.
  server.queue(reply.toolUse('write_file', { path: 'out.txt', content: 'x' }, { id: 'toolu_w' }), reply.text('no'));
  const readOnly = await sandbox.run(['--auth', 'api-key', '--permission-mode', 'read-only', 'cron', 'run', id],
    { env: { VELLOQ_PERMISSION_MODE: 'danger-full-access' }, timeoutMs: 30000 });
  assert.equal(readOnly.code, 0, readOnly.stderr);
  const refused = server.requestsTo('/v1/messages').at(-1).body.messages.at(-1).content
    .find((b) => b.type === 'tool_result');
  assert.match(toolResultText(refused), /current mode is read-only/);

  // --model: the request names it.
  await sandbox.writeVelloqConfig({ raw: {
    ...twoModeConfig(server.baseUrl),
    models: { ...twoModeConfig(server.baseUrl).models, other: {
      name: 'other', input: ['text'], providers: { 'api-key': { provider: 'anthropic', model: 'other-model' } } } },
  } });
  server.queue(reply.text('other'));
  const other = await sandbox.run(['--model', 'other', 'cron', 'run', id], { timeoutMs: 30000 });
  assert.equal(other.code, 0, other.stderr);
  assert.equal(server.requestsTo('/v1/messages').at(-1).body.model, 'other-model');
});

test('an unreadable cron store is reported by name, not listed as empty', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const storePath = join(sandbox.configHome, 'crons.json');
  // A session for `/cron` to run in.
  server.queue(reply.text('ok'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  for (const [what, prepare] of [
    ['malformed', () => writeFile(storePath, '{"crons": [')],
    ['a directory', async () => { await rm(storePath, { force: true }); await mkdir(storePath); }],
  ]) {
    await prepare();
    const listed = await sandbox.run(['cron', 'list']);
    assert.equal(listed.code, 1, `${what}: ${listed.stdout}`);
    assert.ok(!listed.stdout.includes('No scheduled tasks'), `${what}: ${listed.stdout}`);
    const errors = listed.stderr.split('\n').filter((l) => l.includes(storePath));
    assert.equal(errors.length, 1, `${what}: ${listed.stderr}`);
    assert.ok(errors[0].startsWith(`error: cannot read the cron store ${storePath}: `), errors[0]);
    const slash = await sandbox.run(['--resume', 'latest', '/cron']);
    assert.notEqual(slash.code, 0, `${what}: ${slash.stdout}`);
    assert.ok(!slash.stdout.includes('No scheduled tasks'), `${what}: ${slash.stdout}`);
    assert.ok(slash.stderr.startsWith(`cannot read the cron store ${storePath}: `), `${what}: ${slash.stderr}`);
  }
});

test('with VELLOQ_DISABLE_CRON_TOOLS on, a cron tool call gets the switch text', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.toolUse('CronList', {}, { id: 'toolu_cl' }), reply.toolUse('CronCreate',
    { schedule: '* * * * *', prompt: 'x' }, { id: 'toolu_cc' }), reply.text('done'));
  const r = await sandbox.run(['--dangerously-skip-permissions', 'prompt', 'list them'], {
    env: { VELLOQ_DISABLE_CRON_TOOLS: '1' }, timeoutMs: 30000,
  });
  assert.equal(r.code, 0, r.stderr);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 3);
  assert.ok(!requests[0].body.tools.some((tool) => tool.name.startsWith('Cron')));
  for (const request of requests.slice(1)) {
    const result = request.body.messages.at(-1).content.find((b) => b.type === 'tool_result');
    assert.equal(result.is_error, true);
    assert.equal(toolResultText(result), 'cron tools are disabled: this host owns scheduling and will never fire ' +
      'velq crons — use the host\'s scheduler instead');
  }
});
