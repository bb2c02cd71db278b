// Unattended runs that must not go quiet: `velq cron tick` on a store it
// cannot read fails (exit 1) naming the file, and the daemon says so on its
// tick and leaves the file as it was; a bash step or a hook of a velq that
// was killed with -9 does not live on to finish its writes.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readFile, readdir, symlink, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { sandboxFor } from './lib/velq.mjs';

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The store and what a write would leave beside it (a set-aside copy, a
// temporary file), but not its lock file.
const storeFiles = async (sandbox) => (await readdir(sandbox.configHome))
  .filter((n) => n.startsWith('crons.json') && n !== 'crons.json.lock');

const BAD_STORES = {
  garbage: async (path) => writeFile(path, 'this is not JSON {{{'),
  truncated: async (path) => writeFile(path, '{"version":1,"counter":3,"crons":[{"cron_id":"cron-1","sche'),
  empty: async (path) => writeFile(path, ''),
  'a directory': async (path) => mkdir(path),
  'a FIFO': async (path) => execFileSync('mkfifo', [path]),
  'a link to /dev/zero': async (path) => symlink('/dev/zero', path),
};

for (const [kind, make] of Object.entries(BAD_STORES)) {
  test(`cron tick on a crons.json that is ${kind} exits 1 naming it`, async (t) => {
    const sandbox = await sandboxFor(t);
    await mkdir(sandbox.configHome, { recursive: true });
    const path = join(sandbox.configHome, 'crons.json');
    await make(path);
    const result = await sandbox.run(['cron', 'tick'], { timeoutMs: 20_000 });
    assert.equal(result.timedOut, false, 'cron tick hung');
    assert.equal(result.code, 1, `${result.stdout}\n${result.stderr}`);
    assert.ok(result.stderr.includes(path), `names ${path}:\n${result.stderr}`);
    // Nothing was set aside or written over (the store's lock file aside).
    assert.deepEqual(await storeFiles(sandbox), ['crons.json']);
  });
}

test('cron daemon on a garbage crons.json reports it on its tick and leaves the file untouched', async (t) => {
  const sandbox = await sandboxFor(t);
  await mkdir(sandbox.configHome, { recursive: true });
  const path = join(sandbox.configHome, 'crons.json');
  await writeFile(path, 'garbage, not a store');
  const { child, done } = sandbox.spawn(['cron', 'daemon'], { timeoutMs: 30_000 });
  child.stdin.end();
  let err = '';
  child.stderr.on('data', (d) => { err += d; });
  const deadline = Date.now() + 20_000;
  while (!err.includes(path) && Date.now() < deadline) await sleep(50);
  child.kill('SIGTERM');
  const result = await done;
  assert.ok(result.stderr.includes(path), `the daemon names ${path}:\n${result.stderr}`);
  assert.match(result.stderr, /cannot read the cron store/);
  assert.equal(await readFile(path, 'utf8'), 'garbage, not a store');
  assert.deepEqual(await storeFiles(sandbox), ['crons.json']);
});

async function waitFor(predicate, what, ms = 20_000) {
  const deadline = Date.now() + ms;
  while (Date.now() < deadline) {
    if (await predicate()) return;
    await sleep(25);
  }
  assert.fail(`timed out waiting for ${what}`);
}

// velq is killed with -9 once the step has started; 3 s after the step
// would have written, nothing has been.
async function killedDuring(t, setup) {
  const { server, sandbox } = await mockedSandbox(t);
  const started = join(sandbox.root, 'started');
  const late = join(sandbox.root, 'late');
  const step = `touch ${started}; sleep 2; touch ${late}`;
  await setup({ server, sandbox, step });
  const { child, done } = sandbox.spawn(['--permission-mode', 'danger-full-access', 'prompt', 'go'],
    { timeoutMs: 30_000 });
  child.stdin.end();
  await waitFor(() => existsSync(started), 'the step to start');
  process.kill(child.pid, 'SIGKILL');
  await done;
  await sleep(3_000);
  assert.equal(existsSync(late), false, 'the step finished its write after velq was killed');
}

test('kill -9 of velq during a bash call `sleep 2; touch late` leaves nothing written 3 s later', async (t) => {
  await killedDuring(t, async ({ server, step }) => {
    server.queue(reply.toolUse('bash', { command: step }, { id: 'toolu_1' }), reply.text('done'));
  });
});

test('kill -9 of velq during a hook `sleep 2; touch late` leaves nothing written 3 s later', async (t) => {
  await killedDuring(t, async ({ server, sandbox, step }) => {
    await mkdir(sandbox.configHome, { recursive: true });
    await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ hooks: { PreToolUse: [step] } }));
    server.queue(reply.toolUse('bash', { command: 'true' }, { id: 'toolu_1' }), reply.text('done'));
  });
});
