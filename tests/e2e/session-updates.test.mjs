// The running session changed in place, from the binary in tmux: /model and
// /permissions keep the MCP servers running (same pids) and the REPL keeps
// working; a /model that fails leaves them running; /mcp disable A leaves
// server B alone. And the terminal after each command that stops or keeps a
// server: a prompt still reaches the model, nothing is echoed twice, Ctrl-U
// still clears the line, and `stty -a` after velq equals before.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { alive, sandboxFor, waitGone } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { pidRecordingServer, recordedPids } from './lib/mcp-peers.mjs';
import { startTmux } from './lib/tmux.mjs';

const FOOTER = /\/help · \/exit to quit/;
const OTHER_MODEL = 'claude-sonnet-4-6';

// A trusted workspace whose project settings start server-everything once
// per name (each start's pid recorded), and a model server that answers
// each prompt with its text.
async function workspaceWithServers(t, names) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl, models: ['claude-opus-4-6', OTHER_MODEL] });
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ trustedRoots: [sandbox.cwd] }));
  const servers = {};
  const pidFiles = {};
  for (const name of names) {
    pidFiles[name] = join(sandbox.root, `pids-${name}`);
    servers[name] = await pidRecordingServer(sandbox, pidFiles[name]);
  }
  await sandbox.writeFile('.orvane/velloq/settings.json', JSON.stringify({ mcpServers: servers }));
  const pids = async (name) => {
    try { return await recordedPids(pidFiles[name]); } catch { return []; }
  };
  return { server, sandbox, pids };
}

const offered = (request) => request.body.tools.map((tool) => tool.name);
const lastUserText = (request) => {
  const content = request.body.messages.at(-1).content;
  return typeof content === 'string' ? content : content.filter((b) => b.type === 'text').map((b) => b.text).join('');
};

// Types `text` and sends it as a prompt the model answers with `answer`:
// the request that reaches the model server.
async function prompt(repl, server, text, answer) {
  const before = server.requestsTo('/v1/messages').length;
  server.queue(reply.text(answer));
  repl.type(text);
  await server.waitForRequests(before + 1, { timeoutMs: 30_000 });
  await repl.waitForScreen(new RegExp(answer));
  return server.requestsTo('/v1/messages').at(-1);
}

test('/model and /permissions keep the MCP servers; a failed /model too; /mcp disable A leaves B', async (t) => {
  const { server, sandbox, pids } = await workspaceWithServers(t, ['alpha', 'beta']);
  const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' } });
  await repl.waitForScreen(FOOTER);
  const first = await prompt(repl, server, 'first question', 'first answer');
  assert.ok(offered(first).includes('mcp__alpha__echo'), offered(first).join(' '));
  const [alpha] = await pids('alpha');
  const [beta] = await pids('beta');
  assert.ok(alive(alpha) && alive(beta), `both servers run: ${await pids('alpha')} ${await pids('beta')}`);

  // A model that is not configured fails the switch (as over ACP: no auth
  // mode for it); nothing stops.
  repl.type('/model no-such-model');
  await repl.waitForScreen(/failed to resolve auth mode: model 'no-such-model' not found in config/);
  const after_failure = await prompt(repl, server, 'second question', 'second answer');
  assert.equal(after_failure.body.model, 'claude-opus-4-6');
  assert.ok(offered(after_failure).includes('mcp__beta__echo'), offered(after_failure).join(' '));
  assert.ok(alive(alpha) && alive(beta), 'a failed /model stopped a server');
  assert.deepEqual(await pids('alpha'), [alpha], 'alpha was restarted');

  repl.type(`/model ${OTHER_MODEL}`);
  await repl.waitForScreen(/Model updated\n\s*Previous\s+claude-opus-4-6\n\s*Current\s+claude-sonnet-4-6/);
  repl.type('/permissions workspace-write');
  await repl.waitForScreen(/Permissions updated/);
  const switched = await prompt(repl, server, 'third question', 'third answer');
  assert.equal(switched.body.model, OTHER_MODEL);
  assert.ok(offered(switched).includes('mcp__alpha__echo'), offered(switched).join(' '));
  // The history went along with the switches.
  assert.equal(switched.body.messages.length, 5, JSON.stringify(switched.body.messages));
  assert.deepEqual(await pids('alpha'), [alpha], 'alpha was restarted');
  assert.deepEqual(await pids('beta'), [beta], 'beta was restarted');

  repl.type('/mcp disable alpha');
  await repl.waitForScreen(/MCP server disabled\n\s*Server\s+alpha/);
  assert.ok(await waitGone(alpha, 10_000), 'alpha still runs after /mcp disable');
  const disabled = await prompt(repl, server, 'fourth question', 'fourth answer');
  assert.ok(!offered(disabled).some((n) => n.startsWith('mcp__alpha__')), offered(disabled).join(' '));
  assert.ok(offered(disabled).includes('mcp__beta__echo'), offered(disabled).join(' '));
  assert.ok(alive(beta), '/mcp disable alpha stopped beta');
  assert.deepEqual(await pids('beta'), [beta], 'beta was restarted');

  repl.type('/exit');
  assert.equal(await repl.status(), 0, repl.stderr());
  assert.ok(await waitGone(beta, 10_000), 'beta outlived velq');
});

// Each command, then the terminal: a line typed with a mistake cleared by
// Ctrl-U reaches the model as typed after it, once on the screen.
for (const command of ['/mcp disable everything', '/mcp reconnect everything', '/permissions workspace-write',
  `/model ${OTHER_MODEL}`]) {
  test(`the terminal stays the interface's after ${command}`, async (t) => {
    const { server, sandbox, pids } = await workspaceWithServers(t, ['everything']);
    const repl = await startTmux(t, sandbox, { env: { VELLOQ_INTERRUPT_QUEUE_MODE: 'queue' }, stderrOnTerminal: true });
    await repl.waitForScreen(FOOTER);
    await repl.waitFor(async () => (await pids('everything')).length === 1, 'the server to start');
    repl.type(command);
    await repl.waitForScreen(/MCP server disabled|MCP server reconnected|Permissions updated|Model updated/);
    const [pid] = await pids('everything');
    if (command.startsWith('/mcp')) assert.ok(await waitGone(pid, 10_000), 'the old server still runs');

    repl.literal('garbage words');
    await repl.waitForScreen(/garbage words/);
    repl.keys('C-u');
    await repl.waitFor(() => !/garbage words/.test(repl.screen()), 'Ctrl-U to clear the line');
    const request = await prompt(repl, server, 'typed after the command', 'the model answered');
    assert.equal(lastUserText(request), 'typed after the command');
    const echoed = repl.screen(300).split('typed after the command').length - 1;
    assert.equal(echoed, 1, `the line shows ${echoed} times:\n${repl.screen(300)}`);

    repl.type('/exit');
    assert.equal(await repl.status(), 0, repl.stderr());
    const { before, after } = repl.stty();
    assert.equal(after, before);
  });
}
