// Slash commands over ACP: the SDK client sends prompts that start with "/"
// to `velq acp`; the answer is one message chunk, "end_turn" without usage,
// and no model request.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { mockedSandbox } from './lib/mock-model-server.mjs';
import { sdkConnect } from './lib/acp.mjs';

async function setup(t) {
  const { server, sandbox } = await mockedSandbox(t);
  const { child, done } = sandbox.spawn(['acp']);
  const { agent, connection, updates } = sdkConnect(child);
  t.after(() => connection.close());
  await agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessionId } = await agent.request(methods.agent.session.new, { cwd: sandbox.cwd, mcpServers: [] });
  // The one text a command sends, and the answer.
  const slash = async (text) => {
    updates.length = 0;
    const answer = await agent.request(methods.agent.session.prompt, { sessionId, prompt: [{ type: 'text', text }] });
    assert.deepEqual(answer, { stopReason: 'end_turn' }, text);
    assert.equal(updates.length, 1, text);
    assert.equal(updates[0].update.sessionUpdate, 'agent_message_chunk');
    return updates[0].update.content.text;
  };
  return { server, sandbox, slash, finish: () => { child.stdin.end(); return done; } };
}

test('slash commands answer with one chunk and never ask the model', async (t) => {
  const ctx = await setup(t);
  assert.equal(await ctx.slash('/cost'), 'Token usage: 0 input, 0 output, 0 cache-create, 0 cache-read');
  assert.equal(await ctx.slash('/compact'),
    '`/compact` is not supported in ACP mode. Available: /model, /status, /cost, /config, /diff, /doctor, /help');
  assert.equal(await ctx.slash('/'), 'Unknown slash command: `/`. Type `/help` for available commands.');
  assert.equal(await ctx.slash('/config set x y'), '/config set is only available in interactive REPL mode');
  assert.match(await ctx.slash('/help'), /\/status/);
  assert.equal(ctx.server.requestsTo('/v1/messages').length, 0);
  assert.equal((await ctx.finish()).code, 0);
});

test('/diff reports the session directory\'s staged and unstaged changes', async (t) => {
  const ctx = await setup(t);
  const git = (...args) => execFileSync('git', args, { cwd: ctx.sandbox.cwd, env: { ...ctx.sandbox.env(), GIT_AUTHOR_NAME: 'a', GIT_AUTHOR_EMAIL: 'a@b', GIT_COMMITTER_NAME: 'a', GIT_COMMITTER_EMAIL: 'a@b' } });
  git('init', '-q');
  writeFileSync(join(ctx.sandbox.cwd, 'a.txt'), 'one\n');
  writeFileSync(join(ctx.sandbox.cwd, 'b.txt'), 'one\n');
  git('add', '.');
  git('commit', '-qm', 'init');
  assert.equal(await ctx.slash('/diff'), 'No changes detected.');

  writeFileSync(join(ctx.sandbox.cwd, 'a.txt'), 'two\n');
  const unstaged = await ctx.slash('/diff');
  assert.match(unstaged, /^\*\*Unstaged:\*\*\n```diff\ndiff --git a\/a\.txt b\/a\.txt\n[\s\S]*\+two\n```$/);

  writeFileSync(join(ctx.sandbox.cwd, 'b.txt'), 'staged\n');
  git('add', 'b.txt');
  const both = await ctx.slash('/diff');
  assert.match(both, /^\*\*Staged:\*\*\n```diff\ndiff --git a\/b\.txt b\/b\.txt\n[\s\S]*\+staged\n```\n\n\*\*Unstaged:\*\*\n```diff\ndiff --git a\/a\.txt/);
  assert.equal((await ctx.finish()).code, 0);
});
