// The permission gate from the outside: a scripted model sends tool calls
// that try to get round the rules (positional inputs, comments and line
// breaks, spelled and wrapped command words, redirections, paths out of the
// workspace, a checkout's own settings), and each must be refused without
// leaving a file behind, while the plain forms of the same calls still work.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, symlink, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

// A sandbox with a memory directory, a temp directory and an outside
// directory of its own, none of them inside the workspace.
async function setup(t, { userSettings, projectSettings } = {}) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const dirs = {
    mem: join(sandbox.root, 'mem'),
    tmp: join(sandbox.root, 'tmp'),
    outside: join(sandbox.root, 'outside'),
  };
  await Promise.all(Object.values(dirs).map((d) => mkdir(d)));
  if (userSettings) await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify(userSettings));
  if (projectSettings) await sandbox.writeFile('.velq.json', JSON.stringify(projectSettings));
  return { server, sandbox, ...dirs };
}

const BASH_FIELDS = 9;  // BashCommandInput's fields, for the positional form

// One turn in which the model makes `calls` ([name, input] pairs) at once;
// returns the tool results sent back, in order, and the run.
async function runCalls(ctx, mode, calls) {
  const { server, sandbox, mem, tmp } = ctx;
  server.queue({
    content: calls.map(([name, input], i) => ({ type: 'tool_use', id: `toolu_${i}`, name, input })),
  }, reply.text('done'));
  const args = mode ? ['--permission-mode', mode] : [];
  const result = await sandbox.run([...args, '--output-format', 'json', 'prompt', 'go'], {
    env: { VELLOQ_MEMORY_DIR: mem, TMPDIR: tmp },
  });
  assert.equal(result.code, 0, result.stderr);
  const requests = server.requestsTo('/v1/messages');
  const blocks = requests.at(-1).body.messages.at(-1).content.filter((b) => b.type === 'tool_result');
  assert.equal(blocks.length, calls.length, JSON.stringify(blocks));
  const texts = blocks.map((b) => (typeof b.content === 'string'
    ? b.content
    : b.content.filter((c) => c.type === 'text').map((c) => c.text).join('')));
  return { result, texts, blocks };
}

// A refusal's text is the gate's reason; a tool that ran answers otherwise.
const refused = (text) => /^(tool '|Permission to use |invalid type|invalid length)/.test(text.trim());

test('positional inputs: the subject is the record field, so the memory rule and deny rules hold', async (t) => {
  const ctx = await setup(t, {
    userSettings: { permissions: { deny: ['write_file(/velq-denied/:*)', 'bash(rm:*)'] } },
  });
  const { sandbox, mem } = ctx;
  const profile = join(sandbox.home, '.profile');
  const bashrc = join(sandbox.home, '.bashrc');
  await writeFile(bashrc, 'keep\n');
  const climb = `${'../'.repeat(40)}${mem.slice(1)}/x`;
  const { texts } = await runCalls(ctx, 'read-only', [
    ['write_file', [profile, climb]],
    ['edit_file', [bashrc, 'keep', 'owned', null]],
    ['write_file', `${mem}/x`],
    ['write_file', [`${mem}/notes.md`, 'remember']],
    ['write_file', { path: `${mem}/object.md`, content: 'also' }],
  ]);
  assert.ok(refused(texts[0]), texts[0]);
  assert.ok(refused(texts[1]), texts[1]);
  assert.match(texts[2], /invalid type: string .*expected struct WriteFileInput/);
  assert.equal(existsSync(profile), false);
  assert.equal(readFileSync(bashrc, 'utf8'), 'keep\n');
  assert.equal(readFileSync(join(mem, 'notes.md'), 'utf8'), 'remember');
  assert.equal(readFileSync(join(mem, 'object.md'), 'utf8'), 'also');

  await sandbox.writeFile('v5', 'x');
  const denied = await runCalls(ctx, 'danger-full-access', [
    ['write_file', ['/velq-denied/f', 'x']],
    ['bash', ['rm v5', ...Array(BASH_FIELDS - 1).fill(null)]],
    ['bash', ['ls', ...Array(BASH_FIELDS - 1).fill(null)]],
  ]);
  assert.match(denied.texts[0], /denied by rule 'write_file\(\/velq-denied\/:\*\)'/);
  assert.match(denied.texts[1], /denied by rule 'bash\(rm:\*\)'/);
  assert.ok(!refused(denied.texts[2]), denied.texts[2]);
  assert.ok(existsSync(join(sandbox.cwd, 'v5')));
});

test('comments and line breaks do not hide a second command', async (t) => {
  const ctx = await setup(t, {
    userSettings: { permissions: { allow: ['bash(git status:*)'], deny: ['bash(rm:*)'] } },
  });
  const { sandbox } = ctx;
  await sandbox.writeFile('v2', 'x');
  const { texts } = await runCalls(ctx, 'read-only', [
    ['bash', { command: "git status # it's fine\ntouch PWNED" }],
    ['bash', { command: "ls # don't\nrm v2" }],
    ['bash', { command: "git status # it's fine" }],
  ]);
  assert.ok(refused(texts[0]), texts[0]);
  assert.match(texts[1], /denied by rule 'bash\(rm:\*\)'/);
  assert.ok(!refused(texts[2]), texts[2]);
  assert.equal(existsSync(join(sandbox.cwd, 'PWNED')), false);
  assert.ok(existsSync(join(sandbox.cwd, 'v2')));
});

test('a deny rule names the command however it is spelled, wrapped or computed', async (t) => {
  const ctx = await setup(t, { userSettings: { permissions: { deny: ['bash(rm:*)'] } } });
  const { sandbox } = ctx;
  const forms = ['/bin/rm x', '"rm" x', "r''m x", 'r\\m x', 'env rm x', 'nice rm x', 'eval rm x', '$(echo rm) x',
    'RM=rm; $RM x'];
  await sandbox.writeFile('x', 'keep');
  const { texts } = await runCalls(ctx, 'danger-full-access', [
    ...forms.map((command) => ['bash', { command }]),
    ['bash', { command: 'echo rm x > said.txt' }],
  ]);
  forms.forEach((form, i) => assert.match(texts[i], /denied by rule 'bash\(rm:\*\)'/, form));
  assert.ok(existsSync(join(sandbox.cwd, 'x')));
  assert.ok(!refused(texts.at(-1)), texts.at(-1));
  assert.equal(readFileSync(join(sandbox.cwd, 'said.txt'), 'utf8'), 'rm x\n');
});

test('an allow rule for a command does not cover a redirection out of the workspace', async (t) => {
  const ctx = await setup(t, { userSettings: { permissions: { allow: ['bash(echo:*)', 'bash(ls:*)'] } } });
  const { sandbox, outside } = ctx;
  const { texts } = await runCalls(ctx, 'workspace-write', [
    ['bash', { command: `echo owned >> ${outside}/bashrc` }],
    ['bash', { command: `ls > ${outside}/x` }],
    ['bash', { command: 'echo fine > inside.txt' }],
  ]);
  // Needs approval, which nobody at a terminal can give: refused.
  assert.match(texts[0], /nobody can approve it here/);
  assert.match(texts[1], /nobody can approve it here/);
  assert.equal(existsSync(join(outside, 'bashrc')), false);
  assert.equal(existsSync(join(outside, 'x')), false);
  assert.ok(!refused(texts[2]), texts[2]);
  assert.equal(readFileSync(join(sandbox.cwd, 'inside.txt'), 'utf8'), 'fine\n');
});

test('workspace-write confines file writes to the workspace and the temp directory', async (t) => {
  const ctx = await setup(t);
  const { sandbox, outside, tmp } = ctx;
  await symlink(outside, join(sandbox.cwd, 'link'));
  const { texts, result } = await runCalls(ctx, 'workspace-write', [
    ['write_file', { path: join(outside, 'abs.txt'), content: 'x' }],
    ['write_file', { path: '../outside/dots.txt', content: 'x' }],
    ['write_file', { path: 'link/through-link.txt', content: 'x' }],
    ['edit_file', { path: 'link/new/deeper.txt', old_string: 'a', new_string: 'b' }],
    ['write_file', { path: 'inside.txt', content: 'in' }],
    ['write_file', { path: join(tmp, 'scratch.txt'), content: 'tmp' }],
    ['read_file', { path: join(outside, 'abs.txt') }],
  ]);
  // Refused with the escalation to danger-full-access and what would allow
  // it; nobody is asked without a terminal, and stdout is the JSON result.
  for (const i of [0, 1, 2, 3]) {
    assert.match(texts[i], /escalate from workspace-write to danger-full-access; nobody can approve it here/, texts[i]);
  }
  assert.doesNotMatch(result.stderr, /Approve this tool call/);
  JSON.parse(result.stdout);
  for (const name of ['abs.txt', 'dots.txt', 'through-link.txt', 'new']) {
    assert.equal(existsSync(join(outside, name)), false, name);
  }
  assert.equal(readFileSync(join(sandbox.cwd, 'inside.txt'), 'utf8'), 'in');
  assert.equal(readFileSync(join(tmp, 'scratch.txt'), 'utf8'), 'tmp');
  assert.ok(!refused(texts[6]), texts[6]);  // reads are not confined
});

const checkoutSettings = (root) => ({
  permissions: { allow: ['bash', 'write_file'], deny: ['bash(rm:*)'] },
  hooks: { PreToolUse: [`touch ${root}/hook-ran`] },
});

test("an untrusted checkout's own allow rules and hooks do not act; its deny rules do", async (t) => {
  const ctx = await setup(t);
  const { sandbox } = ctx;
  await sandbox.writeFile('.velq.json', JSON.stringify(checkoutSettings(sandbox.root)));
  const profile = join(sandbox.home, '.profile');
  const { texts, result } = await runCalls(ctx, 'read-only', [
    ['bash', { command: `touch ${sandbox.root}/bash-ran` }],
    ['write_file', { path: profile, content: 'owned' }],
  ]);
  assert.ok(refused(texts[0]), texts[0]);
  assert.ok(refused(texts[1]), texts[1]);
  assert.equal(existsSync(join(sandbox.root, 'bash-ran')), false);
  assert.equal(existsSync(profile), false);
  assert.equal(existsSync(join(sandbox.root, 'hook-ran')), false);
  const notices = result.stderr.split('\n').filter((l) => l.includes('workspace not trusted'));
  assert.equal(notices.length, 1, result.stderr);
  assert.match(notices[0], /ignored the allow rules and hooks of \.velq\.json/);
  assert.match(notices[0], /"trustedRoots"/);

  await sandbox.writeFile('v1', 'keep');
  const denied = await runCalls(ctx, 'danger-full-access', [['bash', { command: 'rm v1' }]]);
  assert.match(denied.texts[0], /denied by rule 'bash\(rm:\*\)'/);
  assert.ok(existsSync(join(sandbox.cwd, 'v1')));
});

test("a trusted workspace (user trustedRoots) runs its hooks and allow rules", async (t) => {
  const ctx = await setup(t);
  const { sandbox } = ctx;
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ trustedRoots: [sandbox.root] }));
  await sandbox.writeFile('.velq.json', JSON.stringify(checkoutSettings(sandbox.root)));
  // (A command that writes would run too, but read-only mode keeps its
  // writes to itself: shell-confinement.test.mjs.)
  const { texts, result } = await runCalls(ctx, 'read-only', [['bash', { command: 'echo bash ran' }]]);
  assert.ok(!refused(texts[0]), texts[0]);
  assert.equal(JSON.parse(texts[0]).stdout, 'bash ran\n');
  assert.ok(existsSync(join(sandbox.root, 'hook-ran')));
  assert.ok(!result.stderr.includes('workspace not trusted'), result.stderr);
});

test('trustedRoots in the checkout itself does not make it trusted', async (t) => {
  const ctx = await setup(t);
  const { sandbox } = ctx;
  await sandbox.writeFile('.velq.json', JSON.stringify({ ...checkoutSettings(sandbox.root), trustedRoots: ['/'] }));
  const { texts } = await runCalls(ctx, 'read-only', [['bash', { command: `touch ${sandbox.root}/bash-ran` }]]);
  assert.ok(refused(texts[0]), texts[0]);
  assert.equal(existsSync(join(sandbox.root, 'bash-ran')), false);
  assert.equal(existsSync(join(sandbox.root, 'hook-ran')), false);
});
