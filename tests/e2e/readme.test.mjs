// The README's commands, run as a new user types them: each line of its
// `sh` blocks is run here (or, where noted, by the set-up tests or CI), with
// `velq` on PATH as the binary under test, a temporary HOME and the model
// pointed at the mock. A line added to the README without a test here fails
// the first test.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { mkdir, readFile, symlink, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { REPO_ROOT, sandboxFor, velqBinary } from './lib/velq.mjs';

const README = readFileSync(join(REPO_ROOT, 'README.md'), 'utf8');

// Every line of the README's unlabelled ```sh blocks, comments after "  # "
// dropped. A labelled block (```sh path) is a file's contents, not commands.
function readmeCommands() {
  const lines = [];
  for (const [, body] of README.matchAll(/^```sh\n([\s\S]*?)^```$/gm)) {
    for (const line of body.split('\n')) {
      const command = line.replace(/\s+# .*$/, '').trim();
      if (command) lines.push(command);
    }
  }
  return lines;
}

// The README's command lines and who runs them.
const ELSEWHERE = new Map([
  ['scripts/run.sh --help', 'tests/setup: a clean clone with Node.js 18 first on PATH'],
  ['scripts/run.sh prompt "explain src/cli/app.cpp"', 'tests/setup: the same clean clone, against the mock'],
  ['scripts/test.sh', 'CI: .ci/run is this command'],
  ['tests/fuzz/build.sh 60', 'not run by a test: the long fuzz run; ctest runs every harness on its seeds'],
  ['tests/fuzz/build.sh 600 markdown', 'not run by a test: one harness for ten minutes'],
]);
const HERE = new Set([
  'mkdir -p ~/.orvane/velloq && cp src/runtime/config/velloq.sample.json ~/.orvane/velloq/velloq.json',
  'ANTHROPIC_API_KEY=<your key> velq prompt hello',
]);

// Every `velq ...` and `scripts/...` the README's prose shows in backquotes,
// white space made single.
function readmeInlineCommands() {
  const prose = README.replace(/^```[\s\S]*?^```$/gm, '');
  const found = new Set();
  for (const [, span] of prose.replace(/\n/g, ' ').matchAll(/`([^`]+)`/g)) {
    const command = span.replace(/\s+/g, ' ').trim();
    if (command === 'velq' || command.startsWith('velq ') || command.startsWith('scripts/')) found.add(command);
  }
  return [...found];
}

// Inline commands run by the test below, each with the concrete command
// line it stands for.
const INLINE_HERE = new Map([
  ['velq mcp list --output-format json', ['mcp', 'list', '--output-format', 'json']],
  ['velq init', ['init']],
  ['velq prompt', ['--permission-mode', 'read-only', 'prompt', 'hello']],
  ['velq skills', ['skills']],
  ['velq agents', ['agents']],
  ['velq mcp add-json NAME JSON', ['mcp', 'add-json', 'demo', '{"command": "true"}']],
  ['velq mcp add-json', ['mcp', 'add-json', 'demo2', '{"command": "true"}']],
  ['velq mcp [list|show NAME]', ['mcp', 'show', 'demo']],
  ['velq mcp remove NAME', ['mcp', 'remove', 'demo']],
  ['velq plugins [list|install|enable| disable|update|uninstall|available] [TARGET]', ['plugins', 'list']],
  ['velq cron add --every 3600 --prompt "…" [--cwd DIR]', ['cron', 'add', '--every', '3600', '--prompt', 'hi', '--cwd', '.']],
  ['velq cron', ['cron']],
  ['velq cron list', ['cron', 'list']],
  ['velq cron tick', ['cron', 'tick']],
  ['velq cron run ID', ['--permission-mode', 'read-only', 'cron', 'run', '<id>']],
]);
// The README says this one fails on Linux.
const INLINE_FAILS = new Map([['velq login', ['login']]]);
const INLINE_ELSEWHERE = new Map([
  ['velq', 'the REPL: live-session.test.mjs, terminal.test.mjs'],
  ['velq --model local prompt hello', 'new-user-providers.test.mjs: the README\'s local server example'],
  ['velq acp', 'acp-server.test.mjs'],
  ['velq acp serve [--port N] [--host ADDR]', 'acp-ws.test.mjs'],
  ['velq mcp serve', 'mcp-serve.test.mjs'],
  ['velq cron daemon', 'cron-command.test.mjs'],
  ['scripts/run.sh', 'tests/setup: a clean clone'],
  ['scripts/run.sh --help', 'tests/setup: a clean clone'],
  ['scripts/install-deps.sh build', 'tests/setup: a clean clone'],
  ['scripts/install-deps.sh test', 'CI: scripts/test.sh runs it'],
  ['scripts/install-deps.sh fuzz', 'not run by a test: the libFuzzer runtime for the long fuzz runs'],
  ['scripts/test.sh', 'CI: .ci/run is this command'],
  ['scripts/tsan.sh', 'CI: scripts/test.sh runs it'],
  ['scripts/node/package-lock.json', 'a file, not a command'],
]);

test('every command the README shows is run by a test', () => {
  const untested = readmeCommands().filter((c) => !HERE.has(c) && !ELSEWHERE.has(c));
  assert.deepEqual(untested, []);
  for (const c of HERE) assert.ok(readmeCommands().includes(c), `no longer in the README: ${c}`);
  const inline = readmeInlineCommands();
  const known = (c) => INLINE_HERE.has(c) || INLINE_FAILS.has(c) || INLINE_ELSEWHERE.has(c);
  assert.deepEqual(inline.filter((c) => !known(c)), []);
  for (const c of [...INLINE_HERE.keys(), ...INLINE_FAILS.keys()]) {
    assert.ok(inline.includes(c), `no longer in the README: ${c}`);
  }
});

test("the README's inline commands do what it says, in the order a user meets them", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  let cronId;
  for (const [command, args] of INLINE_HERE) {
    const concrete = args.map((a) => (a === '<id>' ? cronId : a));
    if (command.startsWith('velq prompt') || command === 'velq cron run ID') server.queue(reply.text('done'));
    // JSON where the README shows text too: the cron id is read from it.
    const full = concrete.includes('--output-format') ? concrete : ['--output-format', 'json', ...concrete];
    const run = await sandbox.run(full);
    assert.equal(run.code, 0, `${command}: ${run.stderr}`);
    if (command.startsWith('velq cron add')) cronId = JSON.parse(run.stdout).cron.cron_id;
  }
  for (const [command, args] of INLINE_FAILS) {
    const run = await sandbox.run(args);
    assert.equal(run.code, 1, `${command}: ${run.stderr}`);
  }
});

// A sandbox whose PATH starts with a `velq` that is the binary under test,
// with no config home of its own: velq looks in ~/.orvane/velloq as a user's does.
async function userSandbox(t) {
  const sandbox = await sandboxFor(t);
  const bin = join(sandbox.root, 'bin');
  await mkdir(bin);
  await symlink(velqBinary(), join(bin, 'velq'));
  const env = { PATH: `${bin}:${process.env.PATH}`, VELLOQ_CONFIG_HOME: undefined };
  const shell = (line, { cwd = sandbox.cwd, extraEnv = {} } = {}) =>
    sandbox.run(['-c', line], { binary: '/bin/bash', cwd, env: { ...env, ...extraEnv } });
  return { sandbox, shell, configFile: join(sandbox.home, '.orvane/velloq/velloq.json') };
}

// Points the copied sample's Anthropic API-key provider at the mock.
async function pointAnthropicAt(path, baseUrl) {
  const config = JSON.parse(await readFile(path, 'utf8'));
  config.auth_modes['api-key'].anthropic.baseUrl = baseUrl;
  await writeFile(path, JSON.stringify(config, null, 2));
}

test('the sample provider file copied as the README says answers velq prompt hello with only ANTHROPIC_API_KEY set', async (t) => {
  const server = await startMockModelServer(t);
  const { shell, configFile } = await userSandbox(t);
  const copy = await shell('mkdir -p ~/.orvane/velloq && cp src/runtime/config/velloq.sample.json ~/.orvane/velloq/velloq.json',
    { cwd: REPO_ROOT });
  assert.equal(copy.code, 0, copy.stderr);
  await pointAnthropicAt(configFile, server.baseUrl);

  server.queue(reply.text('Hello from the sample'));
  const key = 'sk-ant-readme-test';
  const hello = await shell('ANTHROPIC_API_KEY=<your key> velq prompt hello'.replace('<your key>', key));
  assert.equal(hello.code, 0, hello.stderr);
  assert.match(hello.stdout, /Hello from the sample/);
  const [request] = server.requestsTo('/v1/messages');
  assert.equal(request.headers['x-api-key'], key);
  assert.equal(request.body.model, 'claude-opus-4-6');
});

test('without velloq.json the command velq suggests creates the config home and copies the sample', async (t) => {
  const { sandbox, shell, configFile } = await userSandbox(t);
  const missing = await sandbox.run(['prompt', 'hello'], { env: { VELLOQ_CONFIG_HOME: undefined } });
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, new RegExp(`missing velloq.json: expected at ${configFile}`));
  const suggested = missing.stderr.match(/To get started, copy the sample config:\n {2}(.*)\n/)?.[1];
  assert.ok(suggested, missing.stderr);
  const ran = await shell(suggested, { cwd: REPO_ROOT });
  assert.equal(ran.code, 0, `${suggested}\n${ran.stderr}`);
  assert.equal(await readFile(configFile, 'utf8'),
    await readFile(join(REPO_ROOT, 'src/runtime/config/velloq.sample.json'), 'utf8'));
});

test('a subscription mode without a token names the mode, the file it looked for and --auth', async (t) => {
  const { sandbox, shell, configFile } = await userSandbox(t);
  assert.equal((await shell('mkdir -p ~/.orvane/velloq && cp src/runtime/config/velloq.sample.json ~/.orvane/velloq/velloq.json',
    { cwd: REPO_ROOT })).code, 0);
  const config = JSON.parse(await readFile(configFile, 'utf8'));
  config.models['claude-opus-4-6'].providers.subscription = { provider: 'anthropic', model: 'claude-opus-4-6' };
  await writeFile(configFile, JSON.stringify(config));

  const failed = await shell('velq prompt hello', { extraEnv: { ANTHROPIC_API_KEY: 'sk-unused' } });
  assert.equal(failed.code, 1);
  const authFile = join(sandbox.home, '.orvane/velloq/credentials.json');
  assert.match(failed.stderr, /no token available for subscription provider\. Set token, tokenEnv, or authFile in velloq\.json\./);
  assert.ok(failed.stderr.includes(`auth mode 'subscription', provider 'anthropic': authFile ${authFile} does not exist`),
    failed.stderr);
  assert.match(failed.stderr, /--auth subscription, proxy or api-key/);
});

// The README's ```json settings examples, by the section they appear in.
function readmeJsonExample(key) {
  for (const [, body] of README.matchAll(/^```json\n([\s\S]*?)^```$/gm)) {
    const value = JSON.parse(body);
    if (key in value) return value;
  }
  throw new Error(`the README has no json example with "${key}"`);
}

test("the README's permission rules example does what the README says, as the user's settings", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify(readmeJsonExample('permissions')));
  await writeFile(join(sandbox.cwd, 'x'), 'keep me');
  const tmp = join(sandbox.cwd, '.tmp');
  await mkdir(tmp);
  const git = await sandbox.run(['-c', 'git init -q && git -c user.email=a@b -c user.name=a commit -q --allow-empty -m one'],
    { binary: '/bin/sh' });
  assert.equal(git.code, 0, git.stderr);

  // One prompt, one call each; nobody can be asked, so "asks" means refused.
  const call = async (name, input, args = []) => {
    server.queue(reply.toolUse(name, input, { id: 'toolu_readme' }), reply.text('done'));
    const run = await sandbox.run([...args, '--output-format', 'json', 'prompt', 'go'],
      { env: { TMPDIR: tmp, VELLOQ_PERMISSION_MODE: undefined } });
    assert.equal(run.code, 0, run.stderr);
    const block = server.requestsTo('/v1/messages').at(-1).body.messages.at(-1).content
      .find((b) => b.type === 'tool_result');
    return { isError: block.is_error === true, text: JSON.stringify(block.content) };
  };

  const denied = await call('bash', { command: 'rm x' });
  assert.equal(denied.isError, true, denied.text);
  assert.equal(await readFile(join(sandbox.cwd, 'x'), 'utf8'), 'keep me');

  // workspace-write from defaultMode: a write inside runs, one outside the
  // workspace and the temporary directory (here moved into the workspace, as
  // the sandbox itself lies in /tmp) is refused.
  assert.equal((await call('write_file', { path: 'inside.txt', content: 'hi' })).isError, false);
  const outside = join(sandbox.root, 'outside.txt');
  const out = await call('write_file', { path: outside, content: 'hi' });
  assert.equal(out.isError, true, out.text);
  await assert.rejects(readFile(outside));

  // An allow rule lets its command run even in read-only.
  const log = await call('bash', { command: 'git log --oneline' }, ['--permission-mode', 'read-only']);
  assert.equal(log.isError, false, log.text);
  assert.match(log.text, /one/);

  // An ask rule asks even where the mode would allow it; here nobody can answer.
  const asked = await call('WebFetch', { url: 'http://127.0.0.1:9/', prompt: 'x' }, ['--permission-mode', 'danger-full-access']);
  assert.equal(asked.isError, true, asked.text);
});

test("the README's hook example blocks the call it names and lets the others run", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify(readmeJsonExample('hooks')));
  await mkdir(join(sandbox.cwd, 'd'));
  const call = async (command) => {
    server.queue(reply.toolUse('bash', { command }, { id: 'toolu_hook' }), reply.text('done'));
    const run = await sandbox.run(['--dangerously-skip-permissions', '--output-format', 'json', 'prompt', 'go']);
    assert.equal(run.code, 0, run.stderr);
    const block = server.requestsTo('/v1/messages').at(-1).body.messages.at(-1).content
      .find((b) => b.type === 'tool_result');
    return { isError: block.is_error === true, text: JSON.stringify(block.content) };
  };
  const blocked = await call('rm -rf d');
  assert.equal(blocked.isError, true, blocked.text);
  assert.match(blocked.text, /no rm -rf here/);
  assert.ok((await readFile(join(sandbox.cwd, 'd'), 'utf8').catch((e) => e.code)) === 'EISDIR', 'd was removed');
  const echoed = await call('echo fine');
  assert.equal(echoed.isError, false, echoed.text);
  assert.match(echoed.text, /fine/);
});
