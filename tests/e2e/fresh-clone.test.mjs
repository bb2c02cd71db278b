// A fresh checkout: git compares whole seconds, so an index written in the
// second its files were is "racily clean" and every read-only look re-reads
// every file. The first run's probes start a refresh that writes the index
// once that second is over, even when the run itself ends inside it, so the
// next run's probes find it fresh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdirSync, statSync, utimesSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

function git(cwd, ...args) {
  return execFileSync('git', ['-c', 'user.name=t', '-c', 'user.email=t@e', '-c', 'commit.gpgsign=false', ...args],
    { cwd, encoding: 'utf8', env: { PATH: process.env.PATH, HOME: cwd, GIT_CONFIG_NOSYSTEM: '1' } });
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const second = (ms) => Math.floor(ms / 1000);

// The files the index of the work tree `dir` lists.
function files(dir) {
  return git(dir, 'ls-files', '-z').split('\0').filter(Boolean).map((f) => join(dir, f));
}

// git's own rule: fresh when the index was written in a later second than
// every file it lists was changed, and no refresh holds its lock.
function indexIsFresh(clone, listed) {
  const index = join(clone, '.git', 'index');
  if (existsSync(`${index}.lock`)) return false;
  const newest = Math.max(...listed.map((f) => statSync(f).mtimeMs));
  return second(statSync(index).mtimeMs) > second(newest);
}

test("a run in a fresh clone leaves the index fresh for the next, even one that ends in the checkout's second",
  async (t) => {
    const server = await startMockModelServer(t);
    const sandbox = await sandboxFor(t);
    await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
    const origin = join(sandbox.root, 'origin');
    mkdirSync(join(origin, 'src'), { recursive: true });
    git(origin, 'init', '-q', '-b', 'main');
    for (let i = 0; i < 50; i++) writeFileSync(join(origin, 'src', `f${i}.txt`), `file ${i}\n`);
    git(origin, 'add', '-A');
    git(origin, 'commit', '-q', '-m', 'files');
    const clone = join(sandbox.cwd, 'clone');
    git(sandbox.cwd, 'clone', '-q', origin, clone);
    // The checkout dated into the next second and recorded so: whatever the
    // machine's speed, the run below falls inside the files' own second,
    // where a refresh written at once would still leave them racily clean.
    const next = second(Date.now()) + 1;
    const listed = files(clone);
    for (const f of listed) utimesSync(f, next, next);
    git(clone, 'update-index', '-q', '--refresh');
    assert.equal(indexIsFresh(clone, listed), false, 'the fixture is not a stale checkout');

    server.queue(reply.text('answer'));
    const run = await sandbox.run(['prompt', 'hi'], { cwd: 'clone' });
    assert.equal(run.code, 0, run.stderr);
    assert.match(run.stdout, /answer/);
    // The refresh it left behind ends within moments of the second's end.
    for (let i = 0; i < 300 && !indexIsFresh(clone, listed); i++) await sleep(10);
    assert.ok(indexIsFresh(clone, listed), 'the index a fresh clone left is still racily clean after the run');
  });
