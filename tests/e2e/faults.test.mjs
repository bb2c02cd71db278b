// velq under faults: sessions cut by kill -9, parallel runs, hostile hooks,
// termination signals, credentials in the environment, file modes and a
// write that cannot be completed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { appendFile, mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { setTimeout as delay } from 'node:timers/promises';
import { alive, sandboxFor, velqBinary, waitGone } from './lib/velq.mjs';
import { MockModelServer, reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

const INTERRUPTED = 'Interrupted \u00b7 What should Velloq do instead?';
const SKIP = ['--dangerously-skip-permissions'];

async function setup(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  return { server, sandbox };
}

// The one folder of this workspace's sessions.
function sessionsDir(sandbox, cwd = sandbox.cwd) {
  const root = join(cwd, '.velq', 'sessions');
  const [fingerprint] = readdirSync(root).filter((d) => !d.startsWith('.'));
  return join(root, fingerprint);
}

function sessionFiles(dir) {
  return readdirSync(dir).filter((name) => name.endsWith('.jsonl')).sort();
}

async function writeUserSettings(sandbox, settings) {
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify(settings));
}

// Alive and not a zombie waiting for a reaper.

// The pid a child wrote to `path`. With `done` (a velq run's result) the
// wait lasts as long as that run may, and a run that ends first fails the
// wait at once with what velq said.
async function readPid(path, ms = 10_000, done) {
  let ended;
  done?.then((result) => { ended = result; });
  const until = Date.now() + ms;
  while (Date.now() < until && !ended) {
    if (existsSync(path)) {
      const text = readFileSync(path, 'utf8').trim();
      if (text) return Number(text);
    }
    await delay(20);
  }
  if (ended) throw new Error(`velq ended (${ended.code} ${ended.signal}) before ${path} had a pid: ${ended.stderr}`);
  throw new Error(`no pid in ${path}`);
}

function toolResultText(block) {
  return typeof block.content === 'string'
    ? block.content
    : block.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
}

// Every assistant tool_use is answered by a tool_result in the very next message.
function assertWellPaired(messages) {
  messages.forEach((message, i) => {
    if (message.role !== 'assistant' || typeof message.content === 'string') return;
    const ids = message.content.filter((b) => b.type === 'tool_use').map((b) => b.id);
    if (ids.length === 0) return;
    const next = messages[i + 1];
    assert.ok(next && next.role === 'user', `no message after tool uses ${ids}: ${JSON.stringify(messages)}`);
    const answered = next.content.filter((b) => b.type === 'tool_result').map((b) => b.tool_use_id);
    for (const id of ids) assert.ok(answered.includes(id), `tool use ${id} unanswered: ${JSON.stringify(messages)}`);
  });
}

test('a session cut after a tool use resumes with a paired error result', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('first answer'));
  const first = await sandbox.run(['prompt', 'hello']);
  assert.equal(first.code, 0, first.stderr);
  const dir = sessionsDir(sandbox);
  const [file] = sessionFiles(dir);
  // What kill -9 leaves between an assistant message and its tool's result.
  const cut = {
    type: 'message',
    message: {
      role: 'assistant',
      blocks: [{ type: 'tool_use', id: 'toolu_cut', name: 'bash', input: '{"command":"sleep 60"}' }],
    },
  };
  await appendFile(join(dir, file), JSON.stringify(cut) + '\n');

  server.queue(reply.text('resumed'));
  const resumed = await sandbox.run(['--resume', 'latest'], {
    stdin: 'carry on\n/exit\n', env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' },
  });
  assert.equal(resumed.code, 0, resumed.stderr);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2, resumed.stdout + resumed.stderr);
  const { messages } = requests[1].body;
  assertWellPaired(messages);
  const at = messages.findIndex((m) => Array.isArray(m.content) && m.content.some((b) => b.id === 'toolu_cut'));
  const result = messages[at + 1].content.find((b) => b.tool_use_id === 'toolu_cut');
  assert.equal(result.is_error, true);
  assert.equal(toolResultText(result), INTERRUPTED);
  assert.match(JSON.stringify(messages.at(-1)), /carry on/);
  // On disk the error result follows the tool use, like any message.
  const after = readFileSync(join(dir, file), 'utf8');
  assert.match(after, /"id":"toolu_cut"[^\n]*\n[^\n]*"tool_use_id":"toolu_cut"/);
});

test('eight prompts started together leave eight session files', async (t) => {
  const { server, sandbox } = await setup(t);
  for (let i = 0; i < 8; i++) server.queue(reply.text(`answer ${i}`));
  const runs = await Promise.all(Array.from({ length: 8 }, (_, i) => sandbox.run(['prompt', `hello ${i}`])));
  for (const run of runs) assert.equal(run.code, 0, run.stderr);
  const files = sessionFiles(sessionsDir(sandbox));
  assert.equal(files.length, 8, files.join('\n'));
  for (const name of files) assert.match(name, /^session-\d+-\d+-[0-9a-f]{8}\.jsonl$/);
});

test('a hook whose background job holds its output ends the call, and the job ends with velq', async (t) => {
  const { server, sandbox } = await setup(t);
  const pidfile = join(sandbox.root, 'job.pid');
  await writeUserSettings(sandbox, { hooks: { PreToolUse: [`sleep 600 & echo $! > ${pidfile}; echo checked; exit 0`] } });
  server.queue(reply.toolUse('bash', { command: 'echo ran' }, { id: 'toolu_1' }), reply.text('done'));
  const started = Date.now();
  const result = await sandbox.run([...SKIP, '--output-format', 'json', 'prompt', 'go'], { timeoutMs: 20_000 });
  assert.equal(result.code, 0, result.stderr);
  assert.ok(Date.now() - started < 15_000, `took ${Date.now() - started} ms`);
  assert.equal(JSON.parse(result.stdout).message, 'done');
  const job = await readPid(pidfile);
  assert.ok(await waitGone(job), `the hook's job ${job} outlived velq`);
});

test('a hook that never exits is killed at its time-out and the call fails with a clear text', async (t) => {
  const { server, sandbox } = await setup(t);
  const pidfile = join(sandbox.root, 'hook.pid');
  const command = `echo $$ > ${pidfile}; exec sleep 600`;
  await writeUserSettings(sandbox, { hooks: { PreToolUse: [command], timeoutMs: 1500 } });
  server.queue(reply.toolUse('bash', { command: 'echo never' }, { id: 'toolu_1' }), reply.text('done'));
  const started = Date.now();
  const result = await sandbox.run([...SKIP, '--output-format', 'json', 'prompt', 'go'], { timeoutMs: 20_000 });
  assert.equal(result.code, 0, result.stderr);
  assert.ok(Date.now() - started < 15_000, `took ${Date.now() - started} ms`);
  const hook = await readPid(pidfile);
  assert.ok(await waitGone(hook, 1000), `hook ${hook} survived its time-out`);
  const [, second] = server.requestsTo('/v1/messages');
  const block = second.body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.equal(block.is_error, true);
  assert.match(toolResultText(block), new RegExp(`PreToolUse hook \`.*\` timed out after 1500 ms while handling \`bash\``));
});

// Peak resident memory of a running process, polled until it exits.
function watchPeakRss(pid) {
  let peak = 0;
  const timer = setInterval(() => {
    try {
      const hwm = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (hwm) peak = Math.max(peak, Number(hwm[1]) * 1024);
    } catch {}
  }, 20);
  return () => {
    clearInterval(timer);
    return peak;
  };
}

async function hookOutputRun(t, bytes) {
  const { server, sandbox } = await setup(t);
  await writeUserSettings(sandbox, {
    hooks: { PostToolUse: [`head -c ${bytes} /dev/zero | tr '\\0' a`] },
  });
  server.queue(reply.toolUse('bash', { command: 'echo ran' }, { id: 'toolu_1' }), reply.text('done'));
  const { child, done } = sandbox.spawn([...SKIP, '--output-format', 'json', 'prompt', 'go'], { timeoutMs: 60_000 });
  child.stdin.end();
  const peak = watchPeakRss(child.pid);
  const result = await done;
  assert.equal(result.code, 0, result.stderr + result.stdout.slice(0, 2000));
  const [, second] = server.requestsTo('/v1/messages');
  const block = second.body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  return { peak: peak(), sent: toolResultText(block), sandbox };
}

test('100 MB of hook output is capped and keeps memory bounded', async (t) => {
  const small = await hookOutputRun(t, 1000);
  const big = await hookOutputRun(t, 100_000_000);
  t.diagnostic(`peak RSS ${big.peak} bytes with 100 MB of hook output, ${small.peak} with 1 kB`);
  const cap = 64 * 1024;
  assert.ok(big.sent.length < cap + 4096, `sent ${big.sent.length} bytes`);
  assert.match(big.sent, /\[output truncated \u2014 exceeded 65536 bytes\]$/);
  // The sanitizer build has a large fixed footprint: the growth over the same
  // run with a small hook output is what the output costs.
  assert.ok(big.peak - small.peak < 64 * 1024 * 1024, `peak ${big.peak} vs ${small.peak}`);
  const dir = sessionsDir(big.sandbox);
  const size = sessionFiles(dir).reduce((sum, name) => sum + statSync(join(dir, name)).size, 0);
  assert.ok(size < 4 * cap, `session files hold ${size} bytes`);
});

async function sigtermDuring(t, { settings, command, pidfiles }) {
  const { server, sandbox } = await setup(t);
  const paths = pidfiles.map((name) => join(sandbox.root, name));
  if (settings) await writeUserSettings(sandbox, settings(paths));
  server.queue(reply.toolUse('bash', { command: command(paths) }, { id: 'toolu_1' }), reply.text('done'));
  const limit = 30_000;
  const { child, done } = sandbox.spawn([...SKIP, 'prompt', 'go'], { timeoutMs: limit });
  child.stdin.end();
  // Start-up, the model's reply and the child's own start all come first:
  // a loaded machine can take longer over them than a fixed few seconds.
  const pids = [];
  for (const path of paths) pids.push(await readPid(path, limit, done));
  process.kill(child.pid, 'SIGTERM');
  const result = await done;
  assert.equal(result.signal, 'SIGTERM', `${result.code} ${result.stderr}`);
  for (const pid of pids) assert.ok(await waitGone(pid), `child ${pid} outlived velq's SIGTERM`);
}

test('SIGTERM during a long bash call leaves no child behind', async (t) => {
  await sigtermDuring(t, {
    pidfiles: ['sh.pid', 'job.pid'],
    command: ([sh, job]) => `echo $$ > ${sh}; sleep 600 & echo $! > ${job}; wait`,
  });
});

test('SIGTERM during a hook leaves no child behind', async (t) => {
  await sigtermDuring(t, {
    pidfiles: ['hook.pid'],
    settings: ([hook]) => ({ hooks: { PreToolUse: [`echo $$ > ${hook}; sleep 600`] } }),
    command: () => 'echo never',
  });
});

// A double Ctrl-C while a turn is still busy leaves velq as /exit would: a
// bash call is killed with its group, a stalled model reply is abandoned,
// the terminal is put back and the conversation stays loadable.
const CLASSIC = { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' };
const LONG_BASH = (dir) => reply.toolUse('bash', {
  command: `echo $$ > ${join(dir, 'sh.pid')}; sleep 600 & echo $! > ${join(dir, 'job.pid')}; wait`,
}, { id: 'toolu_1' });
for (const { name, args, answer, repl } of [
  { name: 'a long bash call in the REPL', args: SKIP, answer: LONG_BASH, repl: true },
  { name: 'a model reply that stalls mid-stream in the REPL', args: [], repl: true,
    answer: () => reply.text('never finished', { stopAfterEvents: 3, stopMode: 'hang' }) },
  { name: 'a model reply whose headers never come in the REPL', args: [], repl: true,
    answer: () => reply.text('too late', { headersDelayMs: 60_000 }) },
  { name: 'a long bash call in velq prompt', args: [...SKIP, 'prompt', 'go'], answer: LONG_BASH, repl: false },
]) {
  test(`a double Ctrl-C during ${name} ends velq with status 0, no child and the terminal restored`, async (t) => {
    const { server, sandbox } = await setup(t);
    server.queue(answer(sandbox.root), reply.text('done'));
    const tty = await startTmux(t, sandbox, { env: CLASSIC, args });
    if (repl) {
      await tty.waitForScreen(/Auto-save[\s\S]*❯/);
      tty.type('go');
    }
    const pids = [];
    if (answer === LONG_BASH) {
      for (const file of ['sh.pid', 'job.pid']) pids.push(await readPid(join(sandbox.root, file)));
    } else {
      await server.waitForRequests(1, { predicate: (r) => r.path === '/v1/messages', timeoutMs: 20_000 });
    }
    tty.keys('C-c', 'C-c');
    assert.equal(await tty.status(), 0, tty.stderr());
    const { before, after } = tty.stty();
    assert.equal(after, before);
    for (const pid of pids) assert.ok(await waitGone(pid), `child ${pid} outlived velq`);
    // Nothing more was asked of the model after the interrupted turn.
    assert.equal(server.requestsTo('/v1/messages').length, 1);
    const restored = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
    assert.equal(restored.code, 0, restored.stderr);
  });
}

test("a bash call's environment holds none of velq's provider credentials", async (t) => {
  const { server, sandbox } = await setup(t);
  const credentials = {
    ANTHROPIC_API_KEY: 'sk-ant-secret', ANTHROPIC_AUTH_TOKEN: 'tok-secret', OPENAI_API_KEY: 'sk-openai-secret',
    PROXY_AUTH_TOKEN: 'proxy-secret', CLAUDE_CODE_OAUTH_TOKEN: 'oauth-secret',
  };
  server.queue(reply.toolUse('bash', { command: 'env; echo VELQ_MARK=$VELQ_MARK' }, { id: 'toolu_1' }),
    reply.text('done'));
  const result = await sandbox.run([...SKIP, 'prompt', 'show env'], { env: { ...credentials, VELQ_MARK: 'kept' } });
  assert.equal(result.code, 0, result.stderr);
  const [, second] = server.requestsTo('/v1/messages');
  const text = toolResultText(second.body.messages.at(-1).content.find((b) => b.type === 'tool_result'));
  const record = JSON.parse(text);
  assert.match(record.stdout, /VELQ_MARK=kept/);
  for (const [name, value] of Object.entries(credentials)) {
    assert.ok(!record.stdout.includes(name) && !record.stdout.includes(value), `${name} reached the command`);
  }
});

test("session files are private, and the shell's private folders are private and outside the workspace", async (t) => {
  const { server, sandbox } = await setup(t);
  execFileSync('git', ['init', '-q'], { cwd: sandbox.cwd, env: sandbox.env() });
  server.queue(reply.toolUse('bash', { command: 'touch "$HOME/.token"' }, { id: 'toolu_1' }), reply.text('done'));
  const result = await sandbox.run([...SKIP, 'prompt', 'go']);
  assert.equal(result.code, 0, result.stderr);
  const mode = (path) => statSync(path).mode & 0o777;
  const dir = sessionsDir(sandbox);
  assert.equal(mode(dir), 0o700);
  for (const name of sessionFiles(dir)) assert.equal(mode(join(dir, name)), 0o600, name);
  const shell = join(sandbox.configHome, 'shell');
  const [workspaceDir] = readdirSync(shell);
  for (const dir of [shell, join(shell, workspaceDir), join(shell, workspaceDir, 'home'), join(shell, workspaceDir, 'tmp')]) {
    assert.equal(mode(dir), 0o700, dir);
  }
  assert.ok(existsSync(join(shell, workspaceDir, 'home', '.token')));
  const status = execFileSync('git', ['status', '--porcelain', '--untracked-files=all'], { cwd: sandbox.cwd, env: sandbox.env(), encoding: 'utf8' });
  assert.ok(!status.includes('sandbox'), status);
});

test('a session write that cannot complete names the file and leaves nothing behind', async (t) => {
  const { sandbox } = await setup(t);
  // No file may grow past 0 bytes: every write fails as on a full disk.
  const result = await sandbox.run(['-c', 'ulimit -f 0; trap "" XFSZ; exec "$0" prompt hello', velqBinary()],
    { binary: '/bin/sh' });
  assert.equal(result.code, 1, result.stderr);
  const dir = sessionsDir(sandbox);
  assert.match(result.stderr, new RegExp(`${dir}/session-[^ :]+\\.jsonl: File too large`));
  assert.deepEqual(readdirSync(dir), []);
});

test('kill -9 at random moments of a two-tool turn leaves sessions that resume well paired', async (t) => {
  const sandbox = await sandboxFor(t);
  const deadline = Date.now() + 150_000;
  let resumedAfterCut = 0;
  for (let trial = 0; trial < 20 && Date.now() < deadline; trial++) {
    const cwd = join(sandbox.cwd, `trial-${trial}`);
    await mkdir(cwd);
    const turn = await MockModelServer.start();
    try {
      await sandbox.writeVelloqConfig({ baseUrl: turn.baseUrl });
      turn.queue(
        reply.toolUse('bash', { command: 'sleep 0.2; echo one' }, { id: 'toolu_a', eventDelayMs: 20 }),
        reply.toolUse('bash', { command: 'sleep 0.2; echo two' }, { id: 'toolu_b', eventDelayMs: 20 }),
        reply.text('both done', { eventDelayMs: 20 }));
      const { child, done } = sandbox.spawn([...SKIP, 'prompt', 'run two tools'], { cwd, timeoutMs: 20_000 });
      child.stdin.end();
      // The moments are counted from the turn's first request, not from the
      // spawn: a sanitizer build on a busy machine can take longer than the
      // whole window to start, and a kill before the turn leaves nothing.
      await turn.waitForRequests(1, { timeoutMs: 15_000 }).catch(() => {});
      const at = Math.floor(Math.random() * 900);
      t.diagnostic(`trial ${trial}: kill -9 ${at} ms after the first request`);
      await delay(at);
      try {
        process.kill(child.pid, 'SIGKILL');
      } catch {}
      await done;
    } finally {
      await turn.close();
    }
    if (!existsSync(join(cwd, '.velq', 'sessions'))) continue;
    const dir = sessionsDir(sandbox, cwd);
    if (sessionFiles(dir).length === 0) continue;

    // A fresh server: what the killed turn left queued must not answer the resume.
    const server = await MockModelServer.start();
    try {
      await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
      server.queue(reply.text('resumed'));
      const resumed = await sandbox.run(['--resume', 'latest'], {
        cwd, stdin: 'carry on\n/exit\n', env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' }, timeoutMs: 20_000,
      });
      assert.equal(resumed.code, 0, `trial ${trial}: ${resumed.stderr}`);
      const requests = server.requestsTo('/v1/messages');
      assert.equal(requests.length, 1, `trial ${trial}: ${resumed.stderr}`);
      assertWellPaired(requests[0].body.messages);
      resumedAfterCut++;
    } finally {
      await server.close();
    }
  }
  assert.ok(resumedAfterCut >= 5, `only ${resumedAfterCut} trials left a session to resume`);
});
