// One bad file is one warning naming it, and everything else goes on: an
// AGENTS.md in the working directory that is a FIFO, a link to /dev/zero, a
// directory or over 4 MiB; a skill or command file that cannot be read; a
// bad agent definition. An MCP server that never answers tools/list costs
// one time-out, and one that exits during initialize is started once.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdir, open, readFile, symlink, writeFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';

const FIXTURES = resolve(dirname(fileURLToPath(import.meta.url)), '..', 'fixtures', 'mcp');
const READ_ONLY = ['--permission-mode', 'read-only'];
const count = (text, needle) => text.split(needle).length - 1;
const systemText = (request) => (typeof request.body.system === 'string' ? request.body.system
  : (request.body.system ?? []).map((b) => b.text).join('\n'));

const BAD_AGENTS = {
  'a FIFO': async (path) => execFileSync('mkfifo', [path]),
  'a link to /dev/zero': async (path) => symlink('/dev/zero', path),
  'a directory': async (path) => mkdir(path),
};

for (const [kind, make] of Object.entries(BAD_AGENTS)) {
  test(`AGENTS.md in the working directory as ${kind}: one warning naming it, and the turn runs`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    const path = join(sandbox.cwd, 'AGENTS.md');
    await make(path);
    server.queue(reply.text('answered anyway'));
    const result = await sandbox.run([...READ_ONLY, 'prompt', 'hello'], { timeoutMs: 20_000 });
    assert.equal(result.timedOut, false, 'velq hung');
    assert.equal(result.code, 0, result.stderr);
    assert.match(result.stdout, /answered anyway/);
    assert.equal(count(result.stderr, `warning: skipping instruction file ${path}`), 1, result.stderr);
  });
}

test('an AGENTS.md over 4 MiB is read up to the limit with a warning', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const path = join(sandbox.cwd, 'AGENTS.md');
  const file = await open(path, 'w');
  await file.write('Always answer in French.\n');
  await file.truncate(5 * 1024 * 1024); // the rest is NUL bytes
  await file.close();
  server.queue(reply.text('oui'));
  const result = await sandbox.run([...READ_ONLY, 'prompt', 'hello'], { timeoutMs: 20_000 });
  assert.equal(result.code, 0, result.stderr);
  assert.equal(count(result.stderr, `warning: instruction file ${path} is larger than 4 MiB`), 1, result.stderr);
  assert.match(systemText(server.requestsTo('/v1/messages')[0]), /Always answer in French/);
});

test('a skill command file that is a FIFO and a SKILL.md that is a FIFO are named; the other skills are listed', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  const skills = join(sandbox.cwd, '.orvane', 'velloq', 'skills');
  const commands = join(sandbox.cwd, '.orvane', 'velloq', 'commands');
  await mkdir(join(skills, 'good'), { recursive: true });
  await writeFile(join(skills, 'good', 'SKILL.md'), '---\nname: good\ndescription: a good skill\n---\nDo good.\n');
  await mkdir(join(skills, 'piped'), { recursive: true });
  execFileSync('mkfifo', [join(skills, 'piped', 'SKILL.md')]);
  await mkdir(commands, { recursive: true });
  execFileSync('mkfifo', [join(commands, 'stuck.md')]);
  const result = await sandbox.run(['skills'], { timeoutMs: 20_000 });
  assert.equal(result.timedOut, false);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /\bgood\b/);
  assert.equal(count(result.stderr, join(skills, 'piped', 'SKILL.md')), 1, result.stderr);
  assert.ok(result.stderr.includes(join(commands, 'stuck.md')), result.stderr);
});

test('an MCP server that never answers tools/list is started once and costs one time-out', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const pids = join(sandbox.root, 'starts');
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({
    mcpServers: { quiet: { command: process.execPath, args: [join(FIXTURES, 'no_tools_server.mjs'), pids] } },
  }));
  server.queue(reply.text('answered without its tools'));
  const started = Date.now();
  const result = await sandbox.run([...READ_ONLY, 'prompt', 'hi'], { timeoutMs: 120_000 });
  const ms = Date.now() - started;
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /answered without its tools/);
  const starts = (await readFile(pids, 'utf8')).split('\n').filter(Boolean);
  assert.equal(starts.length, 1, `started ${starts.length} times:\n${result.stderr}`);
  assert.ok(ms < 50_000, `took ${ms} ms: one 30 s time-out, not two`);
});

test('an MCP server that exits during initialize is started once and reported', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const pids = join(sandbox.root, 'starts');
  // Records its start, then exits without a word.
  const script = `require('fs').appendFileSync(${JSON.stringify(pids)}, process.pid + '\\n'); process.exit(0)`;
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({
    mcpServers: { dies: { command: process.execPath, args: ['-e', script] } },
  }));
  server.queue(reply.text('answered without it'));
  const result = await sandbox.run([...READ_ONLY, 'prompt', 'hi'], { timeoutMs: 60_000 });
  assert.equal(result.code, 0, result.stderr);
  const starts = (await readFile(pids, 'utf8')).split('\n').filter(Boolean);
  assert.equal(starts.length, 1, `started ${starts.length} times:\n${result.stderr}`);
  assert.match(result.stderr, /dies/);
});
