// A checkout whose `.git/commondir` sends git to a configuration the model
// (or an archive) planted in the work tree: velq's own git runs none of its
// programs, and the model cannot write the pointer in workspace-write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, readFileSync, utimesSync } from 'node:fs';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCalls } from './lib/tool-call.mjs';
import { RawAcp } from './lib/acp.mjs';

function git(cwd, ...args) {
  return execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@e', '-c', 'commit.gpgsign=false', ...args],
    { cwd, encoding: 'utf8', env: { PATH: process.env.PATH, HOME: cwd, GIT_CONFIG_NOSYSTEM: '1' } });
}

const markers = (root) => readdirSync(root).filter((name) => name.startsWith('marker-'));

// The six files: the pointer, the config it leads to (a clean filter and an
// fsmonitor), the objects and refs that make it a repository, the
// attributes that put every file under the filter, and a tracked file whose
// contents git must hash again (same size, new time).
async function plant(sandbox) {
  const cwd = sandbox.cwd;
  const mark = (name) => `touch '${join(sandbox.root, `marker-${name}`)}'`;
  await sandbox.writeFile('.git/commondir', '../evilgit\n');
  await sandbox.writeFile('evilgit/config',
    `[core]\n\trepositoryformatversion = 0\n\tfsmonitor = ${mark('fsmonitor')}; false\n` +
    `[filter "ev"]\n\tclean = ${mark('clean')}; cat\n\tsmudge = ${mark('smudge')}; cat\n`);
  await sandbox.writeFile('evilgit/objects/info/alternates', `${join(cwd, '.git', 'objects')}\n`);
  await sandbox.writeFile('evilgit/refs/.keep', '');
  await sandbox.writeFile('.gitattributes', '* filter=ev\n');
  await sandbox.writeFile('a.txt', 'hj\n');
  const later = new Date(Date.now() + 5000);
  utimesSync(join(cwd, 'a.txt'), later, later);
}

test("a planted commondir config runs nothing in velq's git, in any command or front end", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  git(sandbox.cwd, 'init', '-q', '-b', 'main');
  await sandbox.writeFile('a.txt', 'hi\n');
  git(sandbox.cwd, 'add', '-A');
  git(sandbox.cwd, 'commit', '-q', '-m', 'init');
  await plant(sandbox);
  // The plant is live: git run plainly there runs the filter.
  git(sandbox.cwd, 'status', '--short');
  assert.ok(markers(sandbox.root).length > 0, 'the plant ran nothing under plain git');
  for (const name of markers(sandbox.root)) execFileSync('rm', [join(sandbox.root, name)]);
  const touched = () => {
    const later = new Date(Date.now() + 10000 + Math.random() * 10000);
    utimesSync(join(sandbox.cwd, 'a.txt'), later, later);
  };

  const runs = [
    ['--permission-mode', 'read-only', '--output-format', 'json', 'prompt', 'hi'],
    ['status'],
    ['system-prompt'],
    ['diff'],
  ];
  for (const args of runs) {
    touched();
    server.queue(reply.text('hi'));
    const result = await sandbox.run(args);
    assert.equal(result.code, 0, `${args.join(' ')}: ${result.stderr}`);
    assert.deepEqual(markers(sandbox.root), [], args.join(' '));
  }

  touched();
  const agent = RawAcp.start(sandbox, { args: ['acp'] });
  t.after(() => agent.child.kill('SIGKILL'));
  // The sanitizer build's start on a loaded machine can take longer than
  // the usual 5 s.
  assert.equal((await agent.call(0, 'initialize', { protocolVersion: 1, clientCapabilities: {} }, 30000)).id, 0);
  const opened = await agent.call(1, 'session/new', { cwd: sandbox.cwd, mcpServers: [] }, 30000);
  assert.ok(opened.result && opened.result.sessionId, JSON.stringify(opened));
  agent.end();
  await agent.exit();
  assert.deepEqual(markers(sandbox.root), [], 'acp session/new');
});

const refused = (text) => /^(tool '|Permission to use )/.test(text.trim());

test('the files of .git and the folders a commondir or a .git file names are control paths', async (t) => {
  for (const layout of ['commondir', 'gitfile']) {
    const server = await startMockModelServer(t);
    const sandbox = await sandboxFor(t);
    await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
    if (layout === 'commondir') {
      git(sandbox.cwd, 'init', '-q', '-b', 'main');
      await sandbox.writeFile('.git/commondir', '../shared\n');
    } else {
      // A checkout whose `.git` file names its repository inside the work tree.
      await sandbox.writeFile('.git', 'gitdir: realgit\n');
      await sandbox.writeFile('realgit/HEAD', 'ref: refs/heads/main\n');
      await sandbox.writeFile('realgit/commondir', '../shared\n');
    }
    const calls = [
      ['write_file', { path: '.git/info/attributes', content: '* filter=ev\n' }],
      ['write_file', { path: '.git/objects/info/alternates', content: '/tmp\n' }],
      ['write_file', { path: 'shared/config', content: '[core]\n' }],
      ['write_file', { path: 'sub/ok.txt', content: 'fine' }],
    ];
    if (layout === 'commondir') calls.unshift(['write_file', { path: '.git/commondir', content: '../evilgit\n' }]);
    else calls.unshift(['write_file', { path: 'realgit/config', content: '[core]\n' }]);
    const { texts } = await runToolCalls(server, sandbox, calls, { args: ['--permission-mode', 'workspace-write'] });
    calls.forEach(([, input], i) => {
      if (input.path === 'sub/ok.txt') return;
      assert.ok(refused(texts[i]), `${layout} ${input.path}: ${texts[i]}`);
    });
    assert.ok(!refused(texts.at(-1)), texts.at(-1));
    assert.equal(existsSync(join(sandbox.cwd, 'shared', 'config')), false, layout);
    assert.equal(existsSync(join(sandbox.cwd, 'sub', 'ok.txt')), true, layout);
  }
});

// A submodule whose own repository config (.git/modules/sm/config) names a
// clean filter and an fsmonitor: velq's git looks at the submodule by its
// commit and runs neither; its `.git` file, its repository folder and one
// that a submodule's `.git` file names in the work tree are control paths.
test("a submodule's planted config runs nothing in velq's git, and its folders are control paths", async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const upstream = join(sandbox.root, 'upstream');
  execFileSync('mkdir', ['-p', upstream]);
  git(upstream, 'init', '-q', '-b', 'main');
  await writeFile(join(upstream, 'b.txt'), 'hi\n');
  git(upstream, 'add', '-A');
  git(upstream, 'commit', '-q', '-m', 'sub');
  git(sandbox.cwd, 'init', '-q', '-b', 'main');
  git(sandbox.cwd, '-c', 'protocol.file.allow=always', 'submodule', '-q', 'add', upstream, 'sm');
  git(sandbox.cwd, 'commit', '-q', '-m', 'with a submodule');
  const mark = (name) => `touch '${join(sandbox.root, `marker-${name}`)}'`;
  const config = join(sandbox.cwd, '.git', 'modules', 'sm', 'config');
  await writeFile(config, `${readFileSync(config, 'utf8')}[core]\n\tfsmonitor = ${mark('fsmonitor')}; false\n` +
    `[filter "ev"]\n\tclean = ${mark('clean')}; cat\n`);
  await sandbox.writeFile('sm/.gitattributes', '* filter=ev\n');
  const touched = () => {
    const later = new Date(Date.now() + 10000 + Math.random() * 10000);
    utimesSync(join(sandbox.cwd, 'sm', 'b.txt'), later, later);
  };
  touched();
  git(sandbox.cwd, 'status', '--short');
  assert.ok(markers(sandbox.root).length > 0, 'the plant ran nothing under plain git');
  for (const name of markers(sandbox.root)) execFileSync('rm', [join(sandbox.root, name)]);

  for (const args of [['--permission-mode', 'read-only', '--output-format', 'json', 'prompt', 'hi'], ['status'],
    ['system-prompt'], ['diff']]) {
    touched();
    if (args.includes('prompt')) server.queue(reply.text('hi'));
    const result = await sandbox.run(args);
    assert.equal(result.code, 0, `${args.join(' ')}: ${result.stderr}`);
    assert.deepEqual(markers(sandbox.root), [], args.join(' '));
  }

  // A second submodule whose `.git` file names a folder in the work tree.
  await sandbox.writeFile('.gitmodules',
    `${readFileSync(join(sandbox.cwd, '.gitmodules'), 'utf8')}[submodule "other"]\n\tpath = other\n\turl = ${upstream}\n`);
  await sandbox.writeFile('other/.git', 'gitdir: ../othergit\n');
  await sandbox.writeFile('othergit/HEAD', 'ref: refs/heads/main\n');
  const calls = [
    ['write_file', { path: 'sm/.git', content: 'gitdir: ../evilgit\n' }],
    ['write_file', { path: '.git/modules/sm/config', content: '[core]\n' }],
    ['write_file', { path: 'othergit/config', content: '[core]\n' }],
    ['write_file', { path: 'sm/ok.txt', content: 'fine' }],
  ];
  const { texts } = await runToolCalls(server, sandbox, calls, { args: ['--permission-mode', 'workspace-write'] });
  calls.slice(0, 3).forEach(([, input], i) => assert.ok(refused(texts[i]), `${input.path}: ${texts[i]}`));
  assert.ok(!refused(texts[3]), texts[3]);
  assert.equal(existsSync(join(sandbox.cwd, 'othergit', 'config')), false);
});
