// The run helper's promises (isolation, time limit, cleanup) are what keep the
// other e2e tests hermetic; they are checked here against /bin/sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { access, readFile } from 'node:fs/promises';
import { createSandbox, velloqConfig } from './lib/velq.mjs';

const sh = (script, options = {}) => ({ args: ['-c', script], options: { binary: '/bin/sh', ...options } });

async function gone(pid, withinMs = 3_000) {
  const until = Date.now() + withinMs;
  while (Date.now() < until) {
    // Dead or a zombie (killed, waiting for whoever reaps orphans here).
    const stat = await readFile(`/proc/${pid}/stat`, 'utf8').catch(() => null);
    if (stat === null || stat.slice(stat.lastIndexOf(')') + 2).startsWith('Z')) return true;
    await new Promise((r) => setTimeout(r, 20));
  }
  return false;
}

test('runs in its own HOME, config home and cwd with a scrubbed environment', async (t) => {
  const sandbox = await createSandbox();
  t.after(() => sandbox.cleanup());
  process.env.ANTHROPIC_API_KEY = 'leaked-from-outside';
  t.after(() => delete process.env.ANTHROPIC_API_KEY);
  const cases = [
    { name: 'isolation', run: sh('printf "%s|%s|%s|%s" "$HOME" "$VELLOQ_CONFIG_HOME" "$PWD" "${ANTHROPIC_API_KEY-unset}"'),
      stdout: `${sandbox.home}|${sandbox.configHome}|${sandbox.cwd}|unset`, code: 0 },
    { name: 'env overlay and removal', run: sh('printf "%s|%s" "$EXTRA" "${HOME-unset}"', { env: { EXTRA: 42, HOME: undefined } }),
      stdout: '42|unset', code: 0 },
    { name: 'stdin', run: sh('cat; echo; echo oops >&2; exit 3', { stdin: 'line one\nline two' }),
      stdout: 'line one\nline two\n', stderr: 'oops\n', code: 3 },
    { name: 'no stdin means closed stdin', run: sh('cat; echo done'), stdout: 'done\n', code: 0 },
  ];
  for (const c of cases) {
    const result = await sandbox.run(c.run.args, c.run.options);
    assert.equal(result.stdout, c.stdout, c.name);
    assert.equal(result.stderr, c.stderr ?? '', c.name);
    assert.equal(result.code, c.code, c.name);
    assert.equal(result.timedOut, false, c.name);
  }
});

test('the time limit kills the process group, grandchildren too', async () => {
  const sandbox = await createSandbox();
  try {
    const started = Date.now();
    const { args, options } = sh('sleep 100 & echo $!; wait', { timeoutMs: 300 });
    const result = await sandbox.run(args, options);
    assert.ok(Date.now() - started < 5_000);
    assert.equal(result.timedOut, true);
    assert.equal(result.signal, 'SIGKILL');
    assert.ok(await gone(Number(result.stdout.trim())), 'grandchild sleep still alive');
  } finally {
    await sandbox.cleanup();
  }
});

test('cleanup kills what is still running and removes the directories', async () => {
  const sandbox = await createSandbox();
  const { child, done } = sandbox.spawn(['-c', 'sleep 100'], { binary: '/bin/sh', timeoutMs: 60_000 });
  await sandbox.writeFile('sub/dir/file.txt', 'x');
  await sandbox.cleanup();
  const result = await done;
  assert.equal(result.signal, 'SIGKILL');
  assert.ok(await gone(child.pid));
  await assert.rejects(access(sandbox.root));
});

test('velloq.json helper writes a minimal Anthropic api-key configuration', async (t) => {
  const sandbox = await createSandbox();
  t.after(() => sandbox.cleanup());
  const path = await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9', models: ['claude-opus-4-6', 'claude-sonnet-4-6'] });
  const { args, options } = sh(`cat "$VELLOQ_CONFIG_HOME/velloq.json"`);
  const written = JSON.parse((await sandbox.run(args, options)).stdout);
  assert.equal(path, `${sandbox.configHome}/velloq.json`);
  assert.deepEqual(written.auth_modes, { 'api-key': { anthropic: { baseUrl: 'http://127.0.0.1:9', apiKey: 'test-api-key' } } });
  assert.deepEqual(written.models['claude-sonnet-4-6'].providers,
    { 'api-key': { provider: 'anthropic', model: 'claude-sonnet-4-6', api: 'anthropic-messages' } });
  assert.deepEqual(velloqConfig({ baseUrl: 'http://x', apiKeyEnv: 'MY_KEY' }).auth_modes['api-key'].anthropic,
    { baseUrl: 'http://x', apiKeyEnv: 'MY_KEY' });
  assert.throws(() => velloqConfig({}), /baseUrl is required/);
});
