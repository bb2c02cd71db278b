// Skills from the workspace: listed by `velq skills`, invoked by `/skills
// <name>` and by a bare skill name typed at the REPL prompt.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';

async function setup(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  const dir = join(sandbox.cwd, '.claude', 'skills', 'deploy');
  await mkdir(dir, { recursive: true });
  await writeFile(join(dir, 'SKILL.md'), '---\nname: deploy\ndescription: Ship the app\n---\nDeploy it.\n');
  return { server, sandbox };
}

test('velq skills lists the workspace skill in text and JSON', async (t) => {
  const { sandbox } = await setup(t);
  const text = await sandbox.run(['skills']);
  assert.equal(text.code, 0, text.stderr);
  assert.match(text.stdout, /^Skills\n {2}1 available skills\n[\s\S]*deploy · Ship the app/);
  const json = await sandbox.run(['skills', '--output-format', 'json']);
  assert.equal(json.code, 0, json.stderr);
  const body = JSON.parse(json.stdout);
  assert.equal(body.kind, 'skills');
  assert.deepEqual(body.skills.map((s) => s.name), ['deploy']);
});

test('a bare skill name and /skills <name> each send the skill invocation as one turn', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('bare done'));
  server.queue(reply.text('slash done'));
  server.queue(reply.text('plain done'));
  await sandbox.saveSession();
  const result = await sandbox.run(['--resume', 'latest'], {
    stdin: 'deploy now\n/skills deploy later\n/skills nosuchskill\nhello there\n/history\n',
  });
  assert.equal(result.code, 0, result.stderr);
  const sent = server.requestsTo('/v1/messages').map((r) => JSON.stringify(r.body.messages.at(-1).content));
  assert.equal(sent.length, 3, result.stdout.slice(-1500) + result.stderr);
  assert.match(sent[0], /\$deploy now/);
  // /skills NAME ARGS sends the skill's own text with its arguments.
  assert.match(sent[1], /Deploy it\.\\n\\nArguments: later/);
  assert.match(sent[2], /hello there/);
  assert.doesNotMatch(sent[2], /\$/);
  // An unknown skill is the command's error; the loop goes on.
  assert.match(result.stderr, /\x1b\[31m[^\n]*nosuchskill/);
  // The prompt history holds what was typed, not the expanded invocation.
  assert.match(result.stdout, /deploy now/);
});
