// Plugins from the binary: a plugin copied into the config home's install
// root, recorded in installed.json and enabled in the user settings, seen by
// the system prompt, offered to and called by the scripted model, its hooks
// run around tool calls, its lifecycle commands balanced, its skills listed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chmod, mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCall, toolResultText } from './lib/tool-call.mjs';

/** Writes `files` (path -> text; a leading "#!" makes it executable) as a plugin root. */
async function writeTree(root, files) {
  for (const [path, text] of Object.entries(files)) {
    const full = join(root, path);
    await mkdir(join(full, '..'), { recursive: true });
    await writeFile(full, text);
    if (text.startsWith('#!')) await chmod(full, 0o755);
  }
}

/**
 * Installs plugin `name` the way an install leaves it: its directory under
 * <config>/plugins/installed, a record in installed.json and, unless
 * `enabled` is false, an enabling entry in the user settings.
 */
async function installPlugin(sandbox, name, manifest, files = {}, { enabled = true } = {}) {
  const id = `${name}@external`;
  const root = join(sandbox.configHome, 'plugins', 'installed', `${name}-external`);
  const text = typeof manifest === 'string' ? manifest : JSON.stringify({ name, version: '1.0.0', description: 'd', ...manifest });
  await writeTree(root, { 'plugin.json': text, ...files });
  const registryPath = join(sandbox.configHome, 'plugins', 'installed.json');
  let registry = { plugins: {} };
  try { registry = JSON.parse(await readFile(registryPath, 'utf8')); } catch { /* first plugin */ }
  registry.plugins[id] = {
    kind: 'external', id, name, version: '1.0.0', description: 'd', install_path: root,
    source: { type: 'local_path', path: `/src/${name}` }, installed_at_unix_ms: 1, updated_at_unix_ms: 1,
  };
  await writeFile(registryPath, JSON.stringify(registry, null, 2));
  const settingsPath = join(sandbox.configHome, 'settings.json');
  let settings = {};
  try { settings = JSON.parse(await readFile(settingsPath, 'utf8')); } catch { /* none yet */ }
  settings.plugins ??= {};
  settings.plugins.enabled = { ...(settings.plugins.enabled ?? {}), [id]: enabled };
  await writeFile(settingsPath, JSON.stringify(settings));
  return root;
}

const ECHO_TOOL = {
  name: 'echo_input', description: 'Echoes its input', inputSchema: { type: 'object' },
  command: './bin/echo', requiredPermission: 'read-only',
};
const ECHO_SCRIPT = '#!/bin/sh\ninput=$(cat)\nprintf \'  got %s from %s\\n\' "$input" "$VELLOQ_PLUGIN_ID"\n';

async function setup(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  return { server, sandbox };
}

async function prompt(sandbox, args = []) {
  const result = await sandbox.run([...args, '--output-format', 'json', 'prompt', 'go']);
  assert.equal(result.timedOut, false, 'velq hung');
  return result;
}

function toolResult(server, index = 1) {
  const requests = server.requestsTo('/v1/messages');
  const block = requests[index].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.ok(block, JSON.stringify(requests[index].body.messages.at(-1)));
  return { isError: block.is_error === true, text: toolResultText(block) };
}

test('velq system-prompt numbers the enabled plugin in the capabilities section', async (t) => {
  const { sandbox } = await setup(t);
  await installPlugin(sandbox, 'demo', { tools: [ECHO_TOOL] }, { 'bin/echo': ECHO_SCRIPT });
  await installPlugin(sandbox, 'quiet', {}, {}, { enabled: false });
  const result = await sandbox.run(['system-prompt']);
  assert.equal(result.code, 0, result.stderr);
  assert.ok(result.stdout.includes('\n# Available Velloq plugins\nThe following entries summarize enabled Velloq plugin '
    + 'capabilities. Plugin manifest names, ids, and descriptions are intentionally omitted because manifest metadata '
    + 'is untrusted.\n - Plugin 1; provides 1 tool\n'), result.stdout);
  assert.ok(!result.stdout.includes('demo'), 'the manifest name is never shown');
  assert.ok(!result.stdout.includes(' - Plugin 2'), result.stdout);
});

test('the plugin tool is offered, called and its output returned; Init and Shutdown balance', async (t) => {
  const { server, sandbox } = await setup(t);
  const root = await installPlugin(sandbox, 'demo', {
    tools: [ECHO_TOOL, { ...ECHO_TOOL, name: 'broken_tool', command: './bin/broken' }],
    lifecycle: { Init: ['echo init >> lifecycle.log'], Shutdown: ['./scripts/stop.sh'] },
  }, {
    'bin/echo': ECHO_SCRIPT,
    'bin/broken': '#!/bin/sh\necho "  it broke  " >&2\nexit 1\n',
    'scripts/stop.sh': 'echo shutdown >> lifecycle.log\n',
  });

  server.queue(reply.toolUse('echo_input', { b: 1, a: 'x' }, { id: 'toolu_1' }), reply.text('done'));
  const first = await prompt(sandbox);
  assert.equal(first.code, 0, first.stderr);
  assert.equal(JSON.parse(first.stdout).message, 'done');
  const offered = server.requestsTo('/v1/messages')[0].body;
  const tool = offered.tools.find((d) => d.name === 'echo_input');
  assert.ok(tool, JSON.stringify(offered.tools.map((d) => d.name)));
  assert.equal(tool.description, 'Echoes its input');
  assert.match(offered.system.map?.((b) => b.text).join('\n') ?? String(offered.system), / - Plugin 1; provides 2 tools/);
  assert.deepEqual(toolResult(server), { isError: false, text: 'got {"a":"x","b":1} from demo@external' });

  server.queue(reply.toolUse('broken_tool', {}, { id: 'toolu_2' }), reply.text('done again'));
  const second = await prompt(sandbox);
  assert.equal(second.code, 0, second.stderr);
  assert.deepEqual(toolResult(server, 3), {
    isError: true, text: `plugin tool \`broken_tool\` from \`demo@external\` failed for \`${root}/bin/broken\`: it broke`,
  });
  assert.equal(await readFile(join(root, 'lifecycle.log'), 'utf8'), 'init\nshutdown\ninit\nshutdown\n');
});

test("a plugin tool is told the session's workspace; a silent failure says its exit status", async (t) => {
  const { server, sandbox } = await setup(t);
  await installPlugin(sandbox, 'demo', {
    tools: [{ ...ECHO_TOOL, name: 'where', command: './bin/where' }, { ...ECHO_TOOL, name: 'quiet', command: './bin/quiet' }],
  }, {
    'bin/where': '#!/bin/sh\nprintf "%s" "$VELLOQ_WORKSPACE"\n',
    'bin/quiet': '#!/bin/sh\nexit 1\n',
  });
  server.queue(reply.toolUse('where', {}, { id: 'toolu_w' }), reply.text('done'));
  assert.equal((await prompt(sandbox, ['--permission-mode', 'read-only'])).code, 0);
  assert.deepEqual(toolResult(server), { isError: false, text: sandbox.cwd });

  server.queue(reply.toolUse('quiet', {}, { id: 'toolu_q' }), reply.text('done'));
  assert.equal((await prompt(sandbox, ['--permission-mode', 'read-only'])).code, 0);
  const failed = toolResult(server, 3);
  assert.equal(failed.isError, true);
  assert.match(failed.text, /: exit status 1$/);
});

test('a plugin PreToolUse hook that exits 2 denies the call with its text', async (t) => {
  const { server, sandbox } = await setup(t);
  await installPlugin(sandbox, 'guard', {
    tools: [ECHO_TOOL, { ...ECHO_TOOL, name: 'other_tool' }], hooks: { PreToolUse: ['./hooks/deny.sh'], PostToolUse: ['echo post >> post.log'] },
  }, {
    'bin/echo': ECHO_SCRIPT,
    'hooks/deny.sh': '#!/bin/sh\npayload=$(cat)\ncase "$payload" in *echo_input*) echo "echo_input is blocked here"; exit 2;; esac\nexit 0\n',
  });
  server.queue(reply.toolUse('echo_input', {}, { id: 'toolu_1' }), reply.toolUse('other_tool', {}, { id: 'toolu_2' }),
    reply.text('done'));
  const result = await prompt(sandbox);
  assert.equal(result.code, 0, result.stderr);
  const { isError, text } = toolResult(server);
  assert.equal(isError, true, text);
  assert.match(text, /echo_input is blocked here/);
  // The other tool passes the hook and runs; the PostToolUse hook runs once (in the workspace).
  assert.deepEqual(toolResult(server, 2), { isError: false, text: 'got {} from guard@external' });
  assert.equal(await readFile(join(sandbox.cwd, 'post.log'), 'utf8'), 'post\n');
});

test('a failing Init ends the prompt with exit 1 and the lifecycle text', async (t) => {
  const { server, sandbox } = await setup(t);
  await installPlugin(sandbox, 'demo', { lifecycle: { Init: ['echo not ready >&2; exit 3'] } });
  server.queue(reply.text('never'));
  const result = await prompt(sandbox);
  assert.equal(result.code, 1, result.stderr);
  assert.equal(JSON.parse(result.stdout).error,
    'plugin `demo@external` init failed for `echo not ready >&2; exit 3`: not ready');
  assert.equal(server.requestsTo('/v1/messages').length, 0);
});

test('a plugin with a broken manifest is left out with a warning; the rest load', async (t) => {
  const { server, sandbox } = await setup(t);
  await installPlugin(sandbox, 'demo', { tools: [ECHO_TOOL] }, { 'bin/echo': ECHO_SCRIPT });
  const broken = await installPlugin(sandbox, 'broken', '{"name": "broken", "version": "1"');
  // A plugin whose hook leaves the plugin root is left out too.
  await writeTree(join(sandbox.configHome, 'outside'), { 'hook.sh': 'exit 0\n' });
  const escaping = await installPlugin(sandbox, 'escape', { hooks: { PreToolUse: ['../../../outside/hook.sh'] } });
  server.queue(reply.toolUse('echo_input', {}, { id: 'toolu_1' }), reply.text('done'));
  const result = await prompt(sandbox);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(toolResult(server).isError, false);
  const warnings = result.stderr.split('\n').filter((l) => l.startsWith('warning: failed to load'));
  assert.equal(warnings.length, 2, result.stderr);
  assert.ok(warnings[0].startsWith(`warning: failed to load external plugin from \`${broken}\` (source: /src/broken): `
    + 'failed to parse plugin manifest at'), warnings[0]);
  assert.ok(warnings[1].endsWith(`must be within the plugin root \`${escaping}\``), warnings[1]);
});

test("a plugin's skills show in velq skills; a project file cannot enable a plugin", async (t) => {
  const { sandbox } = await setup(t);
  await installPlugin(sandbox, 'demo', { skills: './skills' }, {
    'skills/ship/SKILL.md': '---\nname: ship\ndescription: Ship from the plugin\n---\nShip it.\n',
  });
  const json = await sandbox.run(['skills', '--output-format', 'json']);
  assert.equal(json.code, 0, json.stderr);
  const skill = JSON.parse(json.stdout).skills.find((s) => s.name === 'ship');
  assert.ok(skill, json.stdout);
  assert.equal(skill.source.id, 'plugin', JSON.stringify(skill));
  assert.equal(skill.description, 'Ship from the plugin');

  // The Skill tool finds it too.
  const call = await runToolCall(t, { tool: 'Skill', input: { skill: 'ship' }, sandbox });
  assert.equal(call.isError, false, call.text);
  assert.equal(JSON.parse(call.text).prompt, '---\nname: ship\ndescription: Ship from the plugin\n---\nShip it.\n');

  // Disabled in the user settings, a project file's enabling entry is ignored.
  const settingsPath = join(sandbox.configHome, 'settings.json');
  await writeFile(settingsPath, JSON.stringify({ plugins: { enabled: { 'demo@external': false } } }));
  await sandbox.writeFile('.velq.json', JSON.stringify({ plugins: { enabled: { 'demo@external': true } } }));
  const text = await sandbox.run(['skills']);
  assert.equal(text.code, 0, text.stderr);
  assert.ok(!text.stdout.includes('ship'), text.stdout);
  assert.match(text.stderr, /warning: ignoring the enabled state of demo@external from .*\.velq\.json: plugins are enabled in user settings only/);
});
