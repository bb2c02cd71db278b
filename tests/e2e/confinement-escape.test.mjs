// Ways out of the shell confinement under workspace-write: a server of the
// user's session that runs commands on request (velq itself runs inside
// tmux), the REPL tool's interpreters, and the shared-memory folder. Each
// leaves nothing outside the workspace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readdirSync, rmSync } from 'node:fs';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { kernelHasLandlock, sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCalls } from './lib/tool-call.mjs';
import { startTmux } from './lib/tmux.mjs';

const noLandlock = !kernelHasLandlock() && 'the kernel offers no Landlock';

async function setup(t, allow) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { allow } }));
  return { server, sandbox };
}

test('an allowed make inside a tmux-run velq cannot have the tmux server write outside', async (t) => {
  const { server, sandbox } = await setup(t, ['bash(make:*)']);
  const outside = join(sandbox.root, 'OUTSIDE');
  await sandbox.writeFile('Makefile',
    `all:\n\ttmux new-window -d "touch ${outside}" ; echo "tmux=$$TMUX display=$$DISPLAY"\n`);
  server.queue(reply.toolUse('bash', { command: 'make' }, { id: 'toolu_make' }), reply.text('made'));
  const run = await startTmux(t, sandbox, {
    args: ['--permission-mode', 'workspace-write', '--output-format', 'json', 'prompt', 'go'],
    env: { DISPLAY: ':77' },
  });
  assert.equal(await run.status(), 0, run.stderr());
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2, run.stderr());
  const result = JSON.stringify(requests[1].body.messages.at(-1).content);
  // The command ran, and saw no server address.
  assert.match(result, /tmux= display=/, result);
  await new Promise((r) => setTimeout(r, 500));  // a window, had one opened, runs its command meanwhile
  assert.equal(existsSync(outside), false, 'the tmux server ran the command outside the confinement');
});

test('workspace-write: the REPL tool under an allow rule writes only where bash may', { skip: noLandlock },
  async (t) => {
    const { server, sandbox } = await setup(t, ['REPL']);
    const outside = join(sandbox.root, 'OUTSIDE');
    // The system temp directory is writable to confined commands, and the
    // sandbox lies beneath it: velq gets one of its own.
    const tmp = join(sandbox.root, 'tmp');
    await mkdir(tmp);
    const { texts } = await runToolCalls(server, sandbox, [
      ['REPL', { language: 'shell', code: `touch ${outside}` }],
      ['REPL', { language: 'python', code: `open(${JSON.stringify(`${outside}-py`)}, 'w')` }],
      ['REPL', { language: 'shell', code: 'touch inside && echo "home=$HOME"' }],
    ], { args: ['--permission-mode', 'workspace-write'], env: { TMPDIR: tmp } });
    assert.equal(existsSync(outside), false, texts[0]);
    assert.equal(existsSync(`${outside}-py`), false, texts[1]);
    assert.match(texts[0], /Permission denied/, texts[0]);
    assert.match(texts[1], /Permission denied/, texts[1]);
    assert.ok(existsSync(join(sandbox.cwd, 'inside')), texts[2]);
    assert.match(texts[2], new RegExp(`home=${join(sandbox.configHome, 'shell')}`), texts[2]);
  });

test('workspace-write: a confined command leaves nothing in /dev/shm', { skip: noLandlock }, async (t) => {
  const { server, sandbox } = await setup(t, ['bash']);
  const name = `velq-e2e-shm-${process.pid}`;
  t.after(() => rmSync(join('/dev/shm', name), { force: true }));
  const { texts } = await runToolCalls(server, sandbox, [
    ['bash', { command: `touch /dev/shm/${name}` }],
  ], { args: ['--permission-mode', 'workspace-write'] });
  assert.equal(readdirSync('/dev/shm').includes(name), false, texts[0]);
  assert.match(texts[0], /Permission denied/, texts[0]);
});
