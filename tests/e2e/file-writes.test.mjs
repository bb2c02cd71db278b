// velq's own file writes from the binary: what a killed writer leaves is
// swept by the next write of the same target, a failed write leaves no
// temporary, and the error of a failed write names the file and the
// operation (a full and a read-only config home, in a mount namespace).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, utimes, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor, velqBinary } from './lib/velq.mjs';

const delay = (ms) => new Promise((r) => setTimeout(r, ms));

// A pid no process has: above the kernel's largest.
const GONE_PID = 4194305;

async function ageFile(path) {
  const old = new Date(Date.now() - 3600_000);
  await utimes(path, old, old);
}

test('the next add-json removes the temporaries killed writers left, and only those', async (t) => {
  const sandbox = await sandboxFor(t);
  const dir = join(sandbox.cwd, '.orvane', 'velloq');
  await mkdir(dir, { recursive: true });
  const stale = [`settings.json.tmp-${GONE_PID}-0`, `settings.json.tmp-${GONE_PID}-3`];
  const kept = [
    `settings.json.tmp-${process.pid}-0`, // its writer (this process) is alive
    'settings.json.bak',
    `settings.local.json.tmp-${GONE_PID}-0`, // another target's
  ];
  for (const name of [...stale, ...kept]) {
    await writeFile(join(dir, name), '{"partial');
    await ageFile(join(dir, name));
  }
  const r = await sandbox.run(['mcp', 'add-json', 'srv', '{"command":"node"}']);
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual((await readdir(dir)).sort(), [...kept, 'settings.json'].sort());
});

// Kills `velq ARGS` after each of `delays` (ms), one run per delay.
async function killedRuns(t, sandbox, argsFor, delays) {
  t.diagnostic(`kill -9 delays (ms): ${delays.join(', ')}`);
  for (const [i, ms] of delays.entries()) {
    const { child, done } = sandbox.spawn(argsFor(i));
    child.stdin.end();
    await delay(ms);
    try { process.kill(child.pid, 'SIGKILL'); } catch { /* already done */ }
    await done;
  }
  // What a killed run left is older than the next run's start.
  await delay(300);
}

function randomDelays(n, max) {
  return Array.from({ length: n }, () => Math.floor(Math.random() * max));
}

test('mcp add-json killed at random moments leaves the settings whole and no temporary after the next write',
  async (t) => {
    const sandbox = await sandboxFor(t);
    const settings = join(sandbox.cwd, '.orvane', 'velloq', 'settings.json');
    const started = Date.now();
    const first = await sandbox.run(['mcp', 'add-json', 'first', '{"command":"node"}']);
    assert.equal(first.code, 0, first.stderr);
    const span = Math.max(50, Date.now() - started);
    await killedRuns(t, sandbox, (i) => ['mcp', 'add-json', `s${i}`, '{"command":"node"}'], randomDelays(12, span));
    const doc = JSON.parse(await readFile(settings, 'utf8'));
    assert.ok(doc.mcpServers.first, 'the settings are whole');
    const last = await sandbox.run(['mcp', 'add-json', 'last', '{"command":"node"}']);
    assert.equal(last.code, 0, last.stderr);
    const left = (await readdir(join(sandbox.cwd, '.orvane', 'velloq'))).filter((n) => n.includes('.tmp'));
    assert.deepEqual(left, []);
  });

async function pluginWithFiles(sandbox, name, count) {
  const src = join(sandbox.root, 'src', name);
  await mkdir(join(src, 'data'), { recursive: true });
  await writeFile(join(src, 'plugin.json'), JSON.stringify({ name, version: '1.0.0', description: 'd' }));
  await Promise.all(Array.from({ length: count }, (_, i) => writeFile(join(src, 'data', `f${i}.txt`), 'x'.repeat(512))));
  return src;
}

test('plugins install killed at random moments leaves no staging after the next install', async (t) => {
  const sandbox = await sandboxFor(t);
  // Enough files that a kill can land while they are copied.
  const src = await pluginWithFiles(sandbox, 'bulky', 1500);
  const staging = join(sandbox.configHome, 'plugins', 'installed', '.tmp');
  const started = Date.now();
  const first = await sandbox.run(['plugins', 'install', src]);
  assert.equal(first.code, 0, first.stderr);
  const span = Math.max(50, Date.now() - started);
  await killedRuns(t, sandbox, () => ['plugins', 'install', src], randomDelays(10, span));
  // A leftover of the old kind of name, as an earlier velq left it.
  await mkdir(join(staging, 'copy-1700000000000000000-4', 'data'), { recursive: true });
  await ageFile(join(staging, 'copy-1700000000000000000-4'));

  const last = await sandbox.run(['plugins', 'install', src]);
  assert.equal(last.code, 0, last.stderr);
  assert.deepEqual(existsSync(staging) ? await readdir(staging) : [], []);
  const list = await sandbox.run(['plugins', 'list']);
  assert.match(list.stdout, /bulky +v1\.0\.0 +enabled/);
});

// ---- failed writes, in a mount namespace of their own ----

function namespacesWork() {
  try {
    execFileSync('unshare', ['-rm', 'sh', '-c', 'mount -t tmpfs tmpfs /mnt 2>/dev/null || mount -t tmpfs tmpfs /tmp'],
      { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

// Runs `velq ARGS` with the config home replaced, inside a private mount
// namespace, by a copy on a full tmpfs or by a read-only view; then lists
// the temporaries and staged files the config home holds (the staging
// folder itself may stay).
async function runWithBrokenConfigHome(sandbox, how, args) {
  const script = `
set -e
cfg="$VELLOQ_CONFIG_HOME"
save="$(mktemp -d)"
cp -a "$cfg/." "$save/"
if [ "$HOW" = full ]; then
  mount -t tmpfs -o size=512k tmpfs "$cfg"
  cp -a "$save/." "$cfg/"
  dd if=/dev/zero of="$cfg/filler" bs=4k 2>/dev/null || true
  sync
else
  mount --bind "$cfg" "$cfg"
  mount -o remount,bind,ro "$cfg"
fi
set +e
"$VELQ" "$@"
status=$?
echo "@@files"
find "$cfg" \\( -name '*.tmp*' -o -path '*/.tmp/*' \\) ! -name .tmp | sort
exit $status
`;
  const { child, done } = sandbox.spawn(['-rm', 'sh', '-c', script, 'sh', ...args], {
    binary: 'unshare',
    env: { VELQ: velqBinary(), HOW: how },
  });
  child.stdin.end();
  const result = await done;
  const [output, files = ''] = result.stdout.split('@@files\n');
  return { ...result, stdout: output, leftovers: files.split('\n').filter(Boolean) };
}

const BROKEN = [
  { how: 'full', reason: 'No space left on device (os error 28)' },
  { how: 'read-only', reason: 'Read-only file system (os error 30)' },
];

for (const { how, reason } of BROKEN) {
  test(`on a ${how} config home, plugin and MCP edits fail naming the file and the operation`, async (t) => {
    if (!namespacesWork()) {
      t.skip('needs user and mount namespaces (unshare -rm)');
      return;
    }
    const sandbox = await sandboxFor(t);
    const src = await pluginWithFiles(sandbox, 'demo', 1);
    assert.equal((await sandbox.run(['plugins', 'install', src])).code, 0);
    const settings = join(sandbox.configHome, 'settings.json');

    const disable = await runWithBrokenConfigHome(sandbox, how, ['plugins', 'disable', 'demo']);
    assert.equal(disable.code, 1, disable.stderr);
    assert.ok(disable.stderr.includes(`error: cannot write ${settings}: ${reason}`), disable.stderr);
    assert.deepEqual(disable.leftovers, []);

    const big = await pluginWithFiles(sandbox, 'big', 2000);
    const install = await runWithBrokenConfigHome(sandbox, how, ['plugins', 'install', big]);
    assert.equal(install.code, 1, install.stderr);
    const line = install.stderr.split('\n').find((l) => l.startsWith('error: '));
    assert.ok(line && line.includes(`${sandbox.configHome}/plugins/`) && line.endsWith(`: ${reason}`), install.stderr);
    assert.match(line, /^error: cannot (copy|create directory|write) /);
    assert.deepEqual(install.leftovers, []);
  });
}
