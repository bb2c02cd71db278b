// Sessions without a message, from the binary: a run that fails before its
// first message and a REPL opened and closed leave no session file, and an
// empty session file (an older velq's) is neither listed nor taken as the
// latest one. Within a run the file is there from the start, so what reads
// it (/session, /clear, the reports) works on a fresh session as before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';
import { sandboxFor } from './lib/velq.mjs';

// Every session file below the workspace's session folders (not the writer
// locks beside them).
async function sessionFiles(sandbox) {
  const root = join(sandbox.cwd, '.velq', 'sessions');
  const out = [];
  for (const part of (await readdir(root).catch(() => [])).filter((d) => !d.startsWith('.'))) {
    for (const f of await readdir(join(root, part))) if (!f.endsWith('.lock')) out.push(join(part, f));
  }
  return out;
}

test('a failed prompt and a REPL opened and closed leave no session file', async (t) => {
  const bare = await sandboxFor(t);
  const noConfig = await bare.run(['prompt', 'hi']);
  assert.notEqual(noConfig.code, 0, noConfig.stdout);
  assert.deepEqual(await sessionFiles(bare), [], 'missing config');

  const { server, sandbox } = await mockedSandbox(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl, apiKeyEnv: 'NO_SUCH_KEY_VARIABLE' });
  const noKey = await sandbox.run(['prompt', 'hi']);
  assert.notEqual(noKey.code, 0, noKey.stdout);
  assert.deepEqual(await sessionFiles(sandbox), [], `missing key: ${noKey.stderr}`);

  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  // A REPL on a pipe that ends at once, and one on a terminal left with /exit.
  const piped = await sandbox.run([], { stdin: '', timeoutMs: 30000 });
  assert.equal(piped.code, 0, piped.stderr);
  assert.deepEqual(await sessionFiles(sandbox), [], 'piped REPL');
  const tty = await startTmux(t, sandbox, { args: [] });
  await tty.waitFor(() => tty.screen().trim() !== '', 'the REPL');
  await new Promise((r) => setTimeout(r, 500));
  tty.type('/exit');
  assert.equal(await tty.status(), 0, tty.stderr());
  assert.deepEqual(await sessionFiles(sandbox), [], 'REPL on a terminal');
  assert.equal(server.requestsTo('/v1/messages').length, 0);

  // The first message makes the file.
  server.queue(reply.text('hello back'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  const files = await sessionFiles(sandbox);
  assert.equal(files.length, 1, files.join(', '));
});

test('a fresh session answers /session list and /clear, and the session it cleared to leaves no file', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const env = { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' };
  const repl = await startTmux(t, sandbox, { env });
  await repl.waitForScreen(/Auto-save[\s\S]*❯/);
  repl.type('/session list');
  await repl.waitForScreen(/Sessions\n {2}Directory/);
  repl.type('/clear --confirm');
  await repl.waitForScreen(/Session cleared\n {2}Mode {13}fresh session\n[\s\S]*Session file/);
  const cleared = /New session +(\S+)/.exec(repl.screen(300))[1];
  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  const left = await sessionFiles(sandbox);
  assert.ok(!left.some((f) => f.includes(cleared)), `the cleared-to session stayed: ${left}`);

  // A REPL opened only to resume another leaves nothing of its own.
  server.queue(reply.text('kept'));
  assert.equal((await sandbox.run(['prompt', 'keep me'])).code, 0);
  const [real] = (await sessionFiles(sandbox)).filter((f) => !left.includes(f));
  const realId = real.split('/')[1].replace(/\.jsonl$/, '');
  const resumer = await startTmux(t, sandbox, { env });
  await resumer.waitForScreen(/Auto-save[\s\S]*❯/);
  resumer.type(`/resume ${realId}`);
  await resumer.waitForScreen(/Session resumed\n {2}Session file/);
  resumer.type('/exit');
  assert.equal(await resumer.status(), 0, resumer.stderr());
  assert.deepEqual((await sessionFiles(sandbox)).filter((f) => !left.includes(f)), [real]);
  assert.equal(server.requestsTo('/v1/messages').length, 1);
});

test('--resume latest and the session list skip a session without messages', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('first answer'));
  assert.equal((await sandbox.run(['prompt', 'remember me'])).code, 0);
  const [real] = (await sessionFiles(sandbox)).filter((f) => f.endsWith('.jsonl'));
  const realId = real.split('/')[1].replace(/\.jsonl$/, '');
  // An empty session as older runs left them: its meta line only, newer.
  const part = real.split('/')[0];
  const now = Date.now() + 60000;
  const emptyId = 'session-empty-0001';
  await writeFile(join(sandbox.cwd, '.velq', 'sessions', part, `${emptyId}.jsonl`),
    `${JSON.stringify({ type: 'session_meta', version: 1, session_id: emptyId, created_at_ms: now,
      updated_at_ms: now, workspace_root: sandbox.cwd })}\n`);

  const listed = await sandbox.run(['--output-format', 'json', '--resume']);
  assert.equal(listed.code, 0, listed.stderr);
  assert.deepEqual(JSON.parse(listed.stdout).sessions.map((s) => s.id), [realId]);
  const text = await sandbox.run(['--resume']);
  assert.match(text.stdout, new RegExp(`  ${realId}  \\d+ msgs  .*\\(latest\\)`));
  assert.ok(!text.stdout.includes(emptyId), text.stdout);

  const restored = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
  assert.equal(restored.code, 0, restored.stderr);
  const record = JSON.parse(restored.stdout);
  assert.equal(record.kind, 'restored');
  assert.equal(record.message_count, 2, restored.stdout);
  // Asked for by its id, the empty one is still there.
  const byId = await sandbox.run(['export', '--session', emptyId]);
  assert.equal(byId.code, 0, byId.stderr);
});
