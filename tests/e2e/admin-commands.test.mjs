// The local reports as subcommands of the binary: each in text and JSON,
// run in a git workspace of its own without reaching any model.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { buildVersion, sandboxFor } from './lib/velq.mjs';

async function workspace(t) {
  const sandbox = await sandboxFor(t);
  execFileSync('git', ['init', '-q', '.'], { cwd: sandbox.cwd, env: sandbox.env() });
  return sandbox;
}

async function json(sandbox, args) {
  const result = await sandbox.run([...args, '--output-format', 'json']);
  assert.equal(result.code, 0, result.stderr);
  return JSON.parse(result.stdout);
}

test('status, sandbox, version, config and diff print their reports in text and JSON', async (t) => {
  const sandbox = await workspace(t);
  const cases = [
    { args: ['status'], text: /^Status\n {2}Model {12}\S+[\s\S]*\nWorkspace\n[\s\S]*Git state {8}clean/, kind: 'status' },
    { args: ['sandbox'], text: /^Sandbox\n {2}Enabled/, kind: 'sandbox' },
    { args: ['version'], text: /^Velloq\n {2}Version {10}0\.1\.18\n/, kind: 'version' },
    { args: ['config'], text: /^Config\n {2}Working directory/, kind: 'config' },
    { args: ['diff'], text: /^Diff\n {2}Result {11}clean working tree/, kind: 'diff' },
  ];
  for (const c of cases) {
    const text = await sandbox.run(c.args);
    assert.equal(text.code, 0, `${c.args}: ${text.stderr}`);
    assert.match(text.stdout, c.text, c.args.join(' '));
    assert.equal((await json(sandbox, c.args)).kind, c.kind, c.args.join(' '));
  }
  assert.equal((await json(sandbox, ['version'])).version, buildVersion());
});

test('a deprecated settings key is warned of once per run, whatever loads the settings', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const settings = join(sandbox.configHome, 'settings.json');
  await writeFile(settings, '{"permissionMode": "workspace-write"}\n');
  const warning = `warning: ${settings}: field "permissionMode" is deprecated (line 1). Use "permissions.defaultMode" instead`;
  for (const args of [['prompt', 'hi'], ['status'], ['mcp'], ['config']]) {
    if (args[0] === 'prompt') server.queue(reply.text('fine'));
    const result = await sandbox.run(['--model', 'claude-opus-4-6', '--output-format', 'json', ...args]);
    assert.equal(result.code, 0, `${args}: ${result.stderr}`);
    JSON.parse(result.stdout);
    assert.deepEqual(result.stderr.split('\n').filter((line) => line.startsWith('warning: ')), [warning], args.join(' '));
  }
  assert.equal(server.pending, 0);
});

test('velq diff reports a changed tracked file', async (t) => {
  const sandbox = await workspace(t);
  const git = (...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args],
    { cwd: sandbox.cwd, env: sandbox.env() });
  await sandbox.writeFile('a.txt', 'one\n');
  git('add', 'a.txt');
  git('commit', '-qm', 'first');
  await sandbox.writeFile('a.txt', 'two\n');
  const body = await json(sandbox, ['diff']);
  assert.match(body.unstaged, /-one\n\+two/);
});

test('velq init creates the project files once, then skips them', async (t) => {
  const sandbox = await workspace(t);
  const first = await sandbox.run(['init']);
  assert.equal(first.code, 0, first.stderr);
  assert.match(first.stdout, /^Init\n[\s\S]*\.velq\.json {7}created/);
  assert.ok(existsSync(join(sandbox.cwd, '.velq.json')));
  const again = await json(sandbox, ['init']);
  assert.ok(again.artifacts.every((a) => a.status === 'skipped'), JSON.stringify(again.artifacts));
});

test('velq doctor reports its checks and fails only when one fails', async (t) => {
  // A model that is configured and whose endpoint answers.
  const { sandbox } = await mockedSandbox(t);
  execFileSync('git', ['init', '-q', '.'], { cwd: sandbox.cwd, env: sandbox.env() });
  const text = await sandbox.run(['doctor']);
  assert.equal(text.code, 0, text.stderr);
  assert.match(text.stdout, /^Doctor\n\nSummary\n {2}OK {15}\d+\n {2}Warnings {9}\d+\n {2}Failures {9}0\n/);
  const body = await json(sandbox, ['doctor']);
  assert.deepEqual(body.checks.map((c) => c.name),
    ['auth', 'config', 'model', 'install source', 'workspace', 'sandbox', 'system']);
  // A settings file that does not parse fails the Config check and the command.
  await sandbox.writeFile('.velq.json', '{ not json');
  const broken = await sandbox.run(['doctor']);
  assert.equal(broken.code, 1, broken.stdout);
  assert.match(broken.stdout, /Config\n {2}Status {11}fail/);
  // In JSON the document stays the only output: status 1 without an error report.
  const brokenJson = await sandbox.run(['doctor', '--output-format', 'json']);
  assert.equal(brokenJson.code, 1, brokenJson.stderr);
  assert.equal(brokenJson.stderr, '');
  assert.equal(JSON.parse(brokenJson.stdout).has_failures, true);
});

test('velq help and a subcommand help topic print their texts', async (t) => {
  const sandbox = await workspace(t);
  const help = await sandbox.run(['help']);
  assert.equal(help.code, 0, help.stderr);
  assert.match(help.stdout, /^velq v0\.1\.18\n\nUsage:\n/);
  assert.doesNotMatch(help.stdout, /\/vim\b/);
  assert.equal((await json(sandbox, ['help'])).kind, 'help');
  const topic = await sandbox.run(['status', '--help']);
  assert.equal(topic.code, 0, topic.stderr);
  assert.match(topic.stdout, /^Status\n {2}Usage {12}velq status/);
});

test('the REPL answers /help and /doctor from the same reports', async (t) => {
  const sandbox = await workspace(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  await sandbox.saveSession();
  const result = await sandbox.run(['--resume', 'latest'], { stdin: '/help\n/doctor\n/exit\n' });
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /\nSession\n {2}\/help/);
  assert.match(result.stdout, /Doctor\n\nSummary\n {2}OK/);
});
