// The settings-backed and session tools through a scripted model: the files
// they leave in the workspace and the config home, and the tool result the
// next model request carries.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { mkdir, readFile, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { runToolCall } from './lib/tool-call.mjs';

const LOCAL = join('.orvane', 'velloq', 'settings.local.json');

async function trustedSandbox(t, userSettings = {}) {
  const sandbox = await sandboxFor(t);
  await mkdir(sandbox.configHome, { recursive: true });
  await writeFile(join(sandbox.configHome, 'settings.json'),
    JSON.stringify({ trustedRoots: [sandbox.root], ...userSettings }));
  return sandbox;
}

test('TodoWrite: three completed items leave an empty store and ask for verification', async (t) => {
  const todos = ['a', 'b', 'c'].map((content) => ({ content, activeForm: `doing ${content}`, status: 'completed' }));
  const { isError, text, sandbox } = await runToolCall(t, { tool: 'TodoWrite', input: { todos } });
  assert.equal(isError, false, text);
  assert.equal(await readFile(join(sandbox.cwd, '.velloq-todos.json'), 'utf8'), '[]');
  const out = JSON.parse(text);
  assert.deepEqual(Object.keys(out), ['oldTodos', 'newTodos', 'verificationNudgeNeeded', 'verificationStreakNudge']);
  assert.deepEqual(out.oldTodos, []);
  assert.deepEqual(out.newTodos, todos);
  assert.equal(out.verificationNudgeNeeded, true);
  assert.ok(out.verificationStreakNudge.startsWith('<system-reminder>'), out.verificationStreakNudge);
});

test('EnterPlanMode makes the next run read-only; ExitPlanMode restores the setting', async (t) => {
  const sandbox = await trustedSandbox(t);
  const enter = await runToolCall(t, { tool: 'EnterPlanMode', input: {}, args: [], sandbox });
  assert.equal(enter.isError, false, enter.text);
  assert.equal(JSON.parse(enter.text).message, 'Enabled worktree-local plan mode override.');
  assert.equal(await readFile(join(sandbox.cwd, LOCAL), 'utf8'),
    '{\n  "permissions": {\n    "defaultMode": "plan"\n  }\n}');

  // The mode comes from the settings plan mode wrote.
  const write = await runToolCall(t, {
    tool: 'write_file', input: (s) => ({ path: join(s.cwd, 'x.txt'), content: 'x' }), args: [], sandbox,
    env: { VELLOQ_PERMISSION_MODE: undefined },
  });
  assert.equal(write.isError, true, write.text);
  assert.match(write.text, /read-only/);
  assert.equal(existsSync(join(sandbox.cwd, 'x.txt')), false);

  const exit = await runToolCall(t, {
    tool: 'ExitPlanMode', input: {}, args: ['--permission-mode', 'workspace-write'], sandbox,
  });
  assert.equal(exit.isError, false, exit.text);
  assert.equal(JSON.parse(exit.text).message, 'Restored the prior worktree-local plan mode setting.');
  assert.equal(await readFile(join(sandbox.cwd, LOCAL), 'utf8'), '{}');
  assert.equal(existsSync(join(sandbox.cwd, '.orvane', 'velloq', 'tool-state', 'plan-mode.json')), false);
});

test('ExitPlanMode does not restore a wider mode planted in its state file without the user', async (t) => {
  const sandbox = await trustedSandbox(t);
  await sandbox.writeFile(LOCAL, '{"permissions":{"defaultMode":"plan"}}');
  const state = join('.orvane', 'velloq', 'tool-state', 'plan-mode.json');
  await sandbox.writeFile(state, '{"hadLocalOverride":true,"previousLocalMode":"dontAsk"}');
  const exit = await runToolCall(t, {
    tool: 'ExitPlanMode', input: {}, args: ['--permission-mode', 'workspace-write'], sandbox, stdin: '',
    jsonStdout: false,
  });
  assert.equal(exit.isError, true, exit.text);
  assert.match(exit.text, /^tool 'ExitPlanMode' .*; nobody can approve it here/);
  assert.equal(await readFile(join(sandbox.cwd, LOCAL), 'utf8'), '{"permissions":{"defaultMode":"plan"}}');
  assert.equal(existsSync(join(sandbox.cwd, state)), true);
});

test('Config writes user settings; widening the permission mode needs the user', async (t) => {
  const sandbox = await trustedSandbox(t, { theme: 'dark' });
  const verbose = await runToolCall(t, { tool: 'Config', input: { setting: 'verbose', value: true }, sandbox });
  assert.equal(verbose.isError, false, verbose.text);
  const user = JSON.parse(await readFile(join(sandbox.configHome, 'settings.json'), 'utf8'));
  assert.deepEqual(user, { theme: 'dark', trustedRoots: [sandbox.root], verbose: true });
  assert.match(await readFile(join(sandbox.configHome, 'settings.json'), 'utf8'), /\n {2}"verbose": true\n}$/);

  const widen = await runToolCall(t, {
    tool: 'Config', input: { setting: 'permissions.defaultMode', value: 'dontAsk' },
    // Nobody at a terminal can approve it: refused with what would allow it.
    args: ['--permission-mode', 'workspace-write'], sandbox, stdin: '',
  });
  assert.equal(widen.isError, true, widen.text);
  assert.match(widen.text,
    /^tool 'Config' requires approval to escalate from workspace-write to danger-full-access; nobody can approve it here/);
  assert.equal(existsSync(join(sandbox.cwd, LOCAL)), false);

  const plan = await runToolCall(t, {
    tool: 'Config', input: { setting: 'permissions.defaultMode', value: 'plan' },
    args: ['--permission-mode', 'workspace-write'], sandbox,
  });
  assert.equal(plan.isError, false, plan.text);
  assert.equal(JSON.parse(await readFile(join(sandbox.cwd, LOCAL), 'utf8')).permissions.defaultMode, 'plan');
});

test('Sleep refuses more than five minutes; StructuredOutput echoes with sorted keys', async (t) => {
  const sleep = await runToolCall(t, { tool: 'Sleep', input: { duration_ms: 300001 } });
  assert.equal(sleep.isError, true);
  assert.equal(sleep.text, 'duration_ms 300001 exceeds maximum allowed sleep of 300000ms');

  const out = await runToolCall(t, { tool: 'StructuredOutput', input: { b: 1, a: 2 } });
  assert.equal(out.isError, false, out.text);
  assert.equal(out.text,
    '{\n  "data": "Structured output provided successfully",\n  "structured_output": {\n    "a": 2,\n    "b": 1\n  }\n}');
});
