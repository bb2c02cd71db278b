// Exit statuses scripts can trust: 2 for a command line velq did not
// understand, 1 for an action that failed, 0 otherwise, in every
// subcommand; the program's options read after the subcommand's words; and
// `velq mcp add-json` refusing an entry every later run would choke on.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile, stat, writeFile, mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';

const USAGE = 2;
const FAILED = 1;

test('every subcommand ends with 2 for a wrong command line and 1 for a failed action', async (t) => {
  const sandbox = await sandboxFor(t);
  // An entry whose firing fails: no provider file in the sandbox.
  const added = await sandbox.run(['cron', 'add', '--every', '3600', '--prompt', 'hi']);
  assert.equal(added.code, 0, added.stderr);
  const id = added.stdout.match(/\bcron_[0-9a-z_]+/)?.[0];
  assert.ok(id, added.stdout);

  const cases = [
    [['mcp', 'lisst'], USAGE],
    [['mcp', 'disable', 'x'], USAGE],
    [['mcp', 'list', 'extra'], USAGE],
    [['mcp', 'add-json', 'n'], USAGE],
    [['mcp', 'remove'], USAGE],
    [['mcp', 'remove', 'ghost'], FAILED],
    [['mcp'], 0],
    [['mcp', 'help'], 0],
    [['mcp', 'show', 'x', '--help'], 0],
    [['plugins', 'frobnicate', 'x'], USAGE],
    [['plugins', 'install'], USAGE],
    [['plugins', 'enable'], USAGE],
    [['plugins', 'enable', 'ghost'], FAILED],
    [['plugins', 'list'], 0],
    [['agents', 'frob'], USAGE],
    [['agents'], 0],
    [['agents', '--help'], 0],
    [['config', 'bogus'], USAGE],
    [['config', 'env'], 0],
    [['cron', 'bogus'], USAGE],
    [['cron', 'run'], USAGE],
    [['cron', 'add', '--every', '60'], USAGE],
    [['cron', 'run', 'cron_nope'], FAILED],
    [['cron', 'run', id], FAILED],
    [['cron', 'list'], 0],
    [['--bogus'], USAGE],
    [['status', '--permission-mode', 'sideways'], USAGE],
    [['export', '--session', 'nope'], FAILED],
    [['/definitely-not-a-command'], USAGE],
  ];
  const wrong = [];
  for (const [args, code] of cases) {
    const result = await sandbox.run(args, { timeoutMs: 20_000 });
    assert.equal(result.timedOut, false, `velq ${args.join(' ')} hung`);
    if (result.code !== code) wrong.push(`velq ${args.join(' ')}: ${result.code}, expected ${code}\n${result.stderr}`);
  }
  assert.deepEqual(wrong, []);

  // The failed firing still says why, on its own line.
  const run = await sandbox.run(['cron', 'run', id], { timeoutMs: 20_000 });
  assert.match(run.stdout, new RegExp(`^run ${id}: error: `, 'm'));
  // A wrong command line under JSON output is still one JSON report.
  const json = await sandbox.run(['--output-format', 'json', 'cron', 'bogus']);
  assert.equal(json.code, USAGE);
  assert.equal(JSON.parse(json.stdout).type, 'error');
});

test('--output-format json after the subcommand words gives JSON', async (t) => {
  const sandbox = await sandboxFor(t);
  const cases = [
    [['mcp', 'list', '--output-format', 'json'], 'mcp'],
    [['mcp', 'show', 'x', '--output-format=json'], 'mcp'],
    [['cron', 'list', '--output-format', 'json'], null],
    [['skills', 'list', '--output-format', 'json'], 'skills'],
    [['agents', 'list', '--output-format', 'json'], 'agents'],
    [['plugins', 'list', '--output-format', 'json'], 'plugin'],
  ];
  for (const [args, kind] of cases) {
    const result = await sandbox.run(args);
    assert.equal(result.code, 0, `${args.join(' ')}: ${result.stderr}`);
    let body;
    assert.doesNotThrow(() => { body = JSON.parse(result.stdout); }, `${args.join(' ')}: ${result.stdout}`);
    if (kind) assert.equal(body.kind, kind, args.join(' '));
  }
  // After "--" the words are the subcommand's own.
  const kept = await sandbox.run(['mcp', 'show', '--', '--output-format']);
  assert.equal(kept.code, USAGE);
  assert.match(kept.stdout, /Unexpected {7}show -- --output-format/);
});

test('mcp add-json refuses an entry that is no server and writes nothing', async (t) => {
  const sandbox = await sandboxFor(t);
  const settings = join(sandbox.cwd, '.orvane', 'velloq', 'settings.json');
  for (const value of ['[1,2]', '{"args":["x"]}', '42', '{"type":"sse"}', '{"command":""}']) {
    const result = await sandbox.run(['mcp', 'add-json', 'bad', value]);
    assert.notEqual(result.code, 0, `${value}: ${result.stdout}`);
    assert.equal(result.stdout, '', value);
    assert.match(result.stderr, /MCP server `bad` needs a JSON object with "command" \(stdio\) or "url" \(remote\)/,
      value);
    await assert.rejects(stat(settings), { code: 'ENOENT' }, `${value}: a settings file was written`);
  }

  // An existing file stays as it was, and every later run still works.
  await mkdir(join(sandbox.cwd, '.orvane', 'velloq'), { recursive: true });
  const before = '{"mcpServers": {"ok": {"command": "srv"}}}';
  await writeFile(settings, before);
  const refused = await sandbox.run(['mcp', 'add-json', 'bad', '[1,2]']);
  assert.notEqual(refused.code, 0);
  assert.equal(await readFile(settings, 'utf8'), before);
  const list = await sandbox.run(['mcp', 'list']);
  assert.equal(list.code, 0, list.stderr);
  assert.match(list.stdout, /Configured servers 1\n/);

  const good = await sandbox.run(['mcp', 'add-json', 'remote', '{"url":"http://127.0.0.1:9/mcp"}']);
  assert.equal(good.code, 0, good.stderr);
  assert.match(good.stdout, /^MCP server Added\n/);
});

test('cron tick ends with 1 when a firing failed, the daemon goes on to 0 at SIGTERM, words after either fire nothing',
  async (t) => {
  const sandbox = await sandboxFor(t);
  // No provider file in the sandbox: every firing fails.
  const add = async () => {
    const added = await sandbox.run(['cron', 'add', '--at', '1', '--prompt', 'hi']);
    assert.equal(added.code, 0, added.stderr);
    return added.stdout.match(/\bcron_[0-9a-z_]+/)[0];
  };
  const runs = async (id) => {
    const { crons } = JSON.parse(await readFile(join(sandbox.configHome, 'crons.json'), 'utf8'));
    return crons.find((c) => c.cron_id === id).run_count;
  };
  const idle = await sandbox.run(['cron', 'tick']);
  assert.equal(idle.code, 0, idle.stderr);

  const due = await add();
  for (const args of [['cron', 'tick', 'now'], ['cron', 'daemon', '--every', '5']]) {
    const wrong = await sandbox.run(args, { timeoutMs: 20_000 });
    assert.equal(wrong.timedOut, false, `velq ${args.join(' ')} hung`);
    assert.equal(wrong.code, USAGE, `velq ${args.join(' ')}: ${wrong.stderr}`);
    assert.equal(await runs(due), 0, `velq ${args.join(' ')} fired`);
  }
  const failed = await sandbox.run(['cron', 'tick'], { timeoutMs: 20_000 });
  assert.equal(failed.code, FAILED, failed.stdout);
  assert.match(failed.stdout, new RegExp(`^\\[cron\\] fired ${due}: error: `, 'm'));
  const after = await sandbox.run(['cron', 'tick']);
  assert.equal(after.code, 0, after.stderr);

  const next = await add();
  const { child, done } = sandbox.spawn(['cron', 'daemon'], { timeoutMs: 30_000 });
  child.stdin.end();
  let out = '';
  await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no firing: ${out}`)), 20_000);
    child.stdout.on('data', (d) => {
      out += d;
      if (out.includes(`[cron] fired ${next}: error: `)) {
        clearTimeout(timer);
        resolve();
      }
    });
  });
  // A moment on: a daemon that ended at the failure would be gone by now.
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(child.exitCode, null, 'the daemon stopped after a failed firing');
  child.kill('SIGTERM');
  const result = await done;
  assert.equal(result.code, 0, result.stderr);
});
