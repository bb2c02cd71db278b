// The REPL's report and prompt-driven slash commands, driven line by line
// through a piped standard input (no terminal: the plain line loop). None of
// these commands reaches the model, so the provider points nowhere.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmod, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';

// A workspace with one saved session to resume.
async function workspace(t) {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  await sandbox.saveSession();
  return sandbox;
}

// Runs the given REPL lines in the resumed session; resolves to the result.
function repl(sandbox, lines, options = {}) {
  return sandbox.run(['--resume', 'latest'], { ...options, stdin: lines.map((l) => `${l}\n`).join('') });
}

const git = (sandbox, ...args) =>
  execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args], {
    cwd: sandbox.cwd, env: sandbox.env(), encoding: 'utf8',
  });

test('action reports fill in what was typed, or their default words', async (t) => {
  const sandbox = await workspace(t);
  const result = await repl(sandbox, [
    '/bughunter',
    '/bughunter src/a.cpp  and   b',
    '/teleport    ',
    '/issue',
    '/ultraplan',
    '/vim',
    '/config set queue on',
    '/config set queue yes',
    '/mcp enable',
  ]);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /Bughunter\n {2}Scope {12}the current repository\n {2}Action {11}inspect the selected code/);
  assert.match(result.stdout, /\n {2}Scope {12}src\/a\.cpp {2}and {3}b\n/);
  assert.match(result.stdout, /Issue\n {2}Context {10}none\n/);
  assert.match(result.stdout, /Ultraplan\n {2}Task {13}the current repo work\n/);
  // Not errors: plain lines on standard error, and the loop goes on.
  assert.match(result.stderr, /^\/vim is not yet implemented in this build\.$/m);
  assert.match(result.stderr, /^queue is only available in async REPL mode$/m);
  assert.match(result.stderr, /^Usage: \/config set queue on\|off$/m);
  // A blank teleport target and a server switch without a server are
  // refused with their usage before anything runs.
  assert.match(result.stderr, /\x1b\[31mUsage: \/teleport <symbol-or-path>\n/);
  assert.match(result.stderr, /\x1b\[31mMissing server name for \/mcp enable\.\n {2}Usage {12}\/mcp enable <server>/);
  assert.equal((result.stderr.match(/\x1b\[31m/g) ?? []).length, 2, result.stderr);
});

test('/pr outside a git repository names no branch and no context', async (t) => {
  const sandbox = await workspace(t);
  const result = await repl(sandbox, ['/pr', '/pr fixes the parser']);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /PR\n {2}Branch {11}unknown\n {2}Context {10}none\n {2}Action {11}draft or create a pull request/);
  assert.match(result.stdout, /\n {2}Context {10}fixes the parser\n/);
});

test('/commit in a clean repository skips; with changes it reports them', async (t) => {
  const sandbox = await workspace(t);
  await sandbox.writeFile('.gitignore', '.velq/\n');
  git(sandbox, 'init', '-q', '-b', 'main');
  git(sandbox, 'add', '.gitignore');
  git(sandbox, 'commit', '-q', '-m', 'init');
  const clean = await repl(sandbox, ['/commit']);
  assert.equal(clean.code, 0, clean.stderr);
  assert.ok(clean.stdout.includes(
    'Commit\n  Result           skipped\n  Reason           no workspace changes\n' +
    '  Action           create a git commit from the current workspace changes\n' +
    '  Next             /status to inspect context · /diff to inspect repo changes\n'), clean.stdout);

  await sandbox.writeFile('new.txt', 'x\n');
  const dirty = await repl(sandbox, ['/commit']);
  assert.equal(dirty.code, 0, dirty.stderr);
  assert.match(dirty.stdout, /Commit\n {2}Result {11}ready\n {2}Branch {11}main\n {2}Workspace {8}dirty/);
  assert.match(dirty.stdout, /\n {2}Changed files {4}1\n/);
});

test('/memory opens AGENTS.md in $EDITOR; a failing editor is an error', async (t) => {
  const sandbox = await workspace(t);
  const editor = join(sandbox.root, 'editor.sh');
  await writeFile(editor, '#!/bin/sh\necho "$1" > "$(dirname "$1")/editor-saw"\n');
  await chmod(editor, 0o755);
  const opened = await repl(sandbox, ['/memory'], { env: { EDITOR: editor, VISUAL: undefined } });
  assert.equal(opened.code, 0, opened.stderr);
  const agents = join(sandbox.cwd, 'AGENTS.md');
  assert.equal((await stat(agents)).size, 0);
  assert.equal((await readFile(join(sandbox.cwd, 'editor-saw'), 'utf8')).trim(), agents);
  assert.ok(opened.stdout.includes(
    'No instruction files found. Creating AGENTS.md in the current directory.\n' +
    `Opened memory file at ${agents}\n` +
    `> Using $EDITOR="${editor}". To change editor, set $EDITOR or $VISUAL environment variable.\n`), opened.stdout);

  const failing = join(sandbox.root, 'failing.sh');
  await writeFile(failing, '#!/bin/sh\nexit 1\n');
  await chmod(failing, 0o755);
  const failed = await repl(sandbox, ['/memory', '/issue'], { env: { EDITOR: failing, VISUAL: undefined } });
  assert.equal(failed.code, 0, failed.stderr);
  assert.ok(failed.stderr.includes(`\x1b[31mEditor '${failing}' exited with exit status: 1\x1b[0m\n`), failed.stderr);
  assert.doesNotMatch(failed.stdout, /Opened memory file/);
  assert.match(failed.stdout, /Issue\n/); // the REPL went on
});

test('/sandbox with a settings file that does not parse still reports', async (t) => {
  const sandbox = await workspace(t);
  const { child, done } = sandbox.spawn(['--resume', 'latest']);
  let out = '';
  child.stdout.on('data', (chunk) => { out += chunk; });
  child.stdin.write('/issue\n');
  for (let i = 0; i < 200 && !/Issue\n/.test(out); i++) await new Promise((r) => setTimeout(r, 50));
  assert.match(out, /Issue\n/);
  // Broken only now: the session itself started from good settings.
  await mkdir(join(sandbox.cwd, '.orvane', 'velloq'), { recursive: true });
  await writeFile(join(sandbox.cwd, '.orvane', 'velloq', 'settings.json'), '{ this is not json');
  child.stdin.end('/sandbox\n');
  const result = await done;
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /Sandbox\n {2}Enabled/);
  assert.doesNotMatch(result.stderr, /\x1b\[31m/);
});
