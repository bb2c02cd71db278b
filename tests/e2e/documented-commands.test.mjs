// The commands the README and the help texts show do what they say, run as
// a new user types them against the mock model.

import assert from 'node:assert/strict';
import { mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { test } from 'node:test';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';

// The text of a request's system prompt and of its last user message.
function systemText(body) {
  return typeof body.system === 'string' ? body.system : body.system.map((b) => b.text).join('\n\n');
}
function lastUserText(body) {
  const content = body.messages.at(-1).content;
  return typeof content === 'string' ? content : content.map((b) => b.text ?? '').join('\n');
}

for (const form of [['--resume', 'latest', 'prompt', 'more please'], ['prompt', '--resume', 'latest', 'more please']]) {
  test(`velq ${form.join(' ')} continues that session with the text`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    server.queue(reply.text('first answer'));
    assert.equal((await sandbox.run(['--permission-mode', 'read-only', 'prompt', 'first question'])).code, 0);

    server.queue(reply.text('second answer'));
    const run = await sandbox.run(['--permission-mode', 'read-only', ...form]);
    assert.equal(run.code, 0, run.stderr);
    assert.match(run.stdout, /second answer/);
    const second = server.requestsTo('/v1/messages')[1];
    assert.ok(second, 'no second request');
    assert.equal(second.body.messages.length, 3);
    assert.match(JSON.stringify(second.body.messages[0]), /first question/);
    assert.equal(lastUserText(second.body), 'more please');
  });
}

test('velq agents lists the Markdown agents the Agent tool accepts', async (t) => {
  const { sandbox } = await mockedSandbox(t);
  await sandbox.writeFile('.velloq/agents/reviewer.md',
    '---\nname: reviewer\ndescription: Reviews a change for error paths\ntools: [read_file]\n---\nYou review code.\n');
  const run = await sandbox.run(['agents']);
  assert.equal(run.code, 0, run.stderr);
  assert.match(run.stdout, /reviewer · Reviews a change for error paths/);
  assert.doesNotMatch(run.stdout, /No agents found/);
});

test("velq skills NAME ARGS sends the skill's text with the arguments", async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  await sandbox.writeFile('.orvane/velloq/skills/review/SKILL.md',
    '---\nname: review\ndescription: Review a change\n---\nWalk the diff and list every unchecked error.\n');
  server.queue(reply.text('reviewed'));
  const run = await sandbox.run(['--permission-mode', 'read-only', 'skills', 'review', 'error paths']);
  assert.equal(run.code, 0, run.stderr);
  const [request] = server.requestsTo('/v1/messages');
  const sent = lastUserText(request.body);
  assert.match(sent, /Walk the diff and list every unchecked error\./);
  assert.match(sent, /error paths/);
  assert.doesNotMatch(sent, /^\$review/);
});

test('cron add in a project fires there when cron run is started elsewhere', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const project = join(sandbox.cwd, 'project');
  const elsewhere = join(sandbox.root, 'elsewhere');
  await mkdir(project);
  await mkdir(elsewhere);
  const added = await sandbox.run(['--output-format', 'json', 'cron', 'add', '--every', '3600', '--prompt', 'where am I'],
    { cwd: project });
  assert.equal(added.code, 0, added.stderr);
  const entry = JSON.parse(added.stdout).cron;
  assert.equal(entry.cwd, project);

  const listed = await sandbox.run(['cron', 'list'], { cwd: elsewhere });
  assert.equal(listed.code, 0, listed.stderr);
  assert.ok(listed.stdout.includes(`dir="${project}"`), listed.stdout);
  assert.match(listed.stdout, /tz=local {2}next run \d{4}-\d\d-\d\d \d\d:\d\d \S+/);

  server.queue(reply.text('fired'));
  const fired = await sandbox.run(['--permission-mode', 'read-only', 'cron', 'run', entry.cron_id], { cwd: elsewhere });
  assert.equal(fired.code, 0, fired.stderr);
  const [request] = server.requestsTo('/v1/messages');
  assert.ok(systemText(request.body).includes(project), 'the firing did not work in the project');
});

test("velq init's guidance file is read into the next session's prompt", async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const init = await sandbox.run(['init']);
  assert.equal(init.code, 0, init.stderr);
  server.queue(reply.text('hi'));
  const run = await sandbox.run(['--permission-mode', 'read-only', 'prompt', 'hello']);
  assert.equal(run.code, 0, run.stderr);
  const [request] = server.requestsTo('/v1/messages');
  assert.match(systemText(request.body), /This file provides guidance to Velloq/);
});

test('/export x.md writes x.md', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(reply.text('an answer'));
  assert.equal((await sandbox.run(['--permission-mode', 'read-only', 'prompt', 'a question'])).code, 0);
  const run = await sandbox.run(['--resume', 'latest'], { stdin: '/export x.md\n/exit\n' });
  assert.equal(run.code, 0, run.stderr);
  assert.match(await readFile(join(sandbox.cwd, 'x.md'), 'utf8'), /a question/);
  await assert.rejects(stat(join(sandbox.cwd, 'x.md.txt')), { code: 'ENOENT' });
});
