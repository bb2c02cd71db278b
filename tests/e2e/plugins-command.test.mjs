// velq plugins from the binary: install from a directory or a file:// URL,
// the list line, every operation by the bare name or the id, the JSON form
// and the marketplace texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdir, readdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

// A plugin source folder with one tool, `tooly_run`, that prints "ran".
async function writeToolPlugin(sandbox) {
  const src = join(sandbox.root, 'src', 'tooly');
  await mkdir(join(src, 'bin'), { recursive: true });
  await writeFile(join(src, 'bin', 'run'), '#!/bin/sh\necho ran\n', { mode: 0o755 });
  await writeFile(join(src, 'plugin.json'), JSON.stringify({
    name: 'tooly', version: '1.0.0', description: 'd',
    tools: [{ name: 'tooly_run', description: 'Runs', inputSchema: { type: 'object' }, command: './bin/run' }],
  }));
  return src;
}

async function plugins(sandbox, args) {
  const result = await sandbox.run(['plugins', ...args]);
  assert.equal(result.timedOut, false, 'velq hung');
  return result;
}

test('install, list, disable, enable and uninstall a plugin from a directory', async (t) => {
  const sandbox = await sandboxFor(t);
  const src = join(sandbox.root, 'src', 'demo');
  await mkdir(src, { recursive: true });
  await writeFile(join(src, 'plugin.json'), JSON.stringify({ name: 'demo', version: '1.2.0', description: 'Demo' }));

  const install = await plugins(sandbox, ['install', src]);
  assert.equal(install.code, 0, install.stderr);
  const root = join(sandbox.configHome, 'plugins', 'installed', 'demo-external');
  assert.equal(install.stdout, `Plugins\n  Result           installed demo@external\n  Name             demo\n`
    + '  Version          1.2.0\n  Status           enabled\n');
  const registry = JSON.parse(await readFile(join(sandbox.configHome, 'plugins', 'installed.json'), 'utf8'));
  assert.deepEqual(Object.keys(registry.plugins['demo@external']), ['kind', 'id', 'name', 'version', 'description',
    'install_path', 'source', 'installed_at_unix_ms', 'updated_at_unix_ms']);
  assert.deepEqual(registry.plugins['demo@external'].source, { type: 'local_path', path: src });
  const settings = JSON.parse(await readFile(join(sandbox.configHome, 'settings.json'), 'utf8'));
  assert.deepEqual(settings, { plugins: { enabled: { 'demo@external': { enabled: true } } } });

  const list = await plugins(sandbox, []);
  assert.equal(list.stdout, 'Plugins\n  demo                 v1.2.0      enabled\n');
  const disable = await plugins(sandbox, ['disable', 'demo']);
  assert.equal(disable.code, 0, disable.stderr);
  assert.match(disable.stdout, /Result {11}disabled demo@external/);
  assert.match((await plugins(sandbox, [])).stdout, /v1\.2\.0 {6}disabled/);
  assert.match((await plugins(sandbox, ['enable', 'demo'])).stdout, /Status {11}enabled/);

  const json = await sandbox.run(['plugins', '--output-format', 'json']);
  const body = JSON.parse(json.stdout);
  assert.equal(body.kind, 'plugin');
  assert.equal(body.action, 'list');
  assert.equal(body.reload_runtime, false);
  assert.deepEqual(body.plugins.map((p) => [p.id, p.kind, p.enabled, p.root]), [['demo@external', 'external', true, root]]);
  const other = JSON.parse((await sandbox.run(['plugins', 'available', '--output-format', 'json'])).stdout);
  assert.equal('plugins' in other, false);
  assert.equal(other.message, 'Plugins\n  No marketplace manifest found.\n  Hint             Create '
    + '.orvane/velloq/plugins/marketplace.json to list available Velloq plugins.');

  const missing = await plugins(sandbox, ['uninstall', 'nosuch']);
  assert.equal(missing.code, 1);
  assert.match(missing.stderr, /plugin `nosuch` is not installed/);
  const byId = await plugins(sandbox, ['uninstall', 'demo@external']);
  assert.equal(byId.code, 0, byId.stderr);
  assert.equal(existsSync(root), false);
  assert.deepEqual(JSON.parse(await readFile(join(sandbox.configHome, 'plugins', 'installed.json'), 'utf8')).plugins, {});
  assert.deepEqual(JSON.parse(await readFile(join(sandbox.configHome, 'settings.json'), 'utf8')),
    { plugins: { enabled: {} } });
});

// Every operation that names an installed plugin takes the name the list
// shows, as long as one plugin has it; a source may be a file:// URL.
test('a file:// source installs, and update, disable, enable and uninstall take the bare name', async (t) => {
  const sandbox = await sandboxFor(t);
  const src = join(sandbox.root, 'src', 'my plugin');
  await mkdir(src, { recursive: true });
  const manifest = (version) => JSON.stringify({ name: 'demo', version, description: 'Demo' });
  await writeFile(join(src, 'plugin.json'), manifest('1.0.0'));
  const url = `file://${src.replaceAll(' ', '%20')}`;

  const install = await plugins(sandbox, ['install', url]);
  assert.equal(install.code, 0, install.stderr);
  assert.match(install.stdout, /Result {11}installed demo@external/);
  const registry = JSON.parse(await readFile(join(sandbox.configHome, 'plugins', 'installed.json'), 'utf8'));
  assert.deepEqual(registry.plugins['demo@external'].source, { type: 'local_path', path: src });

  await writeFile(join(src, 'plugin.json'), manifest('1.1.0'));
  const update = await plugins(sandbox, ['update', 'demo']);
  assert.equal(update.code, 0, update.stderr);
  assert.match(update.stdout, /Result {11}updated demo@external\n[\s\S]*Old version {6}1\.0\.0\n {2}New version {6}1\.1\.0\n/);
  for (const [action, shown] of [['disable', /Result {11}disabled demo@external/], ['enable', /Result {11}enabled demo@external/]]) {
    const run = await plugins(sandbox, [action, 'demo']);
    assert.equal(run.code, 0, `${action}: ${run.stderr}`);
    assert.match(run.stdout, shown, action);
  }
  const uninstall = await plugins(sandbox, ['uninstall', 'demo']);
  assert.equal(uninstall.code, 0, uninstall.stderr);
  assert.match(uninstall.stdout, /Result {11}uninstalled demo@external/);
  assert.equal(existsSync(join(sandbox.configHome, 'plugins', 'installed', 'demo-external')), false);
  assert.equal((await plugins(sandbox, [])).stdout, 'Plugins\n  No plugins installed.\n');

  const help = await plugins(sandbox, ['help']);
  assert.equal(help.code, 0, help.stderr);
  assert.match(help.stdout, /TARGET {11}the plugin's name as list shows it, or its id\n {19}\(NAME@SOURCE\) when two/);
  assert.match(help.stdout, /install {10}a plugin directory, a file:\/\/ URL or a git URL/);

  const gone = await plugins(sandbox, ['install', `file://${join(sandbox.root, 'nowhere')}`]);
  assert.equal(gone.code, 1);
  assert.match(gone.stderr, /plugin source `file:\/\/\S*nowhere` was not found/);
});

test('/plugin install in the line-editor REPL: the next turn offers the plugin tool', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const src = await writeToolPlugin(sandbox);
  server.queue(reply.text('hello back'));
  const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
  await repl.waitForScreen(/Auto-save/);
  repl.type(`/plugin install ${src}`);
  await repl.waitForScreen(/Result {11}installed tooly@external[\s\S]*Status {11}enabled/);
  repl.type('hello');
  await repl.waitForScreen(/hello back[\s\S]*❯/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 1);
  assert.ok(requests[0].body.tools.some((d) => d.name === 'tooly_run'), JSON.stringify(requests[0].body.tools.map((d) => d.name)));
});

// git with a fixed identity, in `cwd`.
const git = (cwd, ...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com',
  '-c', 'init.defaultBranch=main', ...args], { cwd, encoding: 'utf8', stdio: ['ignore', 'pipe', 'pipe'] });

test('install and update from a bare git repository; a missing repository', async (t) => {
  const sandbox = await sandboxFor(t);
  const bare = join(sandbox.root, 'remote', 'demo.git');
  const work = join(sandbox.root, 'work-copy');
  await mkdir(bare, { recursive: true });
  await mkdir(work, { recursive: true });
  git(bare, 'init', '--bare', '-q');
  git(work, 'init', '-q');
  const manifest = (version) => JSON.stringify({ name: 'demo', version, description: 'from git' });
  await writeFile(join(work, 'plugin.json'), manifest('1.0.0'));
  git(work, 'add', '.');
  git(work, 'commit', '-q', '-m', 'one');
  git(work, 'push', '-q', bare, 'HEAD:refs/heads/main');

  const install = await plugins(sandbox, ['install', bare]);
  assert.equal(install.code, 0, install.stderr);
  assert.equal(install.stdout, 'Plugins\n  Result           installed demo@external\n  Name             demo\n'
    + '  Version          1.0.0\n  Status           enabled\n');
  const registry = JSON.parse(await readFile(join(sandbox.configHome, 'plugins', 'installed.json'), 'utf8'));
  assert.deepEqual(registry.plugins['demo@external'].source, { type: 'git_url', url: bare });
  const root = join(sandbox.configHome, 'plugins', 'installed', 'demo-external');
  assert.equal(JSON.parse(await readFile(join(root, 'plugin.json'), 'utf8')).version, '1.0.0');

  await writeFile(join(work, 'plugin.json'), manifest('1.1.0'));
  git(work, 'commit', '-q', '-am', 'two');
  git(work, 'push', '-q', bare, 'HEAD:refs/heads/main');
  const update = await plugins(sandbox, ['update', 'demo@external']);
  assert.equal(update.code, 0, update.stderr);
  assert.equal(update.stdout, 'Plugins\n  Result           updated demo@external\n  Name             demo\n'
    + '  Old version      1.0.0\n  New version      1.1.0\n  Status           enabled\n');
  assert.equal(JSON.parse(await readFile(join(root, 'plugin.json'), 'utf8')).version, '1.1.0');
  // Nothing of the staging is left beside the installed copy.
  const staging = join(sandbox.configHome, 'plugins', 'installed', '.tmp');
  assert.deepEqual(existsSync(staging) ? await readdir(staging) : [], []);

  const missing = join(sandbox.root, 'remote', 'missing.git');
  const failed = await plugins(sandbox, ['install', missing]);
  assert.equal(failed.code, 1);
  assert.match(failed.stderr, new RegExp(`git clone failed for \`${missing.replaceAll('.', '\\.')}\`: \\S`));
  assert.match(failed.stderr, /does not exist|not a git repository|Could not read/);
  assert.match((await plugins(sandbox, [])).stdout, /^Plugins\n {2}demo {17}v1\.1\.0 {6}enabled\n$/);
});

test('the marketplace report, its error and the no-manifest text', async (t) => {
  const sandbox = await sandboxFor(t);
  const none = await plugins(sandbox, ['available']);
  assert.equal(none.code, 0, none.stderr);
  assert.equal(none.stdout, 'Plugins\n  No marketplace manifest found.\n  Hint             Create '
    + '.orvane/velloq/plugins/marketplace.json to list available Velloq plugins.\n');

  // The second location counts only while the first is absent.
  await sandbox.writeFile('.agents/plugins/marketplace.json', JSON.stringify({ plugins: [{ name: 'agents-one' }] }));
  assert.match((await plugins(sandbox, ['available'])).stdout, /\n {2}agents-one {11}v {11}\n$/);
  const path = await sandbox.writeFile('.orvane/velloq/plugins/marketplace.json', JSON.stringify({ plugins: [
    { name: 'formatter', version: '2.0.1', description: 'Formats code', source: 'https://example.com/f.git' },
    { name: 'a-plugin-with-a-long-name-here', version: '1', description: 'Long' },
  ] }));
  const report = await plugins(sandbox, ['available']);
  assert.equal(report.code, 0, report.stderr);
  assert.equal(report.stdout, `Plugins (available)\n  Source           ${path}\n\n`
    + '  formatter            v2.0.1      Formats code\n                       https://example.com/f.git\n'
    + '  a-plugin-with-a-long-name-here v1          Long\n');

  await writeFile(path, '{"plugins": [], "plugins": []}');
  const duplicate = await plugins(sandbox, ['available']);
  assert.equal(duplicate.code, 0, duplicate.stderr);
  assert.match(duplicate.stdout, new RegExp(`^Plugins\\n {2}Status {11}error\\n {2}Path {13}${path.replaceAll('.', '\\.')}`
    + '\\n {2}Error {12}duplicate field `plugins`'));
});

test('/plugin, /plugins and /marketplace in the full-screen REPL', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const src = await writeToolPlugin(sandbox);
  server.queue(reply.text('fullscreen answer'));
  const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' } });
  await repl.waitForScreen(/\/exit to quit/);
  repl.type(`/plugin install ${src}`);
  await repl.waitForScreen(/Result {11}installed tooly@external[\s\S]*Status {11}enabled/);
  repl.type('/plugins');
  await repl.waitForScreen(/\n\s*tooly {16}v1\.0\.0 {6}enabled/);
  repl.type('/marketplace available');
  await repl.waitForScreen(/No marketplace manifest found\./);
  repl.type('hello');
  await repl.waitForScreen(/fullscreen answer/);
  await server.waitForRequests(1, { timeoutMs: 20000 });
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const [request] = server.requestsTo('/v1/messages');
  assert.ok(request.body.tools.some((d) => d.name === 'tooly_run'), JSON.stringify(request.body.tools.map((d) => d.name)));
  assert.equal(await readFile(join(sandbox.root, 'stty-after'), 'utf8'), await readFile(join(sandbox.root, 'stty-before'), 'utf8'));
});

test('/plugin in a resumed session: the REPL carries it out, the command runner refuses it', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  const src = join(sandbox.root, 'src', 'demo');
  await mkdir(src, { recursive: true });
  await writeFile(join(src, 'plugin.json'), JSON.stringify({ name: 'demo', version: '1.2.0', description: 'Demo' }));
  await sandbox.saveSession();

  const repl = await sandbox.run(['--resume', 'latest'],
    { stdin: `/plugin install ${src}\n/plugins disable demo\n/marketplace\n` });
  assert.equal(repl.code, 0, repl.stderr);
  assert.match(repl.stdout, /Result {11}installed demo@external\n/);
  assert.match(repl.stdout, /Result {11}disabled demo@external\n/);
  assert.match(repl.stdout, /Plugins\n {2}demo {17}v1\.2\.0 {6}disabled\n/);

  const refused = await sandbox.run(['--resume', 'latest', '/plugin list']);
  assert.equal(refused.code, 2);
  assert.equal(refused.stderr, 'unsupported resumed slash command\n');
});
