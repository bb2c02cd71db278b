// One real turn end to end against the scripted model: the one-shot prompt
// in text and JSON, a tool loop, resumed sessions and the missing-config error.
import { test } from 'node:test';
import { readdir, readFile } from 'node:fs/promises';
import { join } from 'node:path';
import assert from 'node:assert/strict';
import { sandboxFor, velloqConfig } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { startTmux } from './lib/tmux.mjs';

async function setup(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  return { server, sandbox };
}

test('velq prompt hello prints the reply in text', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('Hello from the mock'));
  const result = await sandbox.run(['prompt', 'hello']);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /Hello from the mock/);
  const [request] = server.requestsTo('/v1/messages');
  assert.equal(request.body.messages.at(-1).role, 'user');
  assert.match(JSON.stringify(request.body.messages.at(-1).content), /hello/);
});

test('velq prompt in JSON prints one object with the fixed keys', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('Hi there', { usage: { input_tokens: 12, output_tokens: 3 } }));
  const result = await sandbox.run(['--output-format', 'json', 'prompt', 'hello']);
  assert.equal(result.code, 0, result.stderr);
  const lines = result.stdout.split('\n');
  assert.equal(lines.length, 2, result.stdout);
  const body = JSON.parse(lines[0]);
  assert.deepEqual(Object.keys(body), ['auto_compaction', 'estimated_cost', 'iterations', 'message', 'model',
    'prompt_cache_events', 'tool_results', 'tool_uses', 'usage']);
  assert.equal(body.message, 'Hi there');
  assert.equal(body.model, 'claude-opus-4-6');
  assert.equal(body.iterations, 1);
  assert.equal(body.auto_compaction, null);
  assert.deepEqual(body.tool_uses, []);
  assert.deepEqual(Object.keys(body.usage), ['cache_creation_input_tokens', 'cache_read_input_tokens',
    'input_tokens', 'output_tokens']);
  assert.match(body.estimated_cost, /^\$\d+\.\d{4}$/);
});

test('compact JSON carries only compact, message, model and usage', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('short'));
  const result = await sandbox.run(['--output-format', 'json', '--compact', 'prompt', 'hello']);
  assert.equal(result.code, 0, result.stderr);
  const body = JSON.parse(result.stdout);
  assert.deepEqual(Object.keys(body), ['compact', 'message', 'model', 'usage']);
  assert.equal(body.compact, true);
  assert.equal(body.message, 'short');
});

test('a tool call runs and its result goes back with the next request', async (t) => {
  const { server, sandbox } = await setup(t);
  await sandbox.writeFile('notes.txt', 'the secret word is plum\n');
  server.queue(reply.toolUse('read_file', { path: 'notes.txt' }, { id: 'toolu_1' }), reply.text('It says plum.'));
  const result = await sandbox.run(['--output-format', 'json', 'prompt', 'read notes.txt']);
  assert.equal(result.code, 0, result.stderr);
  const body = JSON.parse(result.stdout);
  assert.equal(body.message, 'It says plum.');
  assert.equal(body.iterations, 2);
  assert.deepEqual(body.tool_uses.map((u) => [u.id, u.name]), [['toolu_1', 'read_file']]);
  assert.equal(body.tool_results.length, 1);
  assert.equal(body.tool_results[0].tool_use_id, 'toolu_1');
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2);
  const last = requests[1].body.messages.at(-1);
  const result_block = last.content.find((b) => b.type === 'tool_result');
  assert.ok(result_block, JSON.stringify(last));
  assert.equal(result_block.tool_use_id, 'toolu_1');
  assert.ok(JSON.stringify(result_block.content).includes('the secret word is plum'), JSON.stringify(result_block));
  // What the model was sent is what the run reported.
  assert.ok(JSON.stringify(result_block.content).includes(JSON.stringify(body.tool_results[0].output).slice(1, -1)));
});

test('a failing model reply is reported and the session file stays loadable', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.error(400, { type: 'invalid_request_error', message: 'bad request from mock' }));
  const failed = await sandbox.run(['prompt', 'hello']);
  assert.equal(failed.code, 1);
  assert.match(failed.stderr, /bad request from mock/);
  const resumed = await sandbox.run(['--resume', 'latest', '/stats']);
  assert.equal(resumed.code, 0, resumed.stderr);
});

test('missing velloq.json fails with kind missing_config', async (t) => {
  const sandbox = await sandboxFor(t);
  const result = await sandbox.run(['--output-format', 'json', 'prompt', 'hello']);
  assert.equal(result.code, 1);
  const body = JSON.parse(result.stdout || result.stderr);
  assert.equal(body.kind, 'missing_config');
  assert.equal(body.type, 'error');
});

test('--resume failures name their kind in the JSON report', async (t) => {
  const { server, sandbox } = await setup(t);
  // Nothing saved yet: "latest" finds no session, and a failed restore
  // wrapping that is a failed load; an unknown id is not found.
  const empty = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
  assert.equal(empty.code, 1);
  const emptyBody = JSON.parse(empty.stderr.trim());
  assert.equal(emptyBody.kind, 'session_load_failed');
  assert.match(emptyBody.error, /^failed to restore session: no managed sessions found/);

  server.queue(reply.text('saved'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  const missing = await sandbox.run(['--output-format', 'json', '--resume', 'no-such-session']);
  assert.equal(missing.code, 1);
  const missingBody = JSON.parse(missing.stderr.trim());
  assert.equal(missingBody.kind, 'session_not_found');
  assert.equal(missingBody.error, 'failed to restore session: session not found: no-such-session');
  assert.equal(missingBody.type, 'error');
});

test('--resume latest runs slash commands on the saved session', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('first answer', { usage: { input_tokens: 40, output_tokens: 7 } }));
  const first = await sandbox.run(['prompt', 'hello']);
  assert.equal(first.code, 0, first.stderr);

  const stats = await sandbox.run(['--output-format', 'json', '--resume', 'latest', '/stats']);
  assert.equal(stats.code, 0, stats.stderr);
  const body = JSON.parse(stats.stdout);
  assert.equal(body.kind, 'stats');
  assert.equal(body.input_tokens, 40);
  assert.equal(body.output_tokens, 7);
  assert.equal(body.total_tokens, 47);

  const restored = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
  assert.equal(restored.code, 0, restored.stderr);
  const record = JSON.parse(restored.stdout);
  assert.equal(record.kind, 'restored');
  assert.equal(record.message_count, 2);

  const cleared = await sandbox.run(['--resume', 'latest', '/clear', '--confirm', '/stats']);
  assert.equal(cleared.code, 0, cleared.stderr);
  assert.match(cleared.stdout, /^Session cleared\n/);
  assert.match(cleared.stdout, /Backup {11}\S+\.before-clear-\d+\.bak/);
  // Cleared, the file holds no message: no longer `latest`, still there by its path.
  const after = await sandbox.run(['--output-format', 'json', '--resume', record.path]);
  assert.equal(JSON.parse(after.stdout).message_count, 0);
});

test('resumed commands that cannot run stop with status 2', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('ok'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  const cases = [
    { args: ['/blame'], error: '/blame is not yet implemented in this build', kind: 'unsupported_command' },
    { args: ['//plan now'], error: '/plan is not yet implemented in this build', kind: 'unsupported_command' },
    { args: ['/model'], error: 'unsupported resumed slash command' },
  ];
  for (const c of cases) {
    const result = await sandbox.run(['--output-format', 'json', '--resume', 'latest', ...c.args]);
    assert.equal(result.code, 2, `${c.args}: ${result.stderr}`);
    const body = JSON.parse(result.stderr);
    assert.equal(body.error, c.error);
    assert.equal(body.kind, c.kind);
    assert.equal(body.command, c.args.join(' '));
  }
  const text = await sandbox.run(['--resume', 'latest', '/stats', '/blame']);
  assert.equal(text.code, 2);
  assert.match(text.stdout, /Cost|tokens/i);
  assert.equal(text.stderr, '/blame is not yet implemented in this build\n');
});

test('an unknown session reference fails to restore with status 1', async (t) => {
  const { sandbox } = await setup(t);
  const result = await sandbox.run(['--resume', 'no-such-session', '/stats']);
  assert.equal(result.code, 1);
  assert.match(result.stderr, /^failed to restore session: /);
});

// The line-editor REPL needs a terminal: it runs in a detached tmux session.
const startRepl = (t, sandbox, args = []) =>
  startTmux(t, sandbox, { args, env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'off' } });

test('the line-editor REPL runs a turn, reports a bad command in red and saves on /exit', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('repl answer'));
  const repl = await startRepl(t, sandbox);
  // Keys go once the prompt that reads them is drawn.
  await repl.waitForScreen(/Auto-save[\s\S]*❯/);
  repl.type('  hello there  ');
  // Keys typed while a turn runs are the abort monitor's: wait for the prompt.
  await repl.waitForScreen(/repl answer[\s\S]*turn 1[\s\S]*❯/);
  repl.type('/stauts');
  repl.type('/permissions read-only');
  await repl.waitForScreen(/Permissions updated[\s\S]*Active mode {6}read-only/);
  repl.type('  /exit  ');
  assert.equal(await repl.status(), 0);
  // An unknown command is reported (with suggestions) on standard error, not as a failure.
  assert.match(repl.stderr(), /Unknown slash command: \/stauts[\s\S]*\/status/);
  assert.doesNotMatch(repl.stderr(), /\x1b\[31m[^\x1b]*stauts/);
  const [request] = server.requestsTo('/v1/messages');
  assert.match(JSON.stringify(request.body.messages.at(-1).content), /"hello there"/);
  const restored = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
  assert.equal(JSON.parse(restored.stdout).message_count, 2);
});

test('the line-editor REPL finds an earlier prompt with Ctrl-R and lists completions on Tab', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('first answer'));
  server.queue(reply.text('second answer'));
  const repl = await startRepl(t, sandbox);
  // Keys go once the prompt that reads them is drawn.
  await repl.waitForScreen(/Auto-save[\s\S]*❯/);
  repl.type('hello there');
  await repl.waitForScreen(/first answer[\s\S]*❯/);
  repl.keys('C-r');
  repl.literal('hel');
  await repl.waitForScreen(/\(reverse-i-search\)`hel': hello there/);
  repl.keys('Enter');
  await repl.waitForScreen(/second answer[\s\S]*❯/);
  repl.literal('/h');
  repl.keys('Tab');
  // Two candidates: both listed under the input, the first one taken.
  await repl.waitForScreen(/\/help[^\n]*—[\s\S]*\/history[^\n]*—/);
  repl.keys('Enter');
  await repl.waitForScreen(/\nSession\n {2}\/help/);
  repl.type('/exit');
  assert.equal(await repl.status(), 0);
  const sent = server.requestsTo('/v1/messages').map((r) => JSON.stringify(r.body.messages.at(-1).content));
  assert.equal(sent.length, 2);
  assert.match(sent[1], /hello there/);
});

test('SIGINT cancels a running turn; the session is still saved', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('never finished', { stopAfterEvents: 3, stopMode: 'hang' }));
  const { child, done } = sandbox.spawn(['prompt', 'hello'], { timeoutMs: 20000, stdin: '' });
  await server.waitForRequests(1);
  await new Promise((r) => setTimeout(r, 300));
  child.kill('SIGINT');
  const result = await done;
  assert.equal(result.timedOut, false);
  assert.equal(result.signal, null, result.stderr);
  // Cancelled, and ended as an interrupted command does.
  assert.equal(result.code, 130, result.stderr);
  assert.match(result.stdout, /Cancelled/);
  const restored = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
  assert.ok(JSON.parse(restored.stdout).message_count >= 1);
});

test('--resume latest in text continues the saved conversation in the REPL', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('remembered answer'), reply.text('second answer'));
  assert.equal((await sandbox.run(['prompt', 'first question'])).code, 0);
  const socketRepl = await startRepl(t, sandbox, ['--resume', 'latest']);
  await socketRepl.waitForScreen(/first question[\s\S]*remembered answer[\s\S]*❯/);
  socketRepl.type('follow up');
  // Keys typed while a turn runs are the abort monitor's: wait for the prompt.
  await socketRepl.waitForScreen(/second answer[\s\S]*turn[\s\S]*❯/);
  socketRepl.type('/exit');
  assert.equal(await socketRepl.status(), 0);
  const second = server.requestsTo('/v1/messages')[1];
  assert.equal(second.body.messages.length, 3);
  const restored = await sandbox.run(['--output-format', 'json', '--resume', 'latest']);
  assert.equal(JSON.parse(restored.stdout).message_count, 4);
});

test('a stale capabilities cache asks the tolvane proxy for its models, silently', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  const config = velloqConfig({ baseUrl: server.baseUrl });
  config.auth_modes.proxy = { tolvane: { baseUrl: `${server.baseUrl}//`, apiKey: 'proxy-key' } };
  await sandbox.writeVelloqConfig({ raw: config });
  server.queue(reply.text('done'));
  const result = await sandbox.run(['prompt', 'hello']);
  assert.equal(result.code, 0, result.stderr);
  assert.doesNotMatch(result.stderr, /models/);
  const [models] = await server.waitForRequests(1, { predicate: (r) => r.method === 'GET' });
  assert.equal(models.path, '/models');
  assert.equal(models.headers.authorization, 'Bearer proxy-key');
  // The mock has no model list (404): the cache stays stale, so the next
  // session asks again.
  server.queue(reply.text('again'));
  assert.equal((await sandbox.run(['prompt', 'hello'])).code, 0);
  await server.waitForRequests(2, { predicate: (r) => r.method === 'GET' && r.path === '/models' });
});

test('--allowedTools limits the tools the model is offered', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('ok'));
  const result = await sandbox.run(['--allowedTools', 'read_file', '--allowedTools', 'glob_search', 'prompt', 'hi']);
  assert.equal(result.code, 0, result.stderr);
  const [request] = server.requestsTo('/v1/messages');
  assert.deepEqual(request.body.tools.map((tool) => tool.name).sort(), ['glob_search', 'read_file']);
  const bad = await sandbox.run(['--allowedTools', 'no_such_tool', 'prompt', 'hi']);
  assert.equal(bad.code, 1);
  assert.ok(bad.stderr.includes('no_such_tool'), bad.stderr);
});

// The prompt cache's state files are written in the background: what the
// last turn of a process recorded is on disk once it has exited, and the
// next process goes on from it.
test('the prompt cache state of each run is on disk when velq exits', async (t) => {
  const { server, sandbox } = await setup(t);
  server.queue(reply.text('one', { usage: { input_tokens: 10, output_tokens: 2, cache_read_input_tokens: 4000 } }));
  const first = await sandbox.run(['prompt', 'hello']);
  assert.equal(first.code, 0, first.stderr);
  const root = join(sandbox.home, '.claude', 'cache', 'prompt-cache');
  const [session] = await readdir(root);
  const stats = async () => JSON.parse(await readFile(join(root, session, 'stats.json'), 'utf8'));
  const state = async () => JSON.parse(await readFile(join(root, session, 'session-state.json'), 'utf8'));
  assert.equal((await stats()).tracked_requests, 1);
  assert.equal((await state()).cache_read_input_tokens, 4000);

  server.queue(reply.text('two', { usage: { input_tokens: 10, output_tokens: 2, cache_read_input_tokens: 6000 } }));
  const second = await sandbox.run(['--resume', 'latest'], { stdin: 'again\n/exit\n' });
  assert.equal(second.code, 0, second.stderr);
  assert.match(second.stdout, /two/);
  assert.deepEqual(await readdir(root), [session]);
  const after = await stats();
  assert.equal(after.tracked_requests, 2);
  assert.equal(after.total_cache_read_input_tokens, 10000);
  assert.equal((await state()).cache_read_input_tokens, 6000);
});
