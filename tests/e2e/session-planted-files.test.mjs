// A file planted in the workspace's session folder (which lives in the
// checkout, so a cloned repository can carry one): a link to /dev/zero, a
// 2 GB sparse file and a FIFO. `--resume latest`, the resume list and the
// REPL's start go on with the real session beside it, each quickly and in
// little memory; the planted file is listed as unreadable with its path,
// never chosen as the latest, and `--resume <it>` fails naming it.
//
// The sanitizer build cannot run under `ulimit -v` (its shadow memory alone
// reserves terabytes of address space), so the peak resident size is
// watched from /proc instead, and a run that grows past the bound is
// stopped there.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { lutimes, open, symlink } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

// Far below what reading /dev/zero or the sparse file whole reaches, far
// above what a run of the sanitizer build needs.
const MAX_PEAK_KB = 640 * 1024;
const TIME_LIMIT_MS = 20_000;

function peakKb(pid) {
  try {
    const match = /VmHWM:\s+(\d+) kB/.exec(readFileSync(`/proc/${pid}/status`, 'utf8'));
    return match ? Number(match[1]) : 0;
  } catch {
    return 0;
  }
}

// Samples `pid`'s peak resident size every 10 ms until stop(); one past the
// bound is killed at once.
function watchPeak(pid, killGroup) {
  let peak = 0;
  const timer = setInterval(() => {
    peak = Math.max(peak, peakKb(pid));
    if (peak > MAX_PEAK_KB) {
      try { process.kill(killGroup ? -pid : pid, 'SIGKILL'); } catch { /* gone */ }
    }
  }, 10);
  return () => {
    clearInterval(timer);
    return peak;
  };
}

async function watched(sandbox, args) {
  const started = Date.now();
  const { child, done } = sandbox.spawn(args, { timeoutMs: TIME_LIMIT_MS });
  child.stdin.end();
  const stop = watchPeak(child.pid, true);
  const result = await done;
  return { ...result, peak: stop(), ms: Date.now() - started };
}

const KINDS = {
  'a link to /dev/zero': async (path) => symlink('/dev/zero', path),
  'a 2 GB sparse file': async (path) => {
    const file = await open(path, 'w', 0o600);
    await file.truncate(2 * 1024 ** 3);
    await file.close();
  },
  'a FIFO': async (path) => execFileSync('mkfifo', [path]),
};

// A saved session, then the planted file beside it, newer than it.
async function planted(t, kind) {
  const { server, sandbox } = await mockedSandbox(t);
  const saved = await sandbox.saveSession('the real question');
  const path = join(dirname(saved), 'planted.jsonl');
  await KINDS[kind](path);
  const later = new Date(Date.now() + 60_000);
  await lutimes(path, later, later); // the link itself, never /dev/zero
  return { server, sandbox, saved, path };
}

function assertBounded(result, what) {
  assert.equal(result.timedOut, false, `${what}: velq hung`);
  assert.notEqual(result.signal, 'SIGKILL', `${what}: killed (peak ${result.peak} kB)`);
  assert.ok(result.peak < MAX_PEAK_KB, `${what}: peak resident size ${result.peak} kB`);
}

for (const kind of Object.keys(KINDS)) {
  test(`${kind} in the session folder: resume latest, the resume list and --resume <it>`, async (t) => {
    const { sandbox, saved, path } = await planted(t, kind);

    const latest = await watched(sandbox, ['--output-format', 'json', '--resume', 'latest']);
    assertBounded(latest, 'resume latest');
    assert.equal(latest.code, 0, latest.stderr);
    const restored = JSON.parse(latest.stdout);
    assert.equal(restored.path, saved, 'latest is the real session, not the planted file');
    assert.equal(restored.message_count, 1);

    const listed = await watched(sandbox, ['--output-format', 'json', '--resume']);
    assertBounded(listed, 'resume list');
    assert.equal(listed.code, 0, listed.stderr);
    const sessions = JSON.parse(listed.stdout).sessions;
    assert.equal(sessions[0].path, saved, 'the real session comes first');
    assert.equal(sessions[0].messages, 1);
    const bad = sessions.find((s) => s.path === path);
    assert.ok(bad, `the planted file is listed: ${listed.stdout}`);
    assert.equal(typeof bad.unreadable, 'string', `listed as unreadable: ${JSON.stringify(bad)}`);

    const text = await watched(sandbox, ['--resume']);
    assertBounded(text, 'resume list (text)');
    assert.equal(text.code, 0, text.stderr);
    assert.match(text.stdout, /\(latest\)/);
    const row = text.stdout.split('\n').find((l) => l.includes(path));
    assert.ok(row, `the text listing names ${path}:\n${text.stdout}`);
    assert.match(row, /unreadable/);
    assert.doesNotMatch(row, /\(latest\)/);

    const direct = await watched(sandbox, ['--output-format', 'json', '--resume', path]);
    assertBounded(direct, '--resume <planted>');
    assert.equal(direct.code, 1, direct.stdout);
    assert.ok(direct.stderr.includes(path), `the error names the file:\n${direct.stderr}`);
  });

  test(`${kind} in the session folder: the REPL starts and answers`, async (t) => {
    const { server, sandbox } = await planted(t, kind);
    server.queue(reply.text('answered beside the planted file'));
    const repl = await startTmux(t, sandbox, { args: ['--permission-mode', 'read-only'],
      env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });
    let pid;
    await repl.waitFor(() => {
      try { pid = repl.velqPid(); return true; } catch { return false; }
    }, 'velq to start');
    const stop = watchPeak(pid, false);
    try {
      await repl.waitForScreen(/Auto-save[\s\S]*❯/);
      repl.type('hello');
      await repl.waitForScreen(/answered beside the planted file/);
      repl.type('/exit');
      assert.equal(await repl.status(), 0, repl.stderr());
    } finally {
      const peak = stop();
      assert.ok(peak < MAX_PEAK_KB, `peak resident size ${peak} kB`);
    }
  });
}
