// The REPL's start banner names the repository it works in: the Branch and
// Workspace rows carry the same git facts /status reports, and "unknown"
// only where there is no repository to read.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { startTmux } from './lib/tmux.mjs';

// The value of one framed banner row on the screen.
const row = (screen, label) => {
  const match = new RegExp(`│ +${label} +(.*?) *│`).exec(screen);
  return match ? match[1] : undefined;
};

// The REPL on a terminal, as a user starts it: the screen once the banner
// is up, and the one after /status in the same session.
async function bannerScreen(t, sandbox) {
  const repl = await startTmux(t, sandbox, { args: [] });
  await repl.waitForScreen(/Auto-save/);
  const banner = repl.screen(300);
  repl.type('/status');
  await repl.waitForScreen(/Git state/);
  const status = repl.screen(300);
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  return { banner, status };
}

test('the banner shows the branch and the workspace summary of a git repository', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  const git = (...args) => execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@example.com', ...args],
    { cwd: sandbox.cwd, env: sandbox.env(), stdio: ['ignore', 'pipe', 'pipe'] });
  git('init', '-q', '-b', 'feature-banner');
  await writeFile(join(sandbox.cwd, 'tracked.txt'), 'one\n');
  git('add', 'tracked.txt');
  git('commit', '-qm', 'first');
  await writeFile(join(sandbox.cwd, 'new.txt'), 'untracked\n');

  const { banner, status } = await bannerScreen(t, sandbox);
  assert.equal(row(banner, 'Branch'), 'feature-banner', banner);
  // The workspace summary /status gives (the untracked file, and the
  // session store velq keeps in the workspace).
  const workspace = row(banner, 'Workspace');
  assert.match(workspace, /^dirty · \d+ files · \d+ untracked$/, banner);
  assert.match(status, new RegExp(`Git state +${workspace}`), status);
});

test('outside a repository the banner says unknown for the branch', async (t) => {
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
  const { banner } = await bannerScreen(t, sandbox);
  assert.equal(row(banner, 'Branch'), 'unknown', banner);
});
