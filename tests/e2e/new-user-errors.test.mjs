// Errors a new user meets in the first hour say what went wrong and where,
// without usage boilerplate where the command line was right.

import assert from 'node:assert/strict';
import { createServer } from 'node:net';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { startMockModelServer } from './lib/mock-model-server.mjs';
import { REPO_ROOT, sandboxFor } from './lib/velq.mjs';

const USAGE_LINE = 'Run `velq --help` for usage.';

test('the error-kind prefix and the usage line come only with a usage error', async (t) => {
  const sandbox = await sandboxFor(t);
  const usage = await sandbox.run(['--bogus']);
  assert.equal(usage.code, 2);
  assert.match(usage.stderr, /^\[error-kind: cli_parse\]\nerror: unknown option '--bogus'/);
  assert.ok(usage.stderr.includes(USAGE_LINE), usage.stderr);

  // The command line is right; the config home is not: no usage talk.
  const failed = await sandbox.run(['prompt', 'hi']);
  assert.equal(failed.code, 1);
  assert.match(failed.stderr, /^error: missing velloq\.json/);
  assert.doesNotMatch(failed.stderr, /error-kind/);
  assert.ok(!failed.stderr.includes(USAGE_LINE), failed.stderr);

  // The JSON form keeps the kind for scripts.
  const json = await sandbox.run(['--output-format', 'json', 'prompt', 'hi']);
  assert.equal(json.code, 1);
  assert.equal(JSON.parse(json.stdout).kind, 'missing_config');
});

// Each config file with a syntax error on line 3: the report names the file,
// the line and the column.
const BROKEN = '{\n  "a": 1,\n  "b": ,\n}\n';
const brokenFiles = [
  { name: 'velloq.json', path: (s) => join(s.configHome, 'velloq.json'), args: ['prompt', 'hi'] },
  { name: 'settings.json', path: (s) => join(s.configHome, 'settings.json'), args: ['prompt', 'hi'] },
  { name: 'the workspace settings', path: (s) => join(s.cwd, '.orvane/velloq/settings.json'), args: ['prompt', 'hi'] },
  { name: '.mcp.json', path: (s) => join(s.cwd, '.mcp.json'), args: ['mcp', 'list'] },
];
for (const file of brokenFiles) {
  test(`a syntax error in ${file.name} names the file, line and column`, async (t) => {
    const sandbox = await sandboxFor(t);
    if (file.name !== 'velloq.json') await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
    const path = file.path(sandbox);
    await mkdir(join(path, '..'), { recursive: true });
    await writeFile(path, BROKEN);
    const run = await sandbox.run(file.args, { timeoutMs: 20_000 });
    assert.ok(run.stderr.includes(`${path}:3:8`), run.stderr);
  });
}

test('a field of the wrong type says so, not that it is missing', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ raw: {
    auth_modes: { 'api-key': { anthropic: { baseUrl: 5, apiKey: 'k' } } },
    models: {},
  } });
  const run = await sandbox.run(['prompt', 'hi']);
  assert.equal(run.code, 1);
  assert.match(run.stderr, /baseUrl/);
  assert.match(run.stderr, /must be a string/);
  assert.doesNotMatch(run.stderr, /missing/);
});

test('a broken .mcp.json is reported by mcp list and by doctor', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  await writeFile(join(sandbox.cwd, '.mcp.json'), '{"mcpServers": {"x" {"command": "true"}}}');
  const list = await sandbox.run(['mcp', 'list']);
  assert.match(list.stderr, /\.mcp\.json/);
  const doctor = await sandbox.run(['doctor', '--output-format', 'json']);
  const report = JSON.parse(doctor.stdout);
  const config = report.checks.find((c) => c.name === 'config');
  assert.notEqual(config.status, 'ok', JSON.stringify(config));
  assert.match(JSON.stringify(config), /\.mcp\.json/);
});

// A port nothing listens on: bound, then closed.
async function closedPort() {
  const server = createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

test('doctor checks velloq.json, the model, its credentials and its endpoint', async (t) => {
  const sandbox = await sandboxFor(t);
  const check = async (env = {}) => {
    const run = await sandbox.run(['doctor', '--output-format', 'json'], { env, timeoutMs: 20_000 });
    const report = JSON.parse(run.stdout);
    return { run, report, model: report.checks.find((c) => c.name === 'model') };
  };

  // No velloq.json at all is a failure that names the file.
  const none = await check();
  assert.equal(none.run.code, 1);
  assert.ok(none.report.summary.failures >= 1, none.run.stdout);
  assert.equal(none.model?.status, 'fail', none.run.stdout);
  assert.match(JSON.stringify(none.model), /velloq\.json/);

  // `[]` is no provider file either.
  await sandbox.writeVelloqConfig({ raw: '[]' });
  assert.equal((await check()).model?.status, 'fail');

  // A configured model without its key: named, failing.
  const server = await startMockModelServer(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl, apiKeyEnv: 'MY_KEY' });
  const nokey = await check();
  assert.equal(nokey.model.status, 'fail');
  assert.match(JSON.stringify(nokey.model), /MY_KEY/);

  // With the key and an endpoint that answers: ok, and no model turn is spent.
  const ok = await check({ MY_KEY: 'k' });
  assert.equal(ok.model.status, 'ok', JSON.stringify(ok.model));
  assert.match(JSON.stringify(ok.model), /claude-opus-4-6/);
  assert.equal(server.requestsTo('/v1/messages').length, 0);

  // An endpoint nobody answers at fails.
  await sandbox.writeVelloqConfig({ baseUrl: `http://127.0.0.1:${await closedPort()}`, apiKeyEnv: 'MY_KEY' });
  const down = await check({ MY_KEY: 'k' });
  assert.equal(down.model.status, 'fail', JSON.stringify(down.model));
  assert.equal(down.run.code, 1);
});

test('the missing-config hint works from any directory', async (t) => {
  const sandbox = await sandboxFor(t);
  const elsewhere = join(sandbox.root, 'elsewhere');
  await mkdir(elsewhere);
  const missing = await sandbox.run(['prompt', 'hello'], { cwd: elsewhere });
  assert.equal(missing.code, 1);
  const suggested = missing.stderr.match(/To get started, copy the sample config:\n {2}(.*)\n/)?.[1];
  assert.ok(suggested, missing.stderr);
  const ran = await sandbox.run(['-c', suggested], { binary: '/bin/sh', cwd: elsewhere });
  assert.equal(ran.code, 0, `${suggested}\n${ran.stderr}`);
  assert.equal(await readFile(join(sandbox.configHome, 'velloq.json'), 'utf8'),
    await readFile(join(REPO_ROOT, 'src/runtime/config/velloq.sample.json'), 'utf8'));
});

test('a refused or unresolvable baseUrl fails within seconds, naming the address and the cause', async (t) => {
  const sandbox = await sandboxFor(t);
  const port = await closedPort();
  for (const [baseUrl, ...address] of [[`http://127.0.0.1:${port}`, '127.0.0.1', String(port)],
    ['http://no-such-host.invalid', 'no-such-host.invalid']]) {
    await sandbox.writeVelloqConfig({ baseUrl });
    const started = Date.now();
    const run = await sandbox.run(['--permission-mode', 'read-only', 'prompt', 'hello'], { timeoutMs: 30_000 });
    const took = Date.now() - started;
    assert.equal(run.timedOut, false, baseUrl);
    assert.equal(run.code, 1, `${baseUrl}: ${run.stderr}`);
    assert.ok(took < 10_000, `${baseUrl}: ${took} ms`);
    for (const part of address) assert.ok(run.stderr.includes(part), `${baseUrl}: ${run.stderr}`);
    assert.match(run.stderr, /refused|resolve|not known|Name or service/i, baseUrl);
  }
});
