// velq plugins from the binary: install from a directory, the list line,
// disable and enable by name, uninstall by id, the JSON form and the
// marketplace texts.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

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

  const byName = await plugins(sandbox, ['uninstall', 'demo']);
  assert.equal(byName.code, 1);
  assert.match(byName.stderr, /plugin `demo` is not installed/);
  const byId = await plugins(sandbox, ['uninstall', 'demo@external']);
  assert.equal(byId.code, 0, byId.stderr);
  assert.equal(existsSync(root), false);
  assert.deepEqual(JSON.parse(await readFile(join(sandbox.configHome, 'plugins', 'installed.json'), 'utf8')).plugins, {});
  assert.deepEqual(JSON.parse(await readFile(join(sandbox.configHome, 'settings.json'), 'utf8')),
    { plugins: { enabled: {} } });
});

test('/plugin install in the line-editor REPL: the next turn offers the plugin tool', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const src = join(sandbox.root, 'src', 'tooly');
  await mkdir(join(src, 'bin'), { recursive: true });
  await writeFile(join(src, 'bin', 'run'), '#!/bin/sh\necho ran\n', { mode: 0o755 });
  await writeFile(join(src, 'plugin.json'), JSON.stringify({
    name: 'tooly', version: '1.0.0', description: 'd',
    tools: [{ name: 'tooly_run', description: 'Runs', inputSchema: { type: 'object' }, command: './bin/run' }],
  }));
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
