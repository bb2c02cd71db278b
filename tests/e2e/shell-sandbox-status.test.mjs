// The bash tool's record as the model receives it: a scripted model calls
// the tool, and the tool result sent back with the next request carries the
// resolved sandbox status of the call, from the workspace's settings and the
// call's own sandbox keys. These calls run under danger-full-access, where
// nothing confines the command's writes, and the status says so (the
// confined case: shell-confinement.test.mjs).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { basename, join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

const STATUS_KEYS = ['enabled', 'requested', 'supported', 'active', 'namespace_supported', 'namespace_active',
  'network_supported', 'network_active', 'filesystem_mode', 'filesystem_active', 'allowed_mounts', 'in_container',
  'container_markers', 'fallback_reason'];
const REQUESTED_KEYS = ['enabled', 'namespace_restrictions', 'network_isolation', 'filesystem_mode', 'allowed_mounts'];

// Runs one prompt whose model calls bash with `input`, then answers; returns
// the record the second request carried as the tool result.
async function bashRecordSentBack(t, { settings, input }) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  if (settings) await sandbox.writeFile('.velq.json', JSON.stringify(settings));
  server.queue(reply.toolUse('bash', input, { id: 'toolu_sh' }), reply.text('done'));
  const result = await sandbox.run(['--dangerously-skip-permissions', '--output-format', 'json', 'prompt',
    'run it']);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(JSON.parse(result.stdout).message, 'done');

  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2);
  const block = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.ok(block, JSON.stringify(requests[1].body.messages.at(-1)));
  assert.equal(block.tool_use_id, 'toolu_sh');
  assert.notEqual(block.is_error, true, JSON.stringify(block));
  const text = typeof block.content === 'string'
    ? block.content
    : block.content.filter((c) => c.type === 'text').map((c) => c.text).join('');
  return { record: JSON.parse(text), cwd: sandbox.cwd, home: privateHome(sandbox) };
}

// The shell's private home: velq's own folder under the config home, named
// after the workspace and the start of its path's SHA-256.
function privateHome(sandbox) {
  const digest = createHash('sha256').update(sandbox.cwd).digest('hex').slice(0, 16);
  return join(sandbox.configHome, 'shell', `${basename(sandbox.cwd)}-${digest}`, 'home');
}

function assertShape(status) {
  assert.deepEqual(Object.keys(status), STATUS_KEYS);
  assert.deepEqual(Object.keys(status.requested), REQUESTED_KEYS);
  assert.equal(status.in_container, status.container_markers.length > 0);
}

test('with no sandbox settings the tool result reports the default status', async (t) => {
  const { record, home } = await bashRecordSentBack(t, { input: { command: 'printf %s "$HOME"' } });
  assert.equal(Object.keys(record).at(-1), 'sandboxStatus');
  assert.equal(record.stdout, home);
  const status = record.sandboxStatus;
  assertShape(status);
  const { in_container, container_markers, ...rest } = status;
  assert.deepEqual(rest, {
    enabled: true,
    requested: {
      enabled: true, namespace_restrictions: true, network_isolation: false, filesystem_mode: 'workspace-only',
      allowed_mounts: [],
    },
    supported: false,
    active: false,
    namespace_supported: false,
    namespace_active: false,
    network_supported: false,
    network_active: false,
    filesystem_mode: 'workspace-only',
    filesystem_active: false,
    allowed_mounts: [],
    fallback_reason: 'namespace isolation unavailable (requires Linux with `unshare`); '
      + 'filesystem isolation unavailable (not enforced for this command)',
  });
});

test('settings and the call\'s keys shape the status the model receives', async (t) => {
  const { record, cwd, home } = await bashRecordSentBack(t, {
    settings: { sandbox: { enabled: true, namespaceRestrictions: false, filesystemMode: 'allow-list' } },
    input: { command: 'printf %s "$HOME"', isolateNetwork: true, allowedMounts: ['data', '/srv/shared'] },
  });
  assert.equal(record.stdout, home);
  const status = record.sandboxStatus;
  assertShape(status);
  assert.deepEqual(status.requested, {
    enabled: true, namespace_restrictions: false, network_isolation: true, filesystem_mode: 'allow-list',
    allowed_mounts: ['data', '/srv/shared'],
  });
  assert.equal(status.enabled, true);
  assert.equal(status.active, false);
  assert.equal(status.network_active, false);
  assert.equal(status.filesystem_mode, 'allow-list');
  assert.equal(status.filesystem_active, false);
  assert.deepEqual(status.allowed_mounts, [join(cwd, 'data'), '/srv/shared']);
  assert.equal(status.fallback_reason, 'network isolation unavailable (requires Linux with `unshare`); '
    + 'filesystem isolation unavailable (not enforced for this command)');
});

test('dangerouslyDisableSandbox reports the sandbox off and leaves HOME alone', async (t) => {
  const { record, home } = await bashRecordSentBack(t, {
    input: { command: 'printf %s "$HOME"', dangerouslyDisableSandbox: true },
  });
  assert.equal(record.dangerouslyDisableSandbox, true);
  assert.notEqual(record.stdout, home);
  const status = record.sandboxStatus;
  assertShape(status);
  assert.equal(status.enabled, false);
  assert.equal(status.requested.enabled, false);
  assert.equal(status.active, false);
  assert.equal(status.filesystem_active, false);
  assert.equal(status.fallback_reason, null);
});
