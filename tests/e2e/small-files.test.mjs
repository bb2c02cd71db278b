// Special files where velq reads a small JSON file: a link to /dev/zero and
// a FIFO in place of the settings files, `.velq.json` and a plugin's
// manifest. Each run ends at once with an error that names the file, and
// its memory stays small (the peak resident size is watched from /proc, and
// a run that grows past the bound is stopped there).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdir, symlink, writeFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { startMockModelServer } from './lib/mock-model-server.mjs';

// Far below what /dev/zero reaches in a second (gigabytes), far above what a
// run of the sanitizer build needs: a plain `velq prompt` of that build peaks
// near 410 MiB on some machines, its shadow memory and quarantine included.
const MAX_PEAK_KB = 640 * 1024;
// A loaded machine can be slow to start the sanitizer build; a FIFO that
// blocks would hold it until the time limit.
const TIME_LIMIT_MS = 20_000;

function peakKb(pid) {
  try {
    const status = readFileSync(`/proc/${pid}/status`, 'utf8');
    const match = /VmHWM:\s+(\d+) kB/.exec(status);
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// Runs velq, sampling its peak resident size until it exits; one that
// grows past MAX_PEAK_KB is killed at once.
async function watched(sandbox, args, options = {}) {
  const { child, done } = sandbox.spawn(args, { timeoutMs: TIME_LIMIT_MS, ...options });
  child.stdin.end();
  let peak = 0;
  const started = Date.now();
  const timer = setInterval(() => {
    peak = Math.max(peak, peakKb(child.pid));
    if (peak > MAX_PEAK_KB) {
      try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ }
    }
  }, 10);
  const result = await done;
  clearInterval(timer);
  return { ...result, peak, ms: Date.now() - started };
}

async function special(kind, path) {
  await mkdir(dirname(path), { recursive: true });
  if (kind === 'link to /dev/zero') await symlink('/dev/zero', path);
  else execFileSync('mkfifo', [path]);
}

function assertRefused(result, path, what) {
  assert.equal(result.timedOut, false, `${what}: velq hung`);
  assert.ok(result.peak < MAX_PEAK_KB, `${what}: peak resident size ${result.peak} kB`);
  assert.notEqual(result.signal, 'SIGKILL', `${what}: killed (peak ${result.peak} kB)`);
  assert.equal(result.code, 1, `${what}: ${result.stderr}`);
  assert.ok(result.stderr.includes(path), `${what}: the error names ${path}:\n${result.stderr}`);
  assert.match(result.stderr, /not a regular file/, what);
}

const KINDS = ['link to /dev/zero', 'FIFO'];

const SETTINGS_FILES = [
  { name: 'project settings', path: (s) => join(s.cwd, '.orvane', 'velloq', 'settings.json') },
  { name: 'local settings', path: (s) => join(s.cwd, '.orvane', 'velloq', 'settings.local.json') },
  { name: '.velq.json', path: (s) => join(s.cwd, '.velq.json') },
  { name: 'user settings', path: (s) => join(s.configHome, 'settings.json') },
];

for (const kind of KINDS) {
  for (const file of SETTINGS_FILES) {
    test(`${file.name} as a ${kind}: velq prompt fails at once naming it`, async (t) => {
      const server = await startMockModelServer(t);
      const sandbox = await sandboxFor(t);
      await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
      const path = file.path(sandbox);
      await special(kind, path);
      const result = await watched(sandbox, ['prompt', 'hi']);
      assertRefused(result, path, `${file.name} (${kind})`);
      assert.equal(server.requestsTo('/v1/messages').length, 0, 'no model request');
    });
  }
}

// A plugin folder whose manifest is the special file.
async function pluginSource(sandbox, kind) {
  const src = join(sandbox.root, 'src', 'odd');
  await mkdir(src, { recursive: true });
  await special(kind, join(src, 'plugin.json'));
  return src;
}

for (const kind of KINDS) {
  test(`plugins install of a plugin whose plugin.json is a ${kind} fails at once`, async (t) => {
    const sandbox = await sandboxFor(t);
    const src = await pluginSource(sandbox, kind);
    const result = await watched(sandbox, ['plugins', 'install', src]);
    assertRefused(result, 'plugin.json', `install (${kind})`);
  });
}

test('plugins install of a git repository whose plugin.json links to /dev/zero fails at once', async (t) => {
  const sandbox = await sandboxFor(t);
  const repo = join(sandbox.root, 'repo');
  await mkdir(repo, { recursive: true });
  await symlink('/dev/zero', join(repo, 'plugin.json'));
  const git = (...args) => execFileSync('git', ['-C', repo, ...args], {
    env: { ...process.env, GIT_AUTHOR_NAME: 't', GIT_AUTHOR_EMAIL: 't@t', GIT_COMMITTER_NAME: 't',
      GIT_COMMITTER_EMAIL: 't@t', HOME: sandbox.home },
  });
  git('init', '-q');
  git('add', 'plugin.json');
  git('commit', '-qm', 'odd');
  const bare = join(sandbox.root, 'odd.git');
  execFileSync('git', ['clone', '-q', '--bare', repo, bare]);
  const result = await watched(sandbox, ['plugins', 'install', bare]);
  assertRefused(result, 'plugin.json', 'install from git');
});

// An installed plugin whose manifest became the special file: every start
// reads it. The plugin fails to load with a warning naming the file; the
// list and a prompt go on.
for (const kind of KINDS) {
  test(`an installed plugin whose plugin.json is a ${kind} is reported, not read`, async (t) => {
    const server = await startMockModelServer(t);
    const sandbox = await sandboxFor(t);
    await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
    const src = join(sandbox.root, 'src', 'fine');
    await mkdir(src, { recursive: true });
    await writeFile(join(src, 'plugin.json'), JSON.stringify({ name: 'fine', version: '1.0.0', description: 'd' }));
    const install = await sandbox.run(['plugins', 'install', src]);
    assert.equal(install.code, 0, install.stderr);
    const manifest = join(sandbox.configHome, 'plugins', 'installed', 'fine-external', 'plugin.json');
    execFileSync('rm', [manifest]);
    await special(kind, manifest);

    const list = await watched(sandbox, ['plugins', 'list']);
    assert.equal(list.timedOut, false, 'plugins list hung');
    assert.ok(list.peak < MAX_PEAK_KB, `peak resident size ${list.peak} kB`);
    assert.equal(list.code, 0, list.stderr);
    assert.ok(list.stdout.includes(manifest), list.stdout);
    assert.match(list.stdout, /not a regular file/);

    server.queue({ content: [{ type: 'text', text: 'hello back' }] });
    const prompt = await watched(sandbox, ['prompt', 'hi']);
    assert.equal(prompt.timedOut, false, 'prompt hung');
    assert.ok(prompt.peak < MAX_PEAK_KB, `peak resident size ${prompt.peak} kB`);
    assert.ok(`${prompt.stdout}${prompt.stderr}`.includes(manifest), prompt.stderr);
  });
}
