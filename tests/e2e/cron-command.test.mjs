// `velq cron` and `/cron` from the binary: entries added by the command or
// the slash command are listed, fired by `cron tick`, `cron run` and the
// daemon against the mock model, and their outcome lands in the store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, readFile, readdir, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';
import { sandboxFor } from './lib/velq.mjs';

const ENTRY_KEYS = [
  'created_at', 'cron_id', 'cwd', 'description', 'enabled', 'kind', 'last_error', 'last_run_at', 'last_status',
  'max_retries', 'name', 'next_run_at', 'prompt', 'retry_count', 'run_count', 'schedule', 'tz', 'updated_at',
];

async function store(sandbox) {
  return JSON.parse(await readFile(join(sandbox.configHome, 'crons.json'), 'utf8'));
}

async function add(sandbox, args) {
  const r = await sandbox.run(['--output-format', 'json', 'cron', 'add', ...args]);
  assert.equal(r.code, 0, r.stderr);
  return JSON.parse(r.stdout).cron;
}

// The session files below a workspace.
async function sessionFiles(dir) {
  const root = join(dir, '.velq', 'sessions');
  const out = [];
  for (const part of (await readdir(root).catch(() => [])).filter((d) => !d.startsWith('.'))) {
    for (const f of await readdir(join(root, part))) if (f.endsWith('.jsonl')) out.push(join(root, part, f));
  }
  return out;
}

test('add, list, enable, disable and remove from the command line', async (t) => {
  const sandbox = await sandboxFor(t);
  const empty = await sandbox.run(['cron']);
  assert.equal(empty.code, 0, empty.stderr);
  assert.equal(empty.stdout,
    'No scheduled tasks. Add one with: velq cron add --schedule "0 9 * * *" --prompt "…"\n');
  const emptyJson = await sandbox.run(['--output-format', 'json', 'cron', 'list']);
  assert.deepEqual(JSON.parse(emptyJson.stdout), { count: 0, crons: [] });

  const added = await sandbox.run(['--output-format', 'json', 'cron', 'add', '--every', '60', '--prompt', 'hello world']);
  assert.equal(added.code, 0, added.stderr);
  assert.ok(added.stdout.endsWith('}\n') && !added.stdout.endsWith('\n\n'));
  const doc = JSON.parse(added.stdout);
  assert.deepEqual(Object.keys(doc), ['action', 'cron']);
  assert.equal(doc.action, 'created');
  const entry = doc.cron;
  assert.deepEqual(Object.keys(entry), ENTRY_KEYS);
  assert.equal(entry.kind, 'every');
  assert.equal(entry.schedule, '60');
  assert.equal(entry.next_run_at, entry.created_at + 60);
  assert.equal(entry.enabled, true);
  assert.deepEqual((await store(sandbox)).crons.map((c) => c.cron_id), [entry.cron_id]);

  const long = 'x'.repeat(61);
  const second = await add(sandbox, ['--schedule', '0 9 * * *', '--tz', 'UTC', '--name', 'daily', '--prompt', long]);
  const listed = await sandbox.run(['cron', 'ls']);
  // Each entry, then where, in which zone and when (local time) it fires next.
  const lines = listed.stdout.split('\n');
  assert.equal(lines.length, 5, listed.stdout);
  assert.equal(lines[0],
    `${entry.cron_id}  [enabled] every(60) next=${entry.next_run_at} runs=0 last=-  name=-  prompt="hello world"`);
  assert.match(lines[1], /^ {4}dir="[^"]+"  tz=local  next run \d{4}-\d\d-\d\d \d\d:\d\d \S+$/);
  assert.ok(lines[1].includes(`dir="${sandbox.cwd}"`), lines[1]);
  assert.equal(lines[2], `${second.cron_id}  [enabled] cron(0 9 * * *) next=${second.next_run_at} runs=0 last=-  ` +
    `name=daily  prompt="${'x'.repeat(60)}…"`);
  assert.match(lines[3], /^ {4}dir="[^"]+"  tz=UTC  next run \d{4}-\d\d-\d\d \d\d:\d\d \S+$/);

  const disabled = await sandbox.run(['cron', 'disable', entry.cron_id]);
  assert.match(disabled.stdout, new RegExp(`^disabled: ${entry.cron_id}  \\[disabled\\] every\\(60\\)`));
  const enabled = await sandbox.run(['--output-format', 'json', 'cron', 'enable', entry.cron_id]);
  assert.equal(JSON.parse(enabled.stdout).cron.enabled, true);
  const removed = await sandbox.run(['cron', 'delete', entry.cron_id]);
  assert.match(removed.stdout, new RegExp(`^removed: ${entry.cron_id} `));
  assert.deepEqual((await store(sandbox)).crons.map((c) => c.cron_id), [second.cron_id]);
});

test('cron errors end with status 2 for wrong words and 1 for a failed action', async (t) => {
  const sandbox = await sandboxFor(t);
  const cases = [
    [['LIST'], 'unknown cron subcommand "LIST"; expected: add | list | remove | enable | disable | run | tick | daemon'],
    [['add', '--every', '60'], '`cron add` requires --prompt <text>'],
    [['add', '--prompt', '--every', '60'], '`cron add` requires --prompt <text>'],
    [['add', '--prompt', 'p', '--every='], '`cron add` requires one of --schedule <cron> | --every <secs> | --at <unix_ts>'],
    [['add', '--prompt', 'p', '--every', '60', '--at', '1'], '`cron add` accepts exactly one of --schedule | --every | --at'],
    [['add', '--prompt', 'p', '--schedule', '* *'], 'cron schedule must have 5 fields, got: "* *"'],
    [['rm', '-f'], '`cron remove` requires a <cron_id>'],
    [['run', 'cron_nope'], 'cron not found: cron_nope'],
  ];
  // 2 for words the command does not take, 1 for what failed.
  const failedAction = (args) => args[0] === 'run' || args.includes('--schedule');
  for (const [args, text] of cases) {
    const code = failedAction(args) ? 1 : 2;
    const r = await sandbox.run(['cron', ...args]);
    assert.equal(r.code, code, `${args}: ${r.stdout}`);
    assert.ok(r.stderr.includes(`error: ${text}\n`), `${args}: ${r.stderr}`);
    const json = await sandbox.run(['--output-format', 'json', 'cron', ...args]);
    assert.equal(json.code, code);
    assert.ok(JSON.stringify(JSON.parse(json.stdout)).includes(JSON.stringify(text).slice(1, -1)), json.stdout);
  }
  await assert.rejects(stat(join(sandbox.configHome, 'crons.json')), { code: 'ENOENT' });
});

test('tick fires a due "at" entry once in its directory and records the outcome', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const dir = join(sandbox.root, 'job');
  await mkdir(dir);
  const entry = await add(sandbox, ['--at', '1', '--prompt', 'ping', '--cwd', dir]);
  assert.equal(entry.next_run_at, 1);

  server.queue(reply.text('pong from the model'));
  const fired = await sandbox.run(['cron', 'tick'], { timeoutMs: 30000 });
  assert.equal(fired.code, 0, fired.stderr);
  assert.ok(fired.stdout.includes('pong from the model'), fired.stdout);
  assert.ok(fired.stdout.endsWith(`[cron] fired ${entry.cron_id}: ok\n`), fired.stdout);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 1);
  assert.equal(requests[0].body.messages.at(-1).content.at(-1).text, 'ping');

  const [after] = (await store(sandbox)).crons;
  assert.equal(after.enabled, false);
  assert.equal(after.run_count, 1);
  assert.equal(after.last_status, 'ok');
  assert.equal(after.last_error, null);
  assert.equal(after.next_run_at, null);
  assert.equal((await sessionFiles(dir)).length, 1);
  assert.equal((await sessionFiles(sandbox.cwd)).length, 0);

  const again = await sandbox.run(['cron', 'tick']);
  assert.equal(again.code, 0, again.stderr);
  assert.equal(again.stdout, '');
  assert.equal(server.requestsTo('/v1/messages').length, 1);
});

test('a missing working directory is recorded and asks no model', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const missing = join(sandbox.root, 'gone');
  const entry = await add(sandbox, ['--at', '1', '--prompt', 'ping', '--cwd', missing]);
  const fired = await sandbox.run(['cron', 'tick']);
  assert.equal(fired.code, 1, fired.stderr);
  assert.ok(fired.stdout.startsWith(`[cron] fired ${entry.cron_id}: error: cwd "${missing}": `), fired.stdout);
  const [after] = (await store(sandbox)).crons;
  assert.equal(after.last_status, 'error');
  assert.ok(after.last_error.startsWith(`cwd "${missing}": `), after.last_error);
  assert.equal(after.run_count, 1);
  assert.equal(server.requestsTo('/v1/messages').length, 0);
});

test('a firing keeps the configured permission mode and asks nobody', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const entry = await add(sandbox, ['--every', '3600', '--prompt', 'write it', '--cwd', sandbox.cwd]);
  server.queue(reply.toolUse('write_file', { path: 'out.txt', content: 'x' }, { id: 'toolu_w' }), reply.text('gave up'));
  const fired = await sandbox.run(['cron', 'run', entry.cron_id], {
    env: { VELLOQ_PERMISSION_MODE: 'read-only' },
    timeoutMs: 30000,
  });
  assert.equal(fired.code, 0, fired.stderr);
  assert.ok(fired.stdout.endsWith(`run ${entry.cron_id}: ok\n`), fired.stdout);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2);
  const result = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.equal(result.is_error, true);
  const text = typeof result.content === 'string' ? result.content : result.content.map((c) => c.text).join('');
  assert.match(text, /requires workspace-write permission; current mode is read-only/);
  await assert.rejects(stat(join(sandbox.cwd, 'out.txt')), { code: 'ENOENT' });
  const [after] = (await store(sandbox)).crons;
  assert.equal(after.enabled, true);
  assert.ok(after.next_run_at > after.last_run_at, JSON.stringify(after));
});

test('the daemon fires at once and stops cleanly on SIGTERM', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const entry = await add(sandbox, ['--at', '1', '--prompt', 'ping']);
  server.queue(reply.text('pong'));
  const { child, done } = sandbox.spawn(['cron', 'daemon'], { timeoutMs: 30000 });
  child.stdin.end();
  let out = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no firing: ${out}`)), 20000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes(`[cron] fired ${entry.cron_id}: ok\n`)) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  const signalled = Date.now();
  child.kill('SIGTERM');
  const result = await done;
  assert.equal(result.timedOut, false);
  assert.equal(result.code, 0, result.stderr);
  assert.ok(Date.now() - signalled < 5000);
  assert.ok(result.stdout.startsWith('[cron] daemon started (tick every 60s); Ctrl-C to stop\n'), result.stdout);
  assert.equal((await store(sandbox)).crons[0].run_count, 1);
});

test('a double Ctrl-C during a firing ends the daemon: that firing failed as interrupted, nothing more fired', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const first = await add(sandbox, ['--at', '1', '--prompt', 'first']);
  const second = await add(sandbox, ['--at', '1', '--prompt', 'second']);
  server.queue(reply.text('never finished', { stopAfterEvents: 3, stopMode: 'hang' }), reply.text('too late'));
  const tty = await startTmux(t, sandbox, { args: ['cron', 'daemon'] });
  await server.waitForRequests(1, { predicate: (r) => r.path === '/v1/messages', timeoutMs: 20000 });
  tty.keys('C-c', 'C-c');
  assert.equal(await tty.status(), 0, tty.stderr());
  const { before, after } = tty.stty();
  assert.equal(after, before);
  assert.equal(server.requestsTo('/v1/messages').length, 1);
  const crons = new Map((await store(sandbox)).crons.map((c) => [c.cron_id, c]));
  const fired = [first, second].map((e) => crons.get(e.cron_id)).filter((c) => c.run_count > 0);
  assert.equal(fired.length, 1, JSON.stringify([...crons.values()]));
  assert.equal(fired[0].last_status, 'error');
  assert.equal(fired[0].last_error, 'interrupted');
});

test('what the cron tools schedule is what the command fires', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const storePath = join(sandbox.root, 'jobs.json');
  server.queue(reply.toolUse('CronCreate', { schedule: '* * * * *', prompt: 'from the tool' }, { id: 'toolu_c' }),
    reply.text('scheduled'));
  const made = await sandbox.run(['--dangerously-skip-permissions', 'prompt', 'schedule it'], {
    env: { VELLOQ_CRON_STORE: storePath },
  });
  assert.equal(made.code, 0, made.stderr);
  const listed = await sandbox.run(['cron'], { env: { VELLOQ_CRON_STORE: storePath } });
  assert.match(listed.stdout,
    /^cron_\w+  \[enabled\] cron\(\* \* \* \* \*\) next=\d+ runs=0 .*prompt="from the tool"\n {4}dir=.*\n$/);
  const id = listed.stdout.split(' ')[0];
  server.queue(reply.text('fired'));
  const run = await sandbox.run(['cron', 'run', id], { env: { VELLOQ_CRON_STORE: storePath } });
  assert.equal(run.code, 0, run.stderr);
  assert.ok(run.stdout.endsWith(`run ${id}: ok\n`), run.stdout);
  assert.equal(JSON.parse(await readFile(storePath, 'utf8')).crons[0].run_count, 1);
});

test('/cron in a piped REPL and in a resumed session', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const lines = [
    '/cron add --every 60 --prompt "two words"',
    '/cron',
    '/cron tick',
    '/cron remove nope',
    '/exit',
  ];
  // A saved session, resumed as the line REPL reading standard input.
  server.queue(reply.text('ok'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  const repl = await sandbox.run(['--resume', 'latest'], { stdin: lines.join('\n') + '\n', timeoutMs: 30000 });
  assert.equal(repl.code, 0, repl.stderr);
  const [entry] = (await store(sandbox)).crons;
  assert.equal(entry.prompt, 'two words');
  assert.match(repl.stdout, new RegExp(`created: ${entry.cron_id}  \\[enabled\\] every\\(60\\) next=\\d+ runs=0 last=-  name=-  prompt="two words"`));
  // The listing line, after the prompt the line loop writes.
  assert.match(repl.stdout, new RegExp(`\\x1b\\[J${entry.cron_id}  \\[enabled\\] every\\(60\\)`));
  assert.ok(repl.stdout.includes('run `velq cron tick` from the shell — firing from inside a REPL session isn\'t supported'));
  assert.ok(repl.stderr.includes('cron error: cron not found: nope'), repl.stderr);
  assert.equal(server.requestsTo('/v1/messages').length, 1);

  const resumed = await sandbox.run(['--resume', 'latest', `/cron disable ${entry.cron_id}`, '/cron ls']);
  assert.equal(resumed.code, 0, resumed.stderr);
  assert.ok(resumed.stdout.startsWith(`disabled cron ${entry.cron_id}\n${entry.cron_id}  [disabled]`), resumed.stdout);
  const failed = await sandbox.run(['--resume', 'latest', '/cron enable']);
  assert.equal(failed.code, 2);
  assert.equal(failed.stderr, 'expected a <cron_id>\n');
});
