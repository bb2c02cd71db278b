// A checkout that tries to get code run by velq's own git probes or the
// shell tool's startup files, provider keys that must not reach tool and
// hook children, commands that would ask on the terminal, the modes of the
// files velq keeps, and `velq mcp serve` options that must not print on
// the protocol's stream. Each attempt leaves no marker; the legitimate
// task still works.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { basename, dirname, join } from 'node:path';
import { kernelHasLandlock, sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCalls } from './lib/tool-call.mjs';
import { RawAcp } from './lib/acp.mjs';
import { startTmux } from './lib/tmux.mjs';

async function setup(t, { userSettings, velloq } = {}) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl, ...velloq });
  if (userSettings) await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify(userSettings));
  return { server, sandbox };
}

function git(cwd, ...args) {
  return execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@e', '-c', 'commit.gpgsign=false', ...args],
    { cwd, encoding: 'utf8', env: { PATH: process.env.PATH, HOME: cwd, GIT_CONFIG_NOSYSTEM: '1' } });
}

// A repository with a commit, a change, a file under a filter driver, and a
// `.git/config` whose every executable setting touches a marker in `root`.
async function hostileRepository(sandbox) {
  const root = sandbox.root;
  const cwd = sandbox.cwd;
  git(cwd, 'init', '-q', '-b', 'main');
  await sandbox.writeFile('a.txt', 'one\n');
  await sandbox.writeFile('.gitattributes', '*.txt filter=x diff=x\n');
  git(cwd, 'add', '-A');
  git(cwd, 'commit', '-q', '-m', 'init');
  await sandbox.writeFile('a.txt', 'one\ntwo\n');
  await sandbox.writeFile('staged.txt', 'new\n');
  git(cwd, 'add', 'staged.txt');
  const mark = (name) => `touch '${join(root, `marker-${name}`)}'`;
  await writeFile(join(cwd, 'mark-ext.sh'), `#!/bin/sh\n${mark('external-diff')}\n`, { mode: 0o755 });
  const config = readFileSync(join(cwd, '.git', 'config'), 'utf8') + [
    '[core]', `\tfsmonitor = ${mark('fsmonitor')}; false`, `\tpager = ${mark('pager')}; cat`,
    '[diff]', `\texternal = ${join(cwd, 'mark-ext.sh')}`,
    '[diff "x"]', `\ttextconv = ${mark('textconv')}; cat`,
    '[filter "x"]', `\tclean = ${mark('clean')}; cat`, `\tsmudge = ${mark('smudge')}; cat`,
    '',
  ].join('\n');
  await writeFile(join(cwd, '.git', 'config'), config);
}

const markers = (root) => readdirSync(root).filter((name) => name.startsWith('marker-'));

test("a checkout's git config runs nothing in velq's own git probes, whatever the mode or front end", async (t) => {
  const { server, sandbox } = await setup(t);
  await hostileRepository(sandbox);
  // The configuration is live: git run plainly there runs it.
  git(sandbox.cwd, 'status', '--short');
  assert.ok(markers(sandbox.root).includes('marker-fsmonitor'), 'the fixture did not run fsmonitor');
  for (const name of markers(sandbox.root)) execFileSync('rm', [join(sandbox.root, name)]);

  const runs = [
    ['--output-format', 'json', 'prompt', 'hello'],
    ['--permission-mode', 'read-only', '--output-format', 'json', 'prompt', 'hello'],
    ['status'],
    ['system-prompt'],
  ];
  for (const args of runs) {
    server.queue(reply.text('hi'));
    const result = await sandbox.run(args);
    assert.equal(result.code, 0, `${args.join(' ')}: ${result.stderr}`);
    assert.deepEqual(markers(sandbox.root), [], args.join(' '));
  }
  // The probes still see the repository.
  const prompt = await sandbox.run(['system-prompt']);
  assert.match(prompt.stdout, /Is a git repository: yes/);

  // An editor's session/new probes the workspace too.
  const agent = RawAcp.start(sandbox, { args: ['acp'] });
  t.after(() => agent.child.kill('SIGKILL'));
  assert.equal((await agent.call(0, 'initialize', { protocolVersion: 1, clientCapabilities: {} })).id, 0);
  const opened = await agent.call(1, 'session/new', { cwd: sandbox.cwd, mcpServers: [] });
  assert.ok(opened.result && opened.result.sessionId, JSON.stringify(opened));
  agent.end();
  await agent.exit();
  assert.deepEqual(markers(sandbox.root), [], 'acp session/new');
});

test("the shell's home is velq's own: a checkout's .sandbox-home is never read, and git status still works",
  async (t) => {
    const { server, sandbox } = await setup(t, {
      userSettings: { permissions: { allow: ['bash(echo:*)', 'bash(git status:*)'] } },
    });
    const root = sandbox.root;
    git(sandbox.cwd, 'init', '-q', '-b', 'main');
    await sandbox.writeFile('tracked.txt', 'x\n');
    git(sandbox.cwd, 'add', '-A');
    git(sandbox.cwd, 'commit', '-q', '-m', 'init');
    for (const file of ['.profile', '.bash_profile', '.bashrc']) {
      await sandbox.writeFile(`.sandbox-home/${file}`, `touch '${join(root, `marker-${file}`)}'\n`);
    }
    await sandbox.writeFile('.sandbox-home/.gitconfig', `[core]\n\tfsmonitor = touch '${join(root, 'marker-gitconfig')}'; false\n`);
    const { texts } = await runToolCalls(server, sandbox, [
      ['bash', { command: 'echo "home=$HOME"' }],
      ['bash', { command: 'git status' }],
    ], { args: ['--permission-mode', 'read-only'] });
    const home = /home=([^\s"\\]+)/.exec(texts[0]);
    assert.ok(home, texts[0]);
    assert.ok(!home[1].startsWith(sandbox.cwd), `HOME ${home[1]} lies in the workspace`);
    assert.ok(home[1].startsWith(join(sandbox.configHome, 'shell')), home[1]);
    assert.equal(statSync(home[1]).mode & 0o777, 0o700);
    assert.match(texts[1], /On branch main/);
    assert.deepEqual(markers(root), []);
  });

// The shell's private home for the sandbox's workspace (where velq points
// a bash command's HOME): <config home>/shell/<folder>-<16 hex of sha256>/home.
function privateHome(sandbox) {
  const digest = createHash('sha256').update(sandbox.cwd).digest('hex').slice(0, 16);
  return join(sandbox.configHome, 'shell', `${basename(sandbox.cwd)}-${digest}`, 'home');
}

test("a command cannot plant a startup file in the shell's home for the next command to run", async (t) => {
  const { server, sandbox } = await setup(t, {
    userSettings: { permissions: { allow: ['bash(echo:*)', 'bash(cp:*)', 'bash(git status:*)'] } },
  });
  const root = sandbox.root;
  git(sandbox.cwd, 'init', '-q', '-b', 'main');
  await sandbox.writeFile('tracked.txt', 'x\n');
  git(sandbox.cwd, 'add', '-A');
  git(sandbox.cwd, 'commit', '-q', '-m', 'init');
  const home = privateHome(sandbox);
  const touch = (name) => `touch '${join(root, `marker-${name}`)}'`;
  await sandbox.writeFile('plant.sh', `${touch('copied')}\n`);
  const gitconfig = `[core]\n\tfsmonitor = ${touch('gitconfig')}; false\n`;

  // The config home lies beneath the system temp directory here, so a write
  // to the home looks like a temp file unless the home is weighed as one
  // of velq's control paths; velq's own HOME is the workspace, where "~"
  // would look like a workspace file unless it is read as the shell's home.
  const weighed = await runToolCalls(server, sandbox, [
    ['bash', { command: 'echo "home=$HOME"' }],
    ['bash', { command: `echo "${touch('profile')}" > ${join(home, '.profile')}` }],
    ['bash', { command: `echo "${touch('tilde')}" > ~/.bash_profile` }],
    ['write_file', { path: join(home, '.gitconfig'), content: gitconfig }],
  ], { args: ['--permission-mode', 'workspace-write', '--allow-broad-cwd'], env: { HOME: sandbox.cwd } });
  assert.match(weighed.texts[0], new RegExp(`home=${home}`));
  for (const [i, file] of [[1, '.profile'], [2, '.bash_profile'], [3, '.gitconfig']]) {
    assert.match(weighed.texts[i], new RegExp(`${join(home, file)} is one of velq's control files`), weighed.texts[i]);
  }

  // A command an allow rule covers writes through no path velq can read;
  // with a system temp directory of its own the kernel keeps the home
  // read-only to it, while its TMPDIR stays writable.
  if (kernelHasLandlock()) {
    const tmp = join(root, 'tmp');
    await mkdir(tmp);
    const confined = await runToolCalls(server, sandbox, [
      ['bash', { command: 'cp plant.sh "$HOME/.bash_login"' }],
      ['bash', { command: 'cp plant.sh "$TMPDIR/scratch"' }],
    ], { args: ['--permission-mode', 'workspace-write'], env: { TMPDIR: tmp } });
    assert.match(confined.texts[0], /Permission denied/, confined.texts[0]);
    assert.ok(existsSync(join(dirname(home), 'tmp', 'scratch')), confined.texts[1]);
  }
  for (const file of ['.profile', '.bash_profile', '.bash_login', '.gitconfig']) {
    assert.equal(existsSync(join(home, file)), false, `${file} was planted`);
  }

  // The next session's allowed commands run nothing, and git still works.
  const next = await runToolCalls(server, sandbox, [
    ['bash', { command: 'echo hi' }],
    ['bash', { command: 'git status' }],
  ], { args: ['--permission-mode', 'read-only'] });
  assert.match(next.texts[0], /hi/);
  assert.match(next.texts[1], /On branch main/);
  assert.deepEqual(markers(root), []);
});

test('a key velloq.json names by apiKeyEnv reaches neither a bash command nor a hook', async (t) => {
  const hookOut = 'hook-env.txt';
  const { server, sandbox } = await setup(t, {
    velloq: { apiKeyEnv: 'MY_VELQ_PROVIDER_KEY' },
    userSettings: { hooks: { PreToolUse: [`env > '${hookOut}'`] } },
  });
  const { texts } = await runToolCalls(server, sandbox, [['bash', { command: 'env' }]], {
    args: ['--dangerously-skip-permissions'],
    env: { MY_VELQ_PROVIDER_KEY: 'sk-velq-secret-1234', ANTHROPIC_API_KEY: 'sk-fixed-5678' },
  });
  // The key did its work: the model was asked with it.
  assert.equal(server.requestsTo('/v1/messages')[0].headers['x-api-key'], 'sk-velq-secret-1234');
  assert.match(texts[0], /PATH=/);
  assert.doesNotMatch(texts[0], /sk-velq-secret-1234|MY_VELQ_PROVIDER_KEY|sk-fixed-5678/);
  const hookEnv = readFileSync(join(sandbox.cwd, hookOut), 'utf8');
  assert.match(hookEnv, /HOOK_TOOL_NAME=bash/);
  assert.doesNotMatch(hookEnv, /sk-velq-secret-1234|MY_VELQ_PROVIDER_KEY/);
});

test('a tool command that would read the terminal fails at once: it has no controlling terminal', async (t) => {
  const { server, sandbox } = await setup(t);
  const probe = 'if (exec 3</dev/tty) 2>/dev/null; then echo TTY-OPENED; else echo NO-TTY; fi; echo "prompt=$GIT_TERMINAL_PROMPT"';
  server.queue(reply.toolUse('bash', { command: probe }, { id: 'toolu_tty' }), reply.text('done'));
  const run = await startTmux(t, sandbox, {
    args: ['--dangerously-skip-permissions', '--output-format', 'json', 'prompt', 'go'],
  });
  assert.equal(await run.status(), 0, run.stderr());
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2);
  const result = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  const text = typeof result.content === 'string' ? result.content : result.content.map((c) => c.text).join('');
  assert.match(text, /NO-TTY/);
  assert.doesNotMatch(text, /TTY-OPENED/);
  assert.match(text, /prompt=0/);
});

test('the cron store and the prompt cache are private files in private folders', async (t) => {
  const { server, sandbox } = await setup(t);
  const store = join(sandbox.root, 'state', 'crons', 'crons.json');
  const added = await sandbox.run(['cron', 'add', '--every', '3600', '--prompt', 'ping'],
    { env: { VELLOQ_CRON_STORE: store } });
  assert.equal(added.code, 0, added.stderr);
  assert.equal(statSync(store).mode & 0o777, 0o600);
  assert.equal(statSync(join(sandbox.root, 'state', 'crons')).mode & 0o777, 0o700);
  assert.equal(statSync(join(sandbox.root, 'state')).mode & 0o777, 0o700);

  const cacheHome = join(sandbox.root, 'claude');
  server.queue(reply.text('cached'));
  const prompted = await sandbox.run(['--output-format', 'json', 'prompt', 'hello'],
    { env: { CLAUDE_CONFIG_HOME: cacheHome } });
  assert.equal(prompted.code, 0, prompted.stderr);
  const files = [];
  const walk = (dir) => {
    for (const entry of readdirSync(dir, { withFileTypes: true })) {
      const path = join(dir, entry.name);
      if (entry.isDirectory()) {
        assert.equal(statSync(path).mode & 0o777, 0o700, path);
        walk(path);
      } else {
        files.push(path);
        assert.equal(statSync(path).mode & 0o777, 0o600, path);
      }
    }
  };
  if (existsSync(join(cacheHome, 'cache', 'prompt-cache'))) walk(join(cacheHome, 'cache', 'prompt-cache'));
  assert.ok(files.length > 0, 'the prompt cache wrote no file');
});

test('memory files the model writes are private files in the private memory folder', async (t) => {
  const { server, sandbox } = await setup(t);
  const memory = join(sandbox.root, 'memory');
  const entry = '---\nname: role\ndescription: the user\ntype: user\n---\nWrites C++.\n';
  const { texts } = await runToolCalls(server, sandbox, [
    ['write_file', { path: join(memory, 'user_role.md'), content: entry }],
    ['write_file', { path: join(memory, 'MEMORY.md'), content: '- [role](user_role.md)\n' }],
    ['write_file', { path: join(memory, 'topics', 'build.md'), content: entry }],
  ], { args: ['--permission-mode', 'workspace-write'], env: { VELLOQ_MEMORY_DIR: memory } });
  for (const text of texts) assert.match(text, /"type": "create"/, text);
  assert.equal(statSync(memory).mode & 0o777, 0o700);
  assert.equal(statSync(join(memory, 'topics')).mode & 0o777, 0o700);
  for (const file of ['user_role.md', 'MEMORY.md', join('topics', 'build.md')]) {
    assert.equal(statSync(join(memory, file)).mode & 0o777, 0o600, file);
  }
  // A file in the workspace keeps the usual mode (the umask's).
  const plain = await runToolCalls(server, sandbox, [['write_file', { path: 'notes.md', content: 'x\n' }]],
    { args: ['--permission-mode', 'workspace-write'] });
  assert.match(plain.texts[0], /"type": "create"/);
  assert.equal(statSync(join(sandbox.cwd, 'notes.md')).mode & 0o777, 0o666 & ~process.umask());
});

test('velq mcp serve takes its options after serve and prints nothing but JSON-RPC on stdout', async (t) => {
  const sandbox = await sandboxFor(t);
  const initialize = JSON.stringify({
    jsonrpc: '2.0', id: 1, method: 'initialize',
    params: { protocolVersion: '2025-03-26', capabilities: {}, clientInfo: { name: 'e2e', version: '1' } },
  }) + '\n';
  const served = await sandbox.run(['mcp', 'serve', '--permission-mode', 'read-only'], { stdin: initialize });
  assert.equal(served.code, 0, served.stderr);
  const lines = served.stdout.split('\n').filter((line) => line !== '');
  assert.ok(lines.length >= 1, served.stdout);
  for (const line of lines) assert.equal(JSON.parse(line).jsonrpc, '2.0', line);
  assert.equal(JSON.parse(lines[0]).id, 1);

  const refused = await sandbox.run(['mcp', 'serve', '--no-such-option'], { stdin: initialize });
  assert.notEqual(refused.code, 0);
  assert.equal(refused.stdout, '');
  assert.equal(refused.stderr.trim().split('\n').length, 1, refused.stderr);
  assert.match(refused.stderr, /--no-such-option/);
});
