// Every `--help` answers with status 0, fits an 80-column terminal and is
// the command's own: it names its usage, not only the shared options.

import assert from 'node:assert/strict';
import { test } from 'node:test';
import { sandboxFor } from './lib/velq.mjs';

// [arguments, what the text must hold to be this command's own help]
const CASES = [
  [['--help'], /Usage: velq/],
  ...['version', 'status', 'sandbox', 'doctor', 'state', 'init', 'export', 'dump-manifests', 'bootstrap-plan',
    'system-prompt', 'config', 'diff', 'login', 'logout', 'prompt']
    .map((name) => [[name, '--help'], new RegExp(`velq ${name}`)]),
  [['agents', '--help'], /\/agents \[list\|help\]/],
  [['mcp', '--help'], /velq mcp \[ACTION\]/],
  [['mcp', 'serve', '--help'], /velq mcp serve serves the built-in tools/],
  [['skills', '--help'], /velq skills \[list/],
  [['plugins', '--help'], /velq plugins \[list/],
  [['cron', '--help'], /velq cron add --prompt TEXT/],
  [['cron', 'add', '--help'], /velq cron add --prompt TEXT/],
  [['acp', '--help'], /--port N/],
  [['acp', 'serve', '--help'], /--port/],
  [['help', '--help'], /velq help/],
  [['-h'], /Usage: velq/],
  [['prompt', '-h'], /velq prompt/],
  [['marketplace', '--help'], /velq plugins \[list/],
  // An action's --help is its command's.
  ...['list', 'show', 'add-json', 'remove'].map((action) => [['mcp', action, '--help'], /velq mcp \[ACTION\]/]),
  ...['list', 'install', 'enable', 'disable', 'update', 'uninstall', 'available']
    .map((action) => [['plugins', action, '--help'], /velq plugins \[list/]),
  ...['list', 'run', 'tick', 'daemon', 'remove', 'enable', 'disable']
    .map((action) => [['cron', action, '--help'], /velq cron add --prompt TEXT/]),
  [['skills', 'list', '--help'], /velq skills \[list/],
  [['agents', 'list', '--help'], /\/agents \[list\|help\]/],
];

test('every --help is specific, fits 80 columns and exits 0', async (t) => {
  const sandbox = await sandboxFor(t);
  for (const [args, own] of CASES) {
    const run = await sandbox.run(args);
    const what = `velq ${args.join(' ')}`;
    assert.equal(run.code, 0, `${what}: ${run.stderr}`);
    assert.match(run.stdout, own, what);
    for (const line of run.stdout.split('\n')) {
      assert.ok([...line].length <= 80, `${what}: ${[...line].length} columns: ${line}`);
    }
  }
});

test('the root help names the values of --auth, --output-format and --reasoning-effort', async (t) => {
  const sandbox = await sandboxFor(t);
  const run = await sandbox.run(['--help']);
  // Descriptions wrap under themselves: read them as one line.
  const flat = run.stdout.replace(/\s+/g, ' ');
  assert.match(flat, /subscription, proxy, api-key/);
  assert.match(flat, /text, json/);
  assert.match(flat, /low, medium, high/);
  assert.doesNotMatch(flat, /one tool per occurrence/);
});

test('velq state without a state file says velq does not write it', async (t) => {
  const sandbox = await sandboxFor(t);
  const run = await sandbox.run(['state']);
  assert.equal(run.code, 1);
  assert.match(run.stderr, /velq itself does not write this file/);
  assert.doesNotMatch(run.stderr, /velq prompt <text>/);
});

test('/help lists /undo once', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  await sandbox.saveSession();
  const run = await sandbox.run(['--resume', 'latest'], { stdin: '/help\n/exit\n' });
  assert.equal(run.code, 0, run.stderr);
  assert.equal(run.stdout.match(/^ {2}\/undo\b/gm)?.length, 1, run.stdout);
});
