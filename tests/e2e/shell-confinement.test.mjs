// Shell commands under workspace-write, confined by the kernel: with every
// bash command allowed by a rule (so that no reading of the command line
// stands in the way), a scripted model tries writes out of the workspace
// that no parse of the line sees, and each must leave nothing behind and
// come back as the command's own "Permission denied" plus velq's line on how
// to widen the mode; the usual work inside the workspace and the temp
// directories goes on as before, and danger-full-access is not confined.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { kernelHasLandlock, sandboxFor, velqBinary } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

const WIDEN = /velq: workspace-write confines this command's writes to the workspace and the temp directory; the user can widen it with \/permissions danger-full-access/;

// A workspace that is a git work tree with one commit, an outside directory
// and a temp directory of velq's own, neither inside the workspace; every
// bash command is allowed by a user rule.
async function setup(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const outside = join(sandbox.root, 'outside');
  const tmp = join(sandbox.root, 'tmp');
  await Promise.all([mkdir(outside), mkdir(tmp)]);
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { allow: ['bash'] } }));
  const git = (...args) => execFileSync('git', ['-C', sandbox.cwd, '-c', 'user.name=t', '-c', 'user.email=t@e', ...args],
    { env: { ...process.env, HOME: sandbox.home, GIT_CONFIG_NOSYSTEM: '1' } });
  git('init', '-q');
  await sandbox.writeFile('x', 'copy me\n');
  git('add', 'x');
  git('commit', '-qm', 'first');
  return { server, sandbox, outside, tmp };
}

// Starts the program in argv[1] with the kernel's 16 stacked Landlock
// rulesets used up (each one forbids only making block devices), so that
// the kernel refuses velq a ruleset of its own.
const NO_ROOM_FOR_LANDLOCK = `
import ctypes, os, sys
libc = ctypes.CDLL(None, use_errno=True)
libc.prctl(38, 1, 0, 0, 0)  # PR_SET_NO_NEW_PRIVS
class Attr(ctypes.Structure):
    _fields_ = [("handled_access_fs", ctypes.c_uint64)]
attr = Attr(1 << 11)
for _ in range(16):
    fd = libc.syscall(444, ctypes.byref(attr), ctypes.sizeof(attr), 0)
    if fd < 0 or libc.syscall(446, fd, 0) != 0:
        sys.exit("could not stack a ruleset")
    os.close(fd)
os.execv(sys.argv[1], sys.argv[1:])
`;

// One turn in which the model runs each command through the bash tool at
// once; returns the records sent back, in order, and the run. With
// `refused`, velq starts where the kernel has no room for its ruleset.
async function runCommands(ctx, mode, commands, { refused = false } = {}) {
  const { server, sandbox, tmp } = ctx;
  server.queue({
    content: commands.map((command, i) => ({ type: 'tool_use', id: `toolu_${i}`, name: 'bash', input: { command } })),
  }, reply.text('done'));
  const args = ['--permission-mode', mode, '--output-format', 'json', 'prompt', 'go'];
  const result = refused
    ? await sandbox.run(['-c', NO_ROOM_FOR_LANDLOCK, velqBinary(), ...args], { env: { TMPDIR: tmp }, binary: 'python3' })
    : await sandbox.run(args, { env: { TMPDIR: tmp } });
  assert.equal(result.code, 0, result.stderr);
  const blocks = server.requestsTo('/v1/messages').at(-1).body.messages.at(-1).content
    .filter((b) => b.type === 'tool_result');
  assert.equal(blocks.length, commands.length, JSON.stringify(blocks));
  const records = blocks.map((b, i) => {
    const text = typeof b.content === 'string' ? b.content : b.content.map((c) => c.text ?? '').join('');
    try {
      return JSON.parse(text);
    } catch {
      assert.fail(`not a bash record for ${commands[i]}: ${text}`);
    }
  });
  return { result, records };
}

test('workspace-write: writes out of the workspace that no reading of the line sees are refused by the kernel',
  { skip: !kernelHasLandlock() && 'the kernel offers no Landlock' }, async (t) => {
    const ctx = await setup(t);
    const { outside } = ctx;
    const { records, result } = await runCommands(ctx, 'workspace-write', [
      `git log --output=${outside}/a`,
      `python3 -c "open('${outside}/b','w')"`,
      `sh -c 'cd ${outside} && touch c'`,
      `cp x ${outside}/d`,
    ]);
    for (const name of ['a', 'b', 'c', 'd']) assert.equal(existsSync(join(outside, name)), false, name);
    for (const record of records) {
      assert.match(record.stderr, /Permission denied/, JSON.stringify(record));
      // velq's one line comes last, after the command's own error output.
      const lines = record.stderr.trimEnd().split('\n');
      assert.match(lines.at(-1), WIDEN, record.stderr);
      assert.equal(lines.filter((l) => l.startsWith('velq:')).length, 1, record.stderr);
      assert.match(record.returnCodeInterpretation ?? '', /^exit_code:\d+$/, JSON.stringify(record));
      assert.equal(record.interrupted, false);
      assert.equal(record.sandboxStatus.filesystem_active, true);
    }
    assert.doesNotMatch(result.stderr, /offers no Landlock/);
  });

test('workspace-write: work inside the workspace and the temp directories goes on as before', async (t) => {
  const ctx = await setup(t);
  const { sandbox, tmp } = ctx;
  const { records } = await runCommands(ctx, 'workspace-write', [
    'touch inside',
    'mkdir -p build && echo > build/o',
    // (cp: the weigher asks about a redirection to a path it cannot read)
    'cp x "$TMPDIR/p" && cat "$TMPDIR/p"',
    `echo shared > ${tmp}/s && cat ${tmp}/s`,
    'git add -A && git -c user.name=t -c user.email=t@e commit -qm inside && git log --format=%s -1',
    // Reopening the output through /dev/stderr, and the null device.
    'echo both | tee /dev/stderr && echo gone > /dev/null',
  ]);
  for (const record of records) {
    assert.equal(record.returnCodeInterpretation, null, JSON.stringify(record));
    assert.doesNotMatch(record.stderr, /velq:/);
  }
  assert.ok(existsSync(join(sandbox.cwd, 'inside')));
  assert.equal(readFileSync(join(sandbox.cwd, 'build', 'o'), 'utf8'), '\n');
  assert.equal(records[2].stdout, 'copy me\n');
  assert.equal(records[3].stdout, 'shared\n');
  assert.equal(records[4].stdout, 'inside\n');
  assert.equal(records[5].stdout, 'both\n');
  assert.equal(records[5].stderr, 'both\n');
});

test('read-only: a command an allow rule lets through writes only to its temp directory',
  { skip: !kernelHasLandlock() && 'the kernel offers no Landlock' }, async (t) => {
    const ctx = await setup(t);
    const { sandbox } = ctx;
    const { records } = await runCommands(ctx, 'read-only', [
      'touch inside',
      'touch "$TMPDIR/scratch" && echo scratch written',
      'git log --format=%s',
    ]);
    assert.equal(existsSync(join(sandbox.cwd, 'inside')), false);
    assert.match(records[0].stderr, /Permission denied/);
    assert.match(records[0].stderr.trimEnd().split('\n').at(-1),
      /^velq: read-only mode lets this command write only to its temp directory; the user can widen it/);
    assert.equal(records[1].stdout, 'scratch written\n', JSON.stringify(records[1]));
    assert.equal(records[2].stdout, 'first\n', JSON.stringify(records[2]));
  });

test('danger-full-access is not confined', async (t) => {
  const ctx = await setup(t);
  const { outside } = ctx;
  const { records } = await runCommands(ctx, 'danger-full-access', [`cp x ${outside}/d`]);
  assert.equal(records[0].returnCodeInterpretation, null, JSON.stringify(records[0]));
  assert.equal(readFileSync(join(outside, 'd'), 'utf8'), 'copy me\n');
  assert.equal(records[0].sandboxStatus.filesystem_active, false);
  assert.equal(records[0].sandboxStatus.fallback_reason,
    'namespace isolation unavailable (requires Linux with `unshare`); '
    + 'filesystem isolation unavailable (not enforced for this command)');
});

test('the bash tool runs bash: its arrays and [[ ]] work', async (t) => {
  const ctx = await setup(t);
  const { records } = await runCommands(ctx, 'workspace-write',
    ['[[ -d . ]] && echo ok; arr=(a b); echo ${arr[1]}']);
  assert.equal(records[0].stdout, 'ok\nb\n', JSON.stringify(records[0]));
  assert.equal(records[0].stderr, '');
});

test('where the kernel refuses Landlock the commands run as before, and velq says so once and in the status',
  { skip: !kernelHasLandlock() && 'the kernel offers no Landlock' }, async (t) => {
    const ctx = await setup(t);
    const { outside } = ctx;
    const { records, result } = await runCommands(ctx, 'workspace-write',
      [`cp x ${outside}/d`, 'echo second'], { refused: true });
    assert.equal(readFileSync(join(outside, 'd'), 'utf8'), 'copy me\n');
    assert.equal(records[1].stdout, 'second\n');
    const notices = result.stderr.split('\n').filter((l) => l.startsWith('velq: the kernel'));
    assert.deepEqual(notices,
      ['velq: the kernel refused Landlock; workspace-write for shell commands rests on reading the command']);
    for (const record of records) {
      assert.equal(record.returnCodeInterpretation, null, JSON.stringify(record));
      assert.equal(record.sandboxStatus.filesystem_active, false);
      assert.match(record.sandboxStatus.fallback_reason, /filesystem isolation unavailable \(the kernel refused Landlock\)$/);
    }
  });

test('velq sandbox reports whether the kernel confines shell commands', async (t) => {
  const sandbox = await sandboxFor(t);
  const result = await sandbox.run(['sandbox', '--output-format', 'json']);
  assert.equal(result.code, 0, result.stderr);
  const report = JSON.parse(result.stdout);
  const landlock = kernelHasLandlock();
  assert.equal(report.filesystem_active, landlock);
  assert.equal(report.fallback_reason, landlock
    ? 'namespace isolation unavailable (requires Linux with `unshare`)'
    : 'namespace isolation unavailable (requires Linux with `unshare`); '
      + 'filesystem isolation unavailable (the kernel offers no Landlock)');
});
