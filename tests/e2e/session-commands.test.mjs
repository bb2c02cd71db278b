// The session commands end to end: on a resumed session (/export, /history,
// /undo, /session list, /clear --confirm with its backup, in text and JSON)
// and in the line-editor REPL reading piped input (/resume, /session fork,
// /session switch, /clear --confirm, then /resume of the previous session),
// and the read-only reports of a resumed session (/status, /sandbox, /config,
// /memory, /init, /diff, /version, /agents, /skills, /doctor).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandboxFor, velqBinary } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

async function setup(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  return { server, sandbox };
}

// One turn that creates new.txt and edits a.txt ("one" to "two").
async function sessionWithEdits(server, sandbox) {
  await sandbox.writeFile('a.txt', 'one\n');
  server.queue(
    reply.toolUse('write_file', { path: 'new.txt', content: 'fresh\n' }, { id: 'toolu_write' }),
    reply.toolUse('edit_file', { path: 'a.txt', old_string: 'one', new_string: 'two' }, { id: 'toolu_edit' }),
    reply.text('All done.'),
  );
  const result = await sandbox.run(['prompt', 'Fix the README typo, please!']);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(readFileSync(join(sandbox.cwd, 'a.txt'), 'utf8'), 'two\n');
}

async function resumed(sandbox, args, { json = false } = {}) {
  return sandbox.run([...(json ? ['--output-format', 'json'] : []), '--resume', 'latest', ...args]);
}

async function restoredRecord(sandbox, reference = 'latest') {
  const result = await sandbox.run(['--output-format', 'json', '--resume', reference]);
  assert.equal(result.code, 0, result.stderr);
  return JSON.parse(result.stdout);
}

test('resumed /export writes the plain transcript, in text and JSON', async (t) => {
  const { server, sandbox } = await setup(t);
  await sessionWithEdits(server, sandbox);
  const file = join(sandbox.cwd, 'x.txt');
  const text = await resumed(sandbox, ['/export', 'x.txt']);
  assert.equal(text.code, 0, text.stderr);
  assert.equal(text.stdout, `Export\n  Result           wrote transcript\n  File             ${file}\n  Messages         6\n`);
  const transcript = readFileSync(file, 'utf8');
  assert.match(transcript, /^# Conversation Export\n\n## 1\. user\nFix the README typo, please!\n\n## 2\. assistant\n/);
  assert.match(transcript, /\[tool_use id=toolu_write name=write_file\] /);
  assert.match(transcript, /\[tool_result id=toolu_edit name=edit_file error=false\] \{/);

  const json = await resumed(sandbox, ['/export'], { json: true });
  assert.equal(json.code, 0, json.stderr);
  const derived = join(sandbox.cwd, 'fix-the-readme-typo-please.txt');
  assert.deepEqual(JSON.parse(json.stdout), { file: derived, kind: 'export', message_count: 6 });
  assert.equal(readFileSync(derived, 'utf8'), transcript);

  const failed = await resumed(sandbox, ['/export', 'missing/dir.txt']);
  assert.equal(failed.code, 2);
  assert.match(failed.stderr, /No such file or directory/);
});

test('resumed /history reports the recorded prompts, in text and JSON', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('first'), reply.text('second'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  const text = await resumed(sandbox, ['/history']);
  assert.equal(text.code, 0, text.stderr);
  assert.match(text.stdout, /^Prompt history\n  Total            1\n  Showing          1 most recent\n  Reverse search   Ctrl-R in the REPL\n\n    1\. \[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z\] hello\n$/);

  const json = await resumed(sandbox, ['/history', '5'], { json: true });
  assert.equal(json.code, 0, json.stderr);
  const body = JSON.parse(json.stdout);
  assert.deepEqual(Object.keys(body), ['entries', 'kind', 'showing', 'total']);
  assert.equal(body.kind, 'history');
  assert.equal(body.total, 1);
  assert.equal(body.showing, 1);
  assert.deepEqual(Object.keys(body.entries[0]), ['text', 'timestamp_ms']);
  assert.equal(body.entries[0].text, 'hello');

  for (const [count, message] of [['0', 'history: count must be greater than 0.'],
    ['-3', "history: invalid count '-3'. Expected a positive integer."]]) {
    const bad = await resumed(sandbox, ['/history', count], { json: true });
    assert.equal(bad.code, 2);
    assert.deepEqual(JSON.parse(bad.stderr), { command: `/history ${count}`, error: message, type: 'error' });
  }
});

test('resumed /undo takes the newest edit each time, in text and JSON', async (t) => {
  const { server, sandbox } = await setup(t);
  await sessionWithEdits(server, sandbox);
  const a = join(sandbox.cwd, 'a.txt');
  const created = join(sandbox.cwd, 'new.txt');

  // Each invocation (and each /undo in it) starts with nothing undone.
  const twice = await resumed(sandbox, ['/undo', '/undo']);
  assert.equal(twice.code, 0, twice.stderr);
  assert.equal(twice.stdout, `Restored ${a} (4 bytes) — undone edit_file\n`.repeat(2));
  assert.equal(readFileSync(a, 'utf8'), 'one\n');

  const json = await resumed(sandbox, ['/undo'], { json: true });
  assert.equal(json.code, 0, json.stderr);
  assert.deepEqual(JSON.parse(json.stdout), {
    applied: true, deleted: false, file_path: a, kind: 'undo', tool_name: 'edit_file', tool_use_id: 'toolu_edit',
  });
  assert.ok(existsSync(created));
  assert.equal((await restoredRecord(sandbox)).message_count, 6);  // the conversation is not changed
});

test('resumed /undo of a created file deletes it, then reports it absent; without edits nothing happens', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.toolUse('write_file', { path: 'new.txt', content: 'fresh\n' }, { id: 'toolu_w' }), reply.text('ok'));
  assert.equal((await sandbox.run(['prompt', 'create it'])).code, 0);
  const created = join(sandbox.cwd, 'new.txt');
  assert.ok(existsSync(created));
  const json = await resumed(sandbox, ['/undo'], { json: true });
  assert.equal(json.code, 0, json.stderr);
  assert.equal(JSON.parse(json.stdout).deleted, true);
  assert.ok(!existsSync(created));
  const again = await resumed(sandbox, ['/undo']);
  assert.equal(again.stdout, `Already absent: ${created} — undone write_file (file was newly created)\n`);

  server.queue(reply.text('no tools'));
  assert.equal((await sandbox.run(['prompt', 'just talk'])).code, 0);
  const none = await resumed(sandbox, ['/undo'], { json: true });
  assert.deepEqual(JSON.parse(none.stdout), { applied: false, kind: 'undo', reason: 'no eligible tool result' });
  const noneText = await resumed(sandbox, ['/undo']);
  assert.equal(noneText.stdout, 'Nothing to undo in this session. /undo only restores edit_file and write_file results recorded in the loaded session.\n');
});

test('resumed /session list in text and JSON; other /session actions are refused', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('one'), reply.text('two'));
  assert.equal((await sandbox.run(['prompt', 'first'])).code, 0);
  const older = (await restoredRecord(sandbox)).session_id;
  assert.equal((await sandbox.run(['prompt', 'second'])).code, 0);
  const newer = (await restoredRecord(sandbox)).session_id;

  const text = await resumed(sandbox, ['/session', 'list']);
  assert.equal(text.code, 0, text.stderr);
  const lines = text.stdout.trimEnd().split('\n');
  assert.equal(lines[0], 'Sessions');
  assert.match(lines[1], /^  Directory {9}\S+\/\.velq\/sessions\/[0-9a-f]{16}$/);
  assert.equal(lines.length, 4);
  assert.match(lines[2], new RegExp(`^  ${newer} +● current  lifecycle=\\S.* msgs=2 +modified=(just-now|\\d+s-ago) path=`));
  assert.match(lines[3], new RegExp(`^  ${older} +○ saved    lifecycle=`));

  const json = await resumed(sandbox, ['/session', 'list'], { json: true });
  assert.equal(json.code, 0, json.stderr);
  const body = JSON.parse(json.stdout);
  assert.deepEqual(Object.keys(body), ['active', 'kind', 'session_details', 'sessions']);
  assert.equal(body.kind, 'session_list');
  assert.equal(body.active, newer);
  assert.deepEqual(body.sessions, [newer, older]);
  assert.deepEqual(Object.keys(body.session_details[0]), ['id', 'lifecycle', 'message_count', 'path', 'updated_at_ms']);
  assert.deepEqual(Object.keys(body.session_details[0].lifecycle),
    ['abandoned', 'kind', 'pane_command', 'pane_id', 'pane_path', 'workspace_dirty']);
  assert.equal(body.session_details[1].message_count, 2);

  const refused = await resumed(sandbox, ['/session', 'switch', older]);
  assert.equal(refused.code, 2);
  assert.equal(refused.stderr, 'unsupported resumed slash command\n');
});

test('resumed /clear --confirm keeps a loadable backup and starts the file afresh', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('answer'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  const before = await restoredRecord(sandbox);

  const hint = await resumed(sandbox, ['/clear'], { json: true });
  assert.equal(hint.code, 0);
  assert.deepEqual(JSON.parse(hint.stdout), { error: 'confirmation required', hint: 'rerun with /clear --confirm', kind: 'error' });

  const cleared = await resumed(sandbox, ['/clear', '--confirm', '/history'], { json: true });
  assert.equal(cleared.code, 0, cleared.stderr);
  const [clear, history] = cleared.stdout.split(/\n(?=\{)/).map((s) => JSON.parse(s));
  assert.deepEqual(Object.keys(clear), ['backup', 'kind', 'new_session_id', 'previous_session_id', 'session_file']);
  assert.equal(clear.previous_session_id, before.session_id);
  assert.equal(clear.session_file, before.path);
  assert.equal(clear.backup, `${before.path}.before-clear-${clear.backup.match(/-(\d+)\.bak$/)[1]}.bak`);
  assert.equal(history.total, 0);

  // The "Resume previous" line of the text report names the backup.
  const restoredBackup = await restoredRecord(sandbox, clear.backup);
  assert.equal(restoredBackup.session_id, before.session_id);
  assert.equal(restoredBackup.message_count, 2);
  // The cleared file holds no message: no longer `latest`, still there by its path.
  const now = await restoredRecord(sandbox, clear.session_file);
  assert.equal(now.session_id, clear.new_session_id);
  assert.equal(now.message_count, 0);
  // The backup is never listed as a session (nor is the empty one).
  const listed = await sandbox.run(['--output-format', 'json', '--resume', clear.session_file, '/session', 'list']);
  assert.deepEqual(JSON.parse(listed.stdout).sessions, []);
});

test('the REPL on piped input deletes after asking, forks, switches, clears and resumes the previous session', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('other'), reply.text('answer'));
  assert.equal((await sandbox.run(['prompt', 'another session'])).code, 0);
  const other = await restoredRecord(sandbox);
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  const parent = await restoredRecord(sandbox);

  const input = [
    // The deletion question reads the next input line.
    '/session delete ' + other.session_id,
    'n',
    '/session delete ' + other.session_id,
    ' yes ',
    '/session fork feature-x',
    '/session switch ' + parent.session_id,
    '/clear --confirm',
    '/history',
    '/resume ' + parent.session_id,
    '/session delete ' + parent.session_id,
    '/exit',
  ].join('\n') + '\n';
  const repl = await sandbox.run(['--resume', parent.session_id], { stdin: input, env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
  assert.equal(repl.code, 0, repl.stderr);
  const out = repl.stdout;

  assert.match(out, new RegExp(`Delete session '${other.session_id}'\\? This cannot be undone\\. \\[y/N\\]: delete: cancelled\\.\\n`));
  assert.match(out, new RegExp(`Session deleted\\n  Deleted session  ${other.session_id}\\n  File             ${other.path}\\n`));
  assert.ok(!existsSync(other.path));
  const forked = out.match(/Session forked\n  Parent session   (\S+)\n  Active session   (\S+)\n  Branch           feature-x\n  File             (\S+)\n  Messages         2\n/);
  assert.ok(forked, out);
  assert.equal(forked[1], parent.session_id);
  const forkId = forked[2];
  assert.notEqual(forkId, parent.session_id);
  assert.ok(existsSync(forked[3]));

  assert.match(out, new RegExp(`Session switched\\n  Active session   ${parent.session_id}\\n  File             ${parent.path}\\n  Messages         2\\n`));
  const cleared = out.match(/Session cleared\n  Mode             fresh session\n  Previous session (\S+)\n  Resume previous  \/resume (\S+)\n  Preserved model  claude-opus-4-6\n  Permission mode  \S+\n  New session      (\S+)\n  Session file     (\S+)\n/);
  assert.ok(cleared, out);
  assert.equal(cleared[1], parent.session_id);
  assert.equal(cleared[2], parent.session_id);
  // The fresh session has no prompts, and none were typed in this REPL.
  assert.match(out, /Session cleared\n[^❯]*❯ \x1b\[JPrompt history\n  Result           no prompts recorded yet\n/);
  assert.match(out, new RegExp(`Session resumed\\n  Session file     ${parent.path}\\n  Messages         2\\n`));
  assert.match(out, /delete: refusing to delete the active session/);  // back on the parent after /resume

  // The previous file was not touched by the clear; the fork records its parent.
  assert.equal((await restoredRecord(sandbox, parent.session_id)).message_count, 2);
  const fork = await restoredRecord(sandbox, forkId);
  assert.equal(fork.message_count, 2);
  const forkFile = readFileSync(forked[3], 'utf8');
  assert.match(forkFile, new RegExp(`"parent_session_id":"${parent.session_id}"`));
  assert.match(forkFile, /"branch_name":"feature-x"/);
  assert.ok(!existsSync(cleared[4]), 'the cleared-to session, left without a message, leaves no file');
  assert.equal(server.requestsTo('/v1/messages').length, 2, 'no command reached the model');
});

// On a terminal (a detached tmux session), /session opens the type-to-filter
// menu on the live session; typed text narrows it and Enter switches.
test('the /session menu filters as you type and switches to the chosen session', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('a1'), reply.text('a2'));
  assert.equal((await sandbox.run(['prompt', 'first'])).code, 0);
  const older = (await restoredRecord(sandbox)).session_id;
  assert.equal((await sandbox.run(['prompt', 'second'])).code, 0);
  const newer = (await restoredRecord(sandbox)).session_id;

  const socket = `velq-sessions-${process.pid}-${Math.random().toString(36).slice(2)}`;
  const statusFile = join(sandbox.root, 'repl-status');
  const env = sandbox.env({ VELLOQ_INTERRUPT_QUEUE_MODE: 'off', TERM: 'xterm-256color' });
  const tmux = (...args) => execFileSync('tmux', ['-L', socket, ...args], { encoding: 'utf8', env });
  const command = `'${velqBinary()}' --resume '${newer}' 2>'${join(sandbox.root, 'repl-stderr')}'; echo $? > '${statusFile}'`;
  tmux('new-session', '-d', '-s', 'repl', '-x', '200', '-y', '50', '-c', sandbox.cwd, 'sh', '-c', command);
  t.after(() => { try { tmux('kill-server'); } catch { /* already gone */ } });
  const screen = () => tmux('capture-pane', '-p', '-t', 'repl', '-S', '-200');
  const waitForScreen = async (re) => {
    for (let i = 0; i < 300; i++) {
      if (re.test(screen())) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`timed out waiting for ${re}; screen:\n${JSON.stringify(screen().split('\n').slice(-20))}`);
  };
  const keys = (...k) => tmux('send-keys', '-t', 'repl', ...k);

  await waitForScreen(/Auto-save/);
  keys('-l', '/session list');
  const menuShown = () => /Select a session \(type to filter, Esc to cancel\)/.test(screen());
  // An Enter may first be taken by the completion list: press again only
  // when the menu has not opened.
  keys('Enter');
  for (let i = 0; i < 30 && !menuShown(); i++) await new Promise((r) => setTimeout(r, 50));
  if (!menuShown()) keys('Enter');
  await waitForScreen(/Select a session \(type to filter, Esc to cancel\)/);
  assert.match(screen(), new RegExp(`❯ ● ${newer} +msgs=2`));  // the live session is preselected
  // Ids differ only in their digits: the whole id is the one certain filter.
  keys('-l', older);
  await waitForScreen(new RegExp(`> ${older}\\n❯ ○ ${older} `));
  assert.doesNotMatch(screen().split('Select a session').at(-1), new RegExp(`● ${newer}`));
  keys('Enter');
  await waitForScreen(new RegExp(`Session switched\\n  Active session   ${older}\\n`));
  keys('-l', '/exit');
  keys('Enter');
  for (let i = 0; i < 300 && !(existsSync(statusFile) && readFileSync(statusFile, 'utf8').trim()); i++) {
    await new Promise((r) => setTimeout(r, 50));
    if (i % 20 === 19) keys('Enter');
  }
  assert.equal(readFileSync(statusFile, 'utf8').trim(), '0');
});

// The read-only reports of a resumed session: each is the same report the
// subcommand or the REPL prints, as text and as a JSON object whose keys
// appear in alphabetical order.
test('resumed reports answer in text and JSON', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('hi'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  await sandbox.writeFile('.orvane/velloq/agents/reviewer.toml', 'name = "reviewer"\ndescription = "Reviews code"\n');
  await sandbox.writeFile('AGENTS.md', '# Notes\nbe brief\n');
  const version = await sandbox.run(['version']);
  assert.equal(version.code, 0, version.stderr);

  const cases = [
    { args: ['/sandbox'], text: /^Sandbox\n/, kind: 'sandbox',
      keys: ['active', 'active_namespace', 'active_network', 'allowed_mounts', 'enabled', 'fallback_reason',
        'filesystem_active', 'filesystem_mode', 'in_container', 'kind', 'markers', 'requested_namespace',
        'requested_network', 'supported'] },
    { args: ['/config'], text: /^Config\n  Working directory /, kind: 'config',
      keys: ['cwd', 'files', 'kind', 'loaded_files', 'merged_keys'] },
    { args: ['/config', 'env'], text: /^Config\n/, kind: 'config',
      keys: ['cwd', 'files', 'kind', 'loaded_files', 'merged_keys', 'section', 'section_value'] },
    { args: ['/memory'], text: /^Memory\n  Working directory .*\n  Instruction files 1\n[^]*AGENTS\.md/, kind: 'memory',
      keys: ['cwd', 'files', 'instruction_files', 'kind'], check: (b) => assert.equal(b.instruction_files, 1) },
    { args: ['/diff'], text: /\S/, kind: 'diff', keys: ['detail', 'kind', 'result'],
      check: (b) => assert.equal(b.result, 'no_git_repo') },
    { args: ['/version'], text: version.stdout, kind: 'version',
      keys: ['build_date', 'executable_path', 'git_sha', 'kind', 'message', 'target', 'version'],
      check: (b) => assert.equal(`${b.message}\n`, version.stdout) },
    { args: ['/agents'], text: /reviewer/, kind: 'agents',
      check: (b) => { assert.equal(b.action, 'list'); assert.ok(JSON.stringify(b).includes('reviewer')); } },
    { args: ['/skills'], text: /\S/, kind: 'skills',
      check: (b) => { assert.equal(b.action, 'list'); assert.equal(b.summary.total, 0); } },
    { args: ['/skills', 'help'], text: /\S/, kind: 'skills', check: (b) => assert.equal(b.action, 'help') },
    { args: ['/doctor'], text: /^Doctor\n/, kind: 'doctor',
      keys: ['checks', 'has_failures', 'healthy', 'kind', 'message', 'report', 'summary'],
      check: (b) => assert.equal(b.checks.length, 7) },
  ];
  for (const c of cases) {
    const label = c.args.join(' ');
    const text = await resumed(sandbox, c.args);
    assert.equal(text.code, 0, `${label}: ${text.stderr}`);
    if (typeof c.text === 'string') assert.equal(text.stdout, c.text, label);
    else assert.match(text.stdout, c.text, label);
    assert.ok(text.stdout.endsWith('\n') && !text.stdout.endsWith('\n\n'), label);
    const json = await resumed(sandbox, c.args, { json: true });
    assert.equal(json.code, 0, `${label}: ${json.stderr}`);
    assert.match(json.stdout, /^\{\n  "/, `${label}: pretty-printed`);
    const body = JSON.parse(json.stdout);
    assert.equal(body.kind, c.kind, label);
    const keys = Object.keys(body);
    assert.deepEqual(keys, [...keys].sort(), label);
    if (c.keys) assert.deepEqual(keys, c.keys, label);
    if (c.check) c.check(body);
  }
  assert.equal((await restoredRecord(sandbox)).message_count, 2, 'reports leave the session as it was');
  assert.equal(server.requestsTo('/v1/messages').length, 1, 'no report reached the model');
});

test('resumed /status reports the saved usage; a session without a model is "restored-session"', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('hi'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  const record = await restoredRecord(sandbox);
  const env = { VELLOQ_PERMISSION_MODE: 'read-only' };

  const text = await sandbox.run(['--resume', 'latest', '/status'], { env });
  assert.equal(text.code, 0, text.stderr);
  assert.match(text.stdout, /^Status\n  Model +claude-opus-4-6\n  Permission mode +read-only\n  Messages +2\n  Turns +1\n  Estimated tokens +0\n/);
  assert.match(text.stdout, /\nUsage\n  Latest total +15\n  Cumulative input +10\n  Cumulative output +5\n  Cumulative total +15\n/);
  assert.ok(text.stdout.includes(record.path), 'the session file is named');

  const json = await sandbox.run(['--output-format', 'json', '--resume', 'latest', '/status'], { env });
  assert.equal(json.code, 0, json.stderr);
  const body = JSON.parse(json.stdout);
  assert.deepEqual(Object.keys(body), ['config_load_error', 'kind', 'model', 'model_raw', 'model_source',
    'permission_mode', 'sandbox', 'status', 'usage', 'workspace']);
  assert.equal(body.kind, 'status');
  assert.equal(body.model, 'claude-opus-4-6');
  assert.equal(body.permission_mode, 'read-only');
  assert.deepEqual(body.usage, { cumulative_input: 10, cumulative_output: 5, cumulative_total: 15,
    estimated_tokens: 0, latest_total: 15, messages: 2, turns: 1 });
  assert.equal(body.workspace.session, record.path);
  assert.equal(body.workspace.session_id, record.session_id);

  // After the clear the same invocation reports the new, empty session.
  const cleared = await resumed(sandbox, ['/clear', '--confirm', '/status'], { json: true });
  assert.equal(cleared.code, 0, cleared.stderr);
  const [, status] = cleared.stdout.split(/\n(?=\{)/).map((s) => JSON.parse(s));
  assert.equal(status.model, null);
  assert.equal(status.usage.messages, 0);
  assert.equal(status.usage.turns, 0);
  // Without a message it is not `latest` any more: named by its file.
  const clearedText = await sandbox.run(['--resume', record.path, '/status']);
  assert.match(clearedText.stdout, /^Status\n  Model +restored-session\n/);
});

test('resumed /init prepares the directory once; failing reports stop the run with status 2', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('hi'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);

  const json = await resumed(sandbox, ['/init'], { json: true });
  assert.equal(json.code, 0, json.stderr);
  const body = JSON.parse(json.stdout);
  assert.deepEqual(Object.keys(body), ['artifacts', 'created', 'kind', 'message', 'next_step', 'project_path', 'skipped', 'updated']);
  assert.equal(body.kind, 'init');
  assert.ok(body.created.includes('.velq.json') && body.created.includes('AGENTS.md'), json.stdout);
  assert.ok(existsSync(join(sandbox.cwd, 'AGENTS.md')));
  const again = await resumed(sandbox, ['/init']);
  assert.equal(again.code, 0, again.stderr);
  assert.match(again.stdout, /AGENTS\.md +skipped \(already exists\)/);
  assert.equal(again.stdout, `${JSON.parse((await resumed(sandbox, ['/init'], { json: true })).stdout).message}\n`);

  // A settings file that does not parse is the error of /sandbox; the
  // command before it has printed, the one after it never runs.
  await sandbox.writeFile('.velq.json', '{ not json');
  const broken = await resumed(sandbox, ['/version', '/sandbox', '/init'], { json: true });
  assert.equal(broken.code, 2);
  assert.equal(JSON.parse(broken.stdout).kind, 'version');
  const error = JSON.parse(broken.stderr);
  assert.deepEqual(Object.keys(error), ['command', 'error', 'type']);
  assert.equal(error.command, '/sandbox');

  for (const [args, message] of [
    [['/skills', 'deploy'], 'resumed /skills invocations are interactive-only; start `velq` and run `/skills <skill>` in the REPL\n'],
  ]) {
    const refused = await resumed(sandbox, args);
    assert.equal(refused.code, 2, args.join(' '));
    assert.equal(refused.stderr, message);
    assert.equal(refused.stdout, '');
  }
  // /mcp reports the settings file that does not parse instead of failing.
  const mcp = await resumed(sandbox, ['/mcp']);
  assert.equal(mcp.code, 0, mcp.stderr);
  assert.match(mcp.stdout, /^Config load error\n {2}Status {11}fail\n/);
});

test('the REPL resuming a long conversation replays the screenful of its newest messages', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('first answer'));
  const first = await sandbox.run(['prompt', 'the very first prompt']);
  assert.equal(first.code, 0, first.stderr);
  const { path: file } = await restoredRecord(sandbox);
  const records = [];
  for (let i = 1; i <= 40; i++) {
    records.push({ type: 'message', message: { role: 'user', blocks: [{ type: 'text', text: `prompt number ${i}` }] } });
    records.push({ type: 'message', message: { role: 'assistant', blocks: [{ type: 'text', text: `answer number ${i}` }] } });
  }
  const { appendFileSync } = await import('node:fs');
  appendFileSync(file, records.map((r) => `${JSON.stringify(r)}\n`).join(''));

  const result = await sandbox.run(['--resume', 'latest'], { stdin: '/exit\n' });
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /… \d+ earlier messages not shown \(\/export writes the whole conversation\)/);
  assert.match(result.stdout, /prompt number 40/);
  assert.match(result.stdout, /answer number 40/);
  assert.doesNotMatch(result.stdout, /the very first prompt|prompt number 1\b/);
  // The whole conversation is still there for the model and for /export.
  const exported = await sandbox.run(['--resume', 'latest', '/export', 'all.txt']);
  assert.equal(exported.code, 0, exported.stderr);
  const transcript = readFileSync(join(sandbox.cwd, 'all.txt'), 'utf8');
  assert.match(transcript, /the very first prompt/);
  assert.match(transcript, /prompt number 40/);
});
