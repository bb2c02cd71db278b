// A checkout whose `.git/commondir` sends git to a configuration the model
// (or an archive) planted in the work tree: velq's own git runs none of its
// programs, and the model cannot write the pointer in workspace-write.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readdirSync, utimesSync } from 'node:fs';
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
  assert.equal((await agent.call(0, 'initialize', { protocolVersion: 1, clientCapabilities: {} })).id, 0);
  const opened = await agent.call(1, 'session/new', { cwd: sandbox.cwd, mcpServers: [] });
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
