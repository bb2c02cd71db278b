// A write_file or edit_file call far above what the tool accepts is refused
// by its length while it streams in: velq never assembles it, its memory
// stays small, and the session file does not get the giant line.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir, readFile, stat } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';
import { sandboxFor } from './lib/velq.mjs';

const BIG = 50 * 1024 * 1024;

/** VmHWM of `pid` in KiB, read until the process is gone (the last read wins). */
function watchPeak(pid) {
  let peak = 0;
  const timer = setInterval(async () => {
    try {
      const status = await readFile(`/proc/${pid}/status`, 'utf8');
      const kb = Number(/^VmHWM:\s+(\d+) kB$/m.exec(status)?.[1] ?? 0);
      if (kb > peak) peak = kb;
    } catch { /* gone */ }
  }, 20);
  return () => { clearInterval(timer); return peak; };
}

async function sessionFiles(dir) {
  const out = [];
  const walk = async (d) => {
    for (const entry of await readdir(d, { withFileTypes: true }).catch(() => [])) {
      const p = join(d, entry.name);
      if (entry.isDirectory()) await walk(p);
      else if (entry.name.endsWith('.jsonl')) out.push(p);
    }
  };
  await walk(dir);
  return out;
}

for (const [tool, input] of [
  ['write_file', (big) => ({ path: 'big.txt', content: big })],
  ['edit_file', (big) => ({ path: 'small.txt', old_string: 'a', new_string: big })],
]) {
  test(`a ${BIG / 1024 / 1024} MB ${tool} input is refused by length as it streams`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    const args = ['--dangerously-skip-permissions', '--output-format', 'json', 'prompt', 'go'];
    const peakOf = async () => {
      const { child, done } = sandbox.spawn(args, { timeoutMs: 300_000 });
      child.stdin.end();
      const peak = watchPeak(child.pid);
      const result = await done;
      assert.equal(result.code, 0, result.stderr);
      return peak();
    };
    // The same call at a size the tool takes: what velq needs anyway.
    await sandbox.writeFile('small.txt', 'a\n');
    server.queue(reply.toolUse(tool, input('y'), { id: 'toolu_small' }), reply.text('done'));
    const baselineKb = await peakOf();
    await sandbox.writeFile('small.txt', 'a\n');
    const before = server.requestsTo('/v1/messages').length;

    server.queue(reply.toolUse(tool, input('x'.repeat(BIG)), { id: 'toolu_big', deltaSize: 64 * 1024 }),
      reply.text('done'));
    const peakKb = await peakOf();

    const requests = server.requestsTo('/v1/messages').slice(before);
    assert.equal(requests.length, 2);
    const block = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
    assert.equal(block.is_error, true);
    assert.match(toolResultText(block), /too large/);
    // What velq sends back as the model's own call is not the 50 MB either.
    assert.ok(JSON.stringify(requests[1].body).length < 1024 * 1024, 'the next request carries the giant input');

    if (tool === 'write_file') {
      assert.equal(await readFile(join(sandbox.cwd, 'big.txt'), 'utf8'), 'y', 'the small call wrote its file');
      assert.equal((await stat(join(sandbox.cwd, 'big.txt'))).size, 1, 'the big call wrote something');
    }
    assert.equal(await readFile(join(sandbox.cwd, 'small.txt'), 'utf8'), 'a\n');
    for (const file of await sessionFiles(join(sandbox.cwd, '.velq'))) {
      assert.ok((await stat(file)).size < 1024 * 1024, `${file} holds the giant input`);
    }
    // The input itself is 50 MB and was held many times over (770 MB in a
    // release build). Under the sanitizer tree freed blocks wait in ASan's
    // quarantine (256 MB by default) before reuse, so the bound leaves room
    // for that and still catches the input being assembled and copied.
    assert.ok(peakKb > 0 && baselineKb > 0, 'no memory reading');
    assert.ok(peakKb - baselineKb < 6 * BIG / 1024,
      `peak RSS ${Math.round(peakKb / 1024)} MiB against ${Math.round(baselineKb / 1024)} MiB for a small call`);
  });
}

// The OpenAI-compatible assemblers build each call's arguments from its
// fragments before the call goes on: there too a write_file past what the
// tool takes is refused by its length as it arrives, not assembled first.
// Without ASan's quarantine (freed blocks held back, 256 MB by default) the
// sanitizer build's memory follows what velq holds, so the bound can be
// tight: the assembled arguments alone would be the 50 MB, while the stream's
// own buffers beside a refused call come near a half of it.
test(`a ${BIG / 1024 / 1024} MB write_file through an OpenAI-compatible provider is refused as it streams`,
  async (t) => {
  const MODEL = 'openai/gpt-4o';
  const server = await startMockModelServer(t, { providers: ['openai'] });
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({
    baseUrl: `${server.baseUrl}/v1`, provider: 'openai', api: 'openai-completions', apiKey: 'sk-test', models: [MODEL],
  });
  const env = { ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'quarantine_size_mb=0'].filter(Boolean).join(':') };
  const peakOf = async () => {
    const { child, done } = sandbox.spawn(
      ['--model', MODEL, '--dangerously-skip-permissions', '--output-format', 'json', 'prompt', 'go'],
      { env, timeoutMs: 300_000 });
    child.stdin.end();
    const peak = watchPeak(child.pid);
    const result = await done;
    assert.equal(result.code, 0, result.stderr);
    return peak();
  };
  const deltaSize = 64 * 1024;
  server.queue(reply.toolUse('write_file', { path: 'big.txt', content: 'y'.repeat(deltaSize * 4) },
    { id: 'call_small', deltaSize }), reply.text('done'));
  const baselineKb = await peakOf();
  const big = { path: 'big.txt', content: 'x'.repeat(BIG) };
  server.queue(reply.toolUse('write_file', big, { id: 'call_big', deltaSize }), reply.text('done'));
  const peakKb = await peakOf();

  const requests = server.requestsTo('/v1/chat/completions');
  assert.equal(requests.length, 4);
  const tool = requests[3].body.messages.find((m) => m.role === 'tool');
  assert.equal(tool.tool_call_id, 'call_big');
  assert.match(tool.content, /write_file input is too large \(\d+ bytes, max \d+ bytes\)/);
  assert.ok(JSON.stringify(requests[3].body).length < 1024 * 1024, 'the next request carries the giant input');
  assert.equal((await stat(join(sandbox.cwd, 'big.txt'))).size, deltaSize * 4, 'the big call wrote something');
  assert.ok(peakKb > 0 && baselineKb > 0, 'no memory reading');
  assert.ok(peakKb - baselineKb < BIG * 3 / 4 / 1024,
    `peak RSS ${Math.round(peakKb / 1024)} MiB against ${Math.round(baselineKb / 1024)} MiB for a small call`);
});
