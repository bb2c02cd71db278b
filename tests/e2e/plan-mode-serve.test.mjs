// Plan mode across `velq mcp serve` processes: EnterPlanMode through one
// leaves the workspace's settings in plan mode; the next serve there says
// so, refuses writes with the way out in the reason, and can leave through
// ExitPlanMode, after which the workspace is writable again.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';

const LOCAL = join('.orvane', 'velloq', 'settings.local.json');

// One `velq mcp serve [args]` run over `calls` ([name, arguments] pairs):
// the tools/call results in order, and the run.
async function serve(sandbox, args, calls) {
  const lines = [{ jsonrpc: '2.0', id: 0, method: 'initialize', params: {} }];
  calls.forEach(([name, args_], i) => lines.push({
    jsonrpc: '2.0', id: i + 1, method: 'tools/call', params: { name, arguments: args_ },
  }));
  // The mode comes from the arguments or the workspace's settings alone.
  const run = await sandbox.run(['mcp', 'serve', ...args], {
    stdin: lines.map((l) => JSON.stringify(l)).join('\n') + '\n', timeoutMs: 30000,
    env: { VELLOQ_PERMISSION_MODE: undefined },
  });
  assert.equal(run.timedOut, false);
  assert.equal(run.code, 0, run.stderr);
  const replies = run.stdout.split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const results = calls.map((_, i) => replies.find((r) => r.id === i + 1).result);
  return { run, results: results.map((r) => ({ isError: r.isError, text: r.content[0].text })) };
}

test('EnterPlanMode through one mcp serve, ExitPlanMode through the next: the workspace is writable again',
  async (t) => {
    const sandbox = await sandboxFor(t);
    const write = (name) => ['write_file', { path: join(sandbox.cwd, name), content: name }];

    const first = await serve(sandbox, ['--permission-mode', 'workspace-write'], [['EnterPlanMode', {}]]);
    assert.equal(first.results[0].isError, false, first.results[0].text);
    assert.match(readFileSync(join(sandbox.cwd, LOCAL), 'utf8'), /"plan"/);

    // The next serve takes its mode from the settings: plan mode.
    const second = await serve(sandbox, [], [write('during.txt'), ['ExitPlanMode', {}], write('after.txt')]);
    assert.match(second.run.stderr, /plan mode/);
    const [during, exit, after] = second.results;
    assert.equal(during.isError, true);
    assert.match(during.text, /current mode is read-only \(plan mode is on; ExitPlanMode leaves it\)/);
    assert.equal(existsSync(join(sandbox.cwd, 'during.txt')), false);
    assert.equal(exit.isError, false, exit.text);
    assert.equal(JSON.parse(exit.text).active, false);
    assert.doesNotMatch(readFileSync(join(sandbox.cwd, LOCAL), 'utf8'), /"plan"/);
    assert.equal(after.isError, false, after.text);
    assert.equal(readFileSync(join(sandbox.cwd, 'after.txt'), 'utf8'), 'after.txt');

    // And a serve after that starts writable, with nothing to say.
    const third = await serve(sandbox, [], [write('later.txt')]);
    assert.doesNotMatch(third.run.stderr, /plan mode/);
    assert.equal(third.results[0].isError, false, third.results[0].text);
  });

test('ExitPlanMode in a read-only serve with no plan mode does nothing and widens nothing', async (t) => {
  const sandbox = await sandboxFor(t);
  const { results } = await serve(sandbox, ['--permission-mode', 'read-only'], [
    ['ExitPlanMode', {}],
    ['write_file', { path: join(sandbox.cwd, 'x.txt'), content: 'x' }],
  ]);
  assert.equal(results[0].isError, false, results[0].text);
  const out = JSON.parse(results[0].text);
  assert.equal(out.changed, false);
  assert.equal(out.message, 'No EnterPlanMode override is active for this worktree.');
  assert.equal(results[1].isError, true);
  assert.match(results[1].text, /current mode is read-only$/);
  assert.equal(existsSync(join(sandbox.cwd, 'x.txt')), false);
});
