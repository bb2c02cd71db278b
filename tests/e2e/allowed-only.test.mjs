// Only what the user allowed runs: without a mode velq runs in
// workspace-write, a mistyped mode or subcommand is a usage error rather
// than a turn in a wider mode, options count wherever they stand, a
// project's settings only narrow the mode, piped input never answers a
// permission question, and the commands that only read run without one.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { reply, mockedSandbox } from './lib/mock-model-server.mjs';

// No mode from the environment: the default itself is under test.
const NO_MODE = { VELLOQ_PERMISSION_MODE: undefined };

// The text of every tool result of the last request, in order.
function toolResults(server) {
  const last = server.requestsTo('/v1/messages').at(-1);
  return last.body.messages.at(-1).content.filter((b) => b.type === 'tool_result').map((b) => (
    typeof b.content === 'string' ? b.content : b.content.filter((c) => c.type === 'text').map((c) => c.text).join('')));
}

// The user text of the first request.
function firstPrompt(server) {
  const first = server.requestsTo('/v1/messages')[0];
  return first.body.messages[0].content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}

// One turn of `velq ...args` in which the model runs `commands` with bash.
async function bashTurn(server, sandbox, args, commands, options = {}) {
  server.queue({
    content: commands.map((command, i) => ({ type: 'tool_use', id: `toolu_${i}`, name: 'bash', input: { command } })),
  }, reply.text('done'));
  const result = await sandbox.run(args, options);
  assert.equal(result.code, 0, result.stderr);
  return { result, texts: toolResults(server) };
}

test('without a mode a write outside the workspace is refused, naming the option that allows it', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const { texts } = await bashTurn(server, sandbox, ['prompt', 'go'], ['touch ../outside'], { env: NO_MODE });
  assert.match(texts[0], /requires approval to escalate from workspace-write to danger-full-access/);
  assert.match(texts[0], /--permission-mode danger-full-access/);
  assert.equal(existsSync(join(sandbox.root, 'outside')), false);

  const status = await sandbox.run(['status', '--output-format', 'json'], { env: NO_MODE });
  assert.equal(status.code, 0, status.stderr);
  assert.match(status.stdout, /"workspace-write"/);
});

test('options after the prompt words are options, and `velq prompt` sends its words as they are', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  // The option wins over the variable, after the words as before them.
  const { texts } = await bashTurn(server, sandbox, ['prompt', 'tidy up', '--permission-mode', 'read-only'],
    ['touch made']);
  assert.equal(firstPrompt(server), 'tidy up');
  assert.match(texts[0], /current mode is read-only/);
  assert.equal(existsSync(join(sandbox.cwd, 'made')), false);

  server.queue(reply.text('plain answer'));
  const json = await sandbox.run(['say hi', '--output-format', 'json']);
  assert.equal(json.code, 0, json.stderr);
  assert.equal(JSON.parse(json.stdout).message, 'plain answer');
  assert.equal(firstPrompt({ requestsTo: () => server.requestsTo('/v1/messages').slice(-1) }), 'say hi');

  // Words that look like a subcommand, or a slip of one, are a prompt's.
  server.queue(reply.text('ok'));
  const words = await sandbox.run(['prompt', 'sttaus']);
  assert.equal(words.code, 0, words.stderr);
  assert.equal(firstPrompt({ requestsTo: () => server.requestsTo('/v1/messages').slice(-1) }), 'sttaus');
});

test('a mistyped subcommand or a mode that names no mode is a usage error, not a model turn', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const cases = [
    [['sttaus'], /did you mean status\?/],
    [['hlep'], /did you mean help\?/],
    [['plugin', 'list'], /did you mean plugins\?/],
    [['skills', 'lisst'], /did you mean skills list\?/],
  ];
  for (const [args, message] of cases) {
    const run = await sandbox.run(args);
    assert.equal(run.code, 2, `${args.join(' ')}: ${run.stdout}${run.stderr}`);
    assert.match(run.stderr, message);
  }
  for (const value of ['readonly', 'workspace_write', 'full']) {
    const run = await sandbox.run(['prompt', 'hi'], { env: { VELLOQ_PERMISSION_MODE: value } });
    assert.equal(run.code, 2, run.stderr);
    assert.match(run.stderr, new RegExp(`unsupported VELLOQ_PERMISSION_MODE '${value}'`));
    assert.match(run.stderr, /read-only, workspace-write or danger-full-access/);
  }
  // The settings' own labels mean what they mean there.
  server.queue(reply.text('ok'));
  const plan = await sandbox.run(['status', '--output-format', 'json'], { env: { VELLOQ_PERMISSION_MODE: 'plan' } });
  assert.equal(plan.code, 0, plan.stderr);
  assert.match(plan.stdout, /"read-only"/);
  assert.equal(server.requestsTo('/v1/messages').length, 0);
});

test('a project narrows the mode but never widens it, trusted or not, and init writes no wider mode', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const userSettings = join(sandbox.configHome, 'settings.json');
  await writeFile(userSettings, JSON.stringify({ permissions: { defaultMode: 'workspace-write' },
    trustedRoots: [sandbox.cwd] }));
  const init = await sandbox.run(['init'], { env: NO_MODE });
  assert.equal(init.code, 0, init.stderr);
  const mode = async () => {
    const status = await sandbox.run(['status', '--output-format', 'json'], { env: NO_MODE });
    assert.equal(status.code, 0, status.stderr);
    return { mode: JSON.parse(status.stdout).permission_mode, stderr: status.stderr };
  };
  assert.equal((await mode()).mode, 'workspace-write');

  // A trusted project that asks for full access gets one line and nothing wider.
  await sandbox.writeFile('.orvane/velloq/settings.json',
    JSON.stringify({ permissions: { defaultMode: 'dontAsk', allow: ['bash(ls:*)'] } }));
  const widened = await mode();
  assert.equal(widened.mode, 'workspace-write');
  assert.match(widened.stderr, /ignoring permission mode danger-full-access from .*settings\.json: a project's settings may narrow/);

  await sandbox.writeFile('.orvane/velloq/settings.json', JSON.stringify({ permissions: { defaultMode: 'plan' } }));
  assert.equal((await mode()).mode, 'read-only');
});

test('piped input is the prompt\'s data in every mode and never answers a permission question', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  for (const format of [[], ['--output-format', 'json']]) {
    const { result, texts } = await bashTurn(server, sandbox,
      ['--permission-mode', 'workspace-write', ...format, 'prompt', 'review this'], ['touch approved'],
      { stdin: 'y\ny\n' });
    assert.equal(existsSync(join(sandbox.cwd, 'approved')), false);
    assert.match(texts[0], /nobody can approve it here: allow it with --permission-mode danger-full-access or an allow rule such as 'bash\(touch:\*\)'/);
    assert.doesNotMatch(result.stdout, /Approve this tool call/);
    const sent = server.requestsTo('/v1/messages').at(-2).body.messages[0].content.map((b) => b.text).join('');
    assert.equal(sent, 'review this\n\ny\ny');
  }
});

test('commands that only read run without a question, in workspace-write and read-only', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  await sandbox.writeFile('a.txt', 'alpha\n');
  execFileSync('git', ['init', '-q'], { cwd: sandbox.cwd, env: sandbox.env() });
  const reads = ['ls', 'cat a.txt', 'git status', 'echo hi', 'pwd', 'true', 'date +%Y', 'whoami', 'which sh'];
  const write = await bashTurn(server, sandbox, ['prompt', 'look'], [...reads, 'touch b'], { env: NO_MODE });
  for (const [i, command] of reads.entries()) {
    assert.doesNotMatch(write.texts[i], /^tool 'bash'|nobody can approve/, `${command}: ${write.texts[i]}`);
    assert.match(write.texts[i], /"stdout"/, `${command}: ${write.texts[i]}`);
  }
  assert.match(write.texts[1], /alpha/);
  assert.match(write.texts[3], /hi/);
  assert.match(write.texts.at(-1), /requires approval to escalate from workspace-write to danger-full-access/);
  assert.equal(existsSync(join(sandbox.cwd, 'b')), false);

  const readOnly = await bashTurn(server, sandbox, ['--permission-mode', 'read-only', 'prompt', 'look'],
    ['cat a.txt', 'echo hi > out.txt', 'touch b']);
  assert.match(readOnly.texts[0], /alpha/);
  assert.match(readOnly.texts[1], /current mode is read-only/);
  assert.match(readOnly.texts[2], /current mode is read-only/);
  assert.equal(existsSync(join(sandbox.cwd, 'out.txt')), false);
});

test('from a subdirectory the project root\'s rules and sessions apply', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  execFileSync('git', ['init', '-q'], { cwd: sandbox.cwd, env: sandbox.env() });
  await sandbox.writeFile('.orvane/velloq/settings.json', JSON.stringify({ permissions: { deny: ['bash(rm:*)'] } }));
  await sandbox.writeFile('sub/keep.txt', 'keep\n');
  const saved = await sandbox.saveSession('asked at the root');

  // `--resume latest` there carries on the root's newest session.
  server.queue(reply.text('resumed'));
  const resumed = await sandbox.run(['--resume', 'latest', 'prompt', 'more'], { cwd: 'sub' });
  assert.equal(resumed.code, 0, resumed.stderr);
  const sent = JSON.stringify(server.requestsTo('/v1/messages').at(-1).body.messages);
  assert.ok(sent.includes('asked at the root') && sent.includes('more'), sent);

  const { texts } = await bashTurn(server, sandbox, ['prompt', 'clean'], ['rm keep.txt'], { cwd: 'sub' });
  assert.match(texts[0], /denied by rule 'bash\(rm:\*\)'/);
  assert.ok(existsSync(join(sandbox.cwd, 'sub', 'keep.txt')));

  const listed = await sandbox.run(['--output-format', 'json', '--resume'], { cwd: 'sub' });
  assert.equal(listed.code, 0, listed.stderr);
  const ids = JSON.parse(listed.stdout).sessions.map((s) => s.path);
  assert.ok(ids.includes(saved), `${saved} in ${ids.join(', ')}`);

  // The root's .mcp.json is found there too (held back: nobody trusted it).
  await sandbox.writeFile('.mcp.json', JSON.stringify({ mcpServers: { rooted: { command: 'true' } } }));
  server.queue(reply.text('hi'));
  const servers = await sandbox.run(['prompt', 'hi'], { cwd: 'sub' });
  assert.equal(servers.code, 0, servers.stderr);
  assert.match(servers.stderr, /project MCP server `rooted` was not started: not approved/, servers.stderr);
  assert.equal(existsSync(join(sandbox.cwd, 'sub', '.velq')), false);
});
