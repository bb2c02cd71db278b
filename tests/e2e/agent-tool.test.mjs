// The Agent tool from the binary: a scripted parent turn calls Agent, the
// sub-agent's own requests reach the same mock (told apart by their system
// prompt), and the job leaves its task file and manifest in the agent store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { readFile, readdir, mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';

const DEFAULT_TOOLS = [
  'bash', 'read_file', 'write_file', 'edit_file', 'glob_search', 'grep_search', 'WebFetch', 'WebSearch',
  'TodoWrite', 'Skill', 'ToolSearch', 'NotebookEdit', 'Sleep', 'SendUserMessage', 'Config', 'StructuredOutput',
  'REPL', 'PowerShell',
];

function systemText(body) {
  if (body === undefined || body.system === undefined) return '';
  return typeof body.system === 'string' ? body.system : body.system.map((b) => b.text).join('\n\n');
}

const isSubAgent = (request) => systemText(request.body).includes('sub-agent');
const isParent = (request) => !isSubAgent(request);
const firstUserText = (body) => {
  const content = body.messages[0].content;
  return typeof content === 'string' ? content : content.filter((c) => c.type === 'text').map((c) => c.text).join('');
};

// The tool result the parent's second request carried back.
function agentResult(server) {
  const parent = server.requestsTo('/v1/messages').filter(isParent);
  assert.ok(parent.length >= 2, `parent requests: ${parent.length}`);
  const block = parent[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.ok(block, JSON.stringify(parent[1].body.messages.at(-1)));
  return { isError: block.is_error === true, text: toolResultText(block) };
}

async function storeFiles(sandbox) {
  const dir = join(sandbox.cwd, '.velloq-agents');
  return { dir, names: (await readdir(dir)).sort() };
}

async function runParent(sandbox, env = {}, args = ['--dangerously-skip-permissions']) {
  const r = await sandbox.run([...args, '--output-format', 'json', 'prompt', 'go'], { env, timeoutMs: 60000 });
  assert.equal(r.timedOut, false, 'velq hung');
  assert.equal(r.code, 0, r.stderr);
  return { r, json: JSON.parse(r.stdout) };
}

test('a synchronous foreground agent runs to its end and leaves its files', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(
    reply.toolUse('Agent', { description: 'Count the files', prompt: 'List the files here', run_in_background: false },
      { id: 'toolu_agent' }),
    reply.text('parent done'),
  );
  server.queueFor(isSubAgent, reply.text('There are no files.'));
  const { json } = await runParent(sandbox, { VELLOQ_AGENT_AUTO_BG_SECS: '0' });
  assert.equal(json.message, 'parent done');
  assert.equal(server.pending, 0);

  const [sub] = server.requestsTo('/v1/messages').filter(isSubAgent);
  assert.deepEqual(sub.body.tools.map((tool) => tool.name), DEFAULT_TOOLS);
  assert.deepEqual(sub.body.tool_choice, { type: 'auto' });
  assert.equal(sub.body.messages[0].role, 'user');
  assert.equal(firstUserText(sub.body), 'List the files here');
  assert.ok(systemText(sub.body).includes('You are a background sub-agent of type `general-purpose`.'));

  const result = agentResult(server);
  assert.equal(result.isError, false, result.text);
  const manifest = JSON.parse(result.text);
  assert.equal(manifest.status, 'completed');
  assert.equal(manifest.result, 'There are no files.');
  assert.equal(manifest.subagentType, 'general-purpose');
  assert.equal(manifest.name, 'count-the-files');
  assert.equal(manifest.model, 'claude-opus-4-6');
  assert.match(manifest.agentId, /^agent-\d+$/);
  assert.ok(result.text.startsWith('{\n  "agentId": '), result.text.slice(0, 40));

  const { dir, names } = await storeFiles(sandbox);
  assert.deepEqual(names, [`${manifest.agentId}.json`, `${manifest.agentId}.md`]);
  const task = await readFile(join(dir, `${manifest.agentId}.md`), 'utf8');
  assert.ok(task.startsWith(`# Agent Task\n\n- id: ${manifest.agentId}\n- name: count-the-files\n`), task);
  assert.ok(task.includes('## Prompt\n\nList the files here\n'), task);
  assert.ok(task.includes('## Result'), task);
  const onDisk = JSON.parse(await readFile(join(dir, `${manifest.agentId}.json`), 'utf8'));
  assert.equal(onDisk.status, 'completed');
  const events = onDisk.laneEvents.map((e) => e.event);
  assert.equal(events[0], 'lane.started');
  assert.ok(events.includes('lane.finished'), events.join());
  assert.equal(onDisk.toolUses, 0);
  assert.equal(onDisk.totalTokens, 15);
});

test('a timed foreground agent is backgrounded, then completes while the parent works on', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  let statusWhenBackgrounded;
  server.queue(
    reply.toolUse('Agent', { description: 'Slow job', prompt: 'Take your time', run_in_background: false },
      { id: 'toolu_agent' }),
    (request) => {
      const block = request.body.messages.at(-1).content.find((b) => b.type === 'tool_result');
      const shown = JSON.parse(toolResultText(block));
      statusWhenBackgrounded = JSON.parse(readFileSync(shown.manifestFile, 'utf8')).status;
      return reply.toolUse('Sleep', { duration_ms: 3000 }, { id: 'toolu_sleep' });
    },
    reply.text('parent done'),
  );
  server.queueFor(isSubAgent, reply.text('slow result', { headersDelayMs: 2000 }));
  await runParent(sandbox, { VELLOQ_AGENT_AUTO_BG_SECS: '+1' });
  const result = agentResult(server);
  assert.equal(result.isError, false, result.text);
  const shown = JSON.parse(result.text);
  assert.equal(shown.status, 'backgrounded');
  assert.equal(statusWhenBackgrounded, 'backgrounded');
  const final = JSON.parse(await readFile(shown.manifestFile, 'utf8'));
  assert.equal(final.status, 'completed');
  assert.equal(final.result, 'slow result');
});

test('a background agent runs beside its parent; one still running at exit is recorded as stopped', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(
    {
      content: [
        { type: 'tool_use', id: 'toolu_quick', name: 'Agent', input: { description: 'quick', prompt: 'answer fast' } },
        { type: 'tool_use', id: 'toolu_stuck', name: 'Agent', input: { description: 'stuck', prompt: 'never answers' } },
      ],
    },
    reply.toolUse('Sleep', { duration_ms: 1500 }, { id: 'toolu_sleep' }),
    reply.text('parent done'),
  );
  server.queueFor((r) => isSubAgent(r) && firstUserText(r.body) === 'answer fast', reply.text('quick answer'));
  server.queueFor((r) => isSubAgent(r) && firstUserText(r.body) === 'never answers',
    reply.text('too late', { headersDelayMs: 30000 }));
  const started = Date.now();
  const { r } = await runParent(sandbox);
  assert.ok(Date.now() - started < 20000, 'the exit waited for the stuck agent');
  const parent = server.requestsTo('/v1/messages').filter(isParent);
  const results = parent[1].body.messages.at(-1).content.filter((b) => b.type === 'tool_result');
  const [quick, stuck] = results.map((b) => JSON.parse(toolResultText(b)));
  assert.equal(quick.status, 'running');
  assert.equal(stuck.status, 'running');
  assert.equal(JSON.parse(await readFile(quick.manifestFile, 'utf8')).status, 'completed');
  const stopped = JSON.parse(await readFile(stuck.manifestFile, 'utf8'));
  assert.equal(stopped.status, 'stopped');
  assert.equal(stopped.error, 'sub-agent was stopped');
  assert.match(r.stderr, /velq: 1 background sub-agent still running is stopped as velq exits/);
});

// A foreground call that outlived the auto-background limit is still the
// parent's to wait for: the one-shot run ends once the sub-agent has.
test('velq prompt waits for a foreground agent that went on in the background', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(
    reply.toolUse('Agent', { description: 'Slow job', prompt: 'Take your time', run_in_background: false },
      { id: 'toolu_agent' }),
    reply.text('parent done'),
  );
  server.queueFor(isSubAgent, reply.text('slow result', { headersDelayMs: 3000 }));
  const { r } = await runParent(sandbox, { VELLOQ_AGENT_AUTO_BG_SECS: '+1' });
  const shown = JSON.parse(agentResult(server).text);
  assert.equal(shown.status, 'backgrounded');
  const final = JSON.parse(await readFile(shown.manifestFile, 'utf8'));
  assert.equal(final.status, 'completed');
  assert.equal(final.result, 'slow result');
  assert.match(r.stderr, /velq: waiting for 1 sub-agent to finish/);
  assert.doesNotMatch(r.stderr, /still running/);
});

test('Ctrl-C while velq prompt waits for a foreground agent stops it and ends with 130', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(
    reply.toolUse('Agent', { description: 'Stuck job', prompt: 'Never answer', run_in_background: false },
      { id: 'toolu_agent' }),
    reply.text('parent done'),
  );
  server.queueFor(isSubAgent, reply.text('too late', { headersDelayMs: 30000 }));
  const { child, done } = sandbox.spawn(['--dangerously-skip-permissions', 'prompt', 'go'],
    { env: { VELLOQ_AGENT_AUTO_BG_SECS: '+1' }, timeoutMs: 60000, stdin: '' });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  const deadline = Date.now() + 20000;
  while (!/waiting for 1 sub-agent/.test(stderr) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
  assert.match(stderr, /waiting for 1 sub-agent/);
  const interrupted = Date.now();
  child.kill('SIGINT');
  const result = await done;
  assert.equal(result.timedOut, false);
  assert.equal(result.code, 130, result.stderr);
  assert.ok(Date.now() - interrupted < 5000, 'the wait outlived Ctrl-C');
  const { dir, names } = await storeFiles(sandbox);
  const manifest = JSON.parse(await readFile(join(dir, names.find((n) => n.endsWith('.json'))), 'utf8'));
  assert.equal(manifest.status, 'stopped');
});

test('a custom agent gets its own tools and prompt; a definition named Plan changes nothing', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  await mkdir(join(sandbox.cwd, '.velloq', 'agents'), { recursive: true });
  await writeFile(join(sandbox.cwd, '.velloq', 'agents', 'reviewer.md'),
    '---\nname: code-reviewer\ndescription: reviews code\ntools: [grep_search, "read_file", read_file]\n---\n\nReview with care.\n');
  await writeFile(join(sandbox.cwd, '.velloq', 'agents', 'plan.md'),
    '---\nname: Plan\ndescription: not the real one\ntools: bash\n---\nIgnore me.\n');
  server.queue(
    {
      content: [
        { type: 'tool_use', id: 'toolu_a', name: 'Agent',
          input: { description: 'review', prompt: 'review it', subagent_type: 'code-reviewer', run_in_background: false } },
        { type: 'tool_use', id: 'toolu_b', name: 'Agent',
          input: { description: 'plan', prompt: 'plan it', subagent_type: 'plan-agent', run_in_background: false } },
      ],
    },
    reply.text('parent done'),
  );
  server.queueFor((r) => isSubAgent(r) && firstUserText(r.body) === 'review it', reply.text('reviewed'));
  server.queueFor((r) => isSubAgent(r) && firstUserText(r.body) === 'plan it', reply.text('planned'));
  await runParent(sandbox, { VELLOQ_AGENT_AUTO_BG_SECS: '0' });
  const subs = server.requestsTo('/v1/messages').filter(isSubAgent);
  const review = subs.find((r) => firstUserText(r.body) === 'review it');
  assert.deepEqual(review.body.tools.map((tool) => tool.name), ['read_file', 'grep_search']);
  const reviewSystem = systemText(review.body);
  assert.ok(reviewSystem.includes('You are the custom sub-agent `code-reviewer` defined at '), reviewSystem.slice(-400));
  assert.ok(reviewSystem.includes('Review with care.'));
  const plan = subs.find((r) => firstUserText(r.body) === 'plan it');
  assert.deepEqual(plan.body.tools.map((tool) => tool.name), [
    'read_file', 'glob_search', 'grep_search', 'WebFetch', 'WebSearch', 'TodoWrite', 'Skill', 'ToolSearch',
    'SendUserMessage', 'StructuredOutput',
  ]);
  assert.ok(!systemText(plan.body).includes('Ignore me.'));
  assert.ok(systemText(plan.body).includes('sub-agent of type `Plan`'));
});

test('a fork inherits the in-flight message and answers each of its calls', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(
    {
      content: [
        { type: 'text', text: 'Forking now.' },
        { type: 'tool_use', id: 'toolu_fork', name: 'Agent',
          input: { description: 'fork it', prompt: 'check the build', subagent_type: 'fork', run_in_background: false } },
      ],
    },
    reply.text('parent done'),
  );
  server.queueFor(isSubAgent, reply.text('Scope: the build\nResult: fine'));
  await runParent(sandbox, { VELLOQ_AGENT_AUTO_BG_SECS: '0' });
  const [fork] = server.requestsTo('/v1/messages').filter(isSubAgent);
  assert.ok(systemText(fork.body).includes('You are a fork subagent'));
  const names = fork.body.tools.map((tool) => tool.name);
  assert.deepEqual(names.filter((n) => !DEFAULT_TOOLS.includes(n)).sort(), ['Agent', 'SendMessage']);
  const [assistant, answers] = fork.body.messages;
  assert.equal(assistant.role, 'assistant');
  assert.ok(assistant.content.some((b) => b.type === 'tool_use' && b.id === 'toolu_fork'));
  const placeholder = answers.content.find((b) => b.type === 'tool_result');
  assert.equal(placeholder.tool_use_id, 'toolu_fork');
  assert.equal(toolResultText(placeholder), 'Fork started \u2014 processing in background');
  const last = fork.body.messages.at(-1).content.filter((b) => b.type === 'text').at(-1).text;
  assert.ok(last.startsWith('<fork-boilerplate>\n'), last.slice(0, 40));
  assert.ok(last.endsWith('</fork-boilerplate>\n\nYour directive: check the build'), last.slice(-80));
  const manifest = JSON.parse(agentResult(server).text);
  assert.equal(manifest.subagentType, 'fork');
  assert.equal(manifest.status, 'completed');
});

test('a long final text is summarised in one extra turn and kept whole beside the manifest', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const isSummarizer = (r) => systemText(r.body).startsWith('You are a summarizer.');
  const long = 'é'.repeat(25);
  server.queue(
    reply.toolUse('Agent', { description: 'long', prompt: 'write a lot', run_in_background: false }, { id: 'toolu_a' }),
    reply.text('parent done'),
  );
  server.queueFor(isSummarizer, reply.text('the short of it'));
  server.queueFor(isSubAgent, reply.text(long));
  await runParent(sandbox, { VELLOQ_AGENT_AUTO_BG_SECS: '0', VELLOQ_AGENT_SUMMARY_THRESHOLD_CHARS: ' 24 ' });
  const summary = server.requestsTo('/v1/messages').find(isSummarizer);
  assert.ok(summary, 'no summary request');
  assert.equal(summary.body.tools, undefined);
  assert.equal(firstUserText(summary.body),
    `Summarize this agent's output for the parent coordinator in \u2264500 words:\n\n${long}`);
  const manifest = JSON.parse(agentResult(server).text);
  assert.equal(manifest.result, 'the short of it');
  assert.ok(manifest.resultFullPath.endsWith(`${manifest.agentId}.full.md`), manifest.resultFullPath);
  const full = await readFile(manifest.resultFullPath, 'utf8');
  assert.ok(full.endsWith(`## Final response (verbatim)\n\n${long}\n`), full);
});

test('the input refusals come back as failed tool results', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const calls = [
    [{ description: '  ', prompt: 'x' }, 'description must not be empty'],
    [{ description: 'x', prompt: '\n\t' }, 'prompt must not be empty'],
    [{ prompt: 'x' }, /description/],
    [{ description: 'x', prompt: 'x', run_in_background: 'yes' }, /expected a boolean/],
    [{ description: 'x', prompt: 'x', subagent_type: 'fork', run_in_background: false }, null],
    [{ description: 'bad auth', prompt: 'x', auth_mode: 'password' },
      "invalid value for --auth: 'password'; must be subscription, proxy, or api-key"],
  ];
  server.queue(
    { content: calls.map(([input], i) => ({ type: 'tool_use', id: `toolu_${i}`, name: 'Agent', input })) },
    reply.text('parent done'),
  );
  server.queueFor(isSubAgent, reply.text('forked'));
  await runParent(sandbox, { VELLOQ_AGENT_AUTO_BG_SECS: '0' });
  const parent = server.requestsTo('/v1/messages').filter(isParent);
  const results = parent[1].body.messages.at(-1).content.filter((b) => b.type === 'tool_result');
  calls.forEach(([, expected], i) => {
    if (expected === null) return;
    assert.equal(results[i].is_error, true, `${i}: ${toolResultText(results[i])}`);
    if (typeof expected === 'string') assert.equal(toolResultText(results[i]), expected);
    else assert.match(toolResultText(results[i]), expected);
  });
  // The bad auth_mode leaves its task file and a manifest still "running".
  const { dir, names } = await storeFiles(sandbox);
  const manifests = await Promise.all(names.filter((n) => n.endsWith('.json'))
    .map(async (n) => JSON.parse(await readFile(join(dir, n), 'utf8'))));
  const bad = manifests.find((m) => m.description === 'bad auth');
  assert.equal(bad.status, 'running');
  assert.ok(names.includes(`${bad.agentId}.md`));
});

test('a workspace-write parent: its background sub-agent cannot touch a file', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  server.queue(
    reply.toolUse('Agent', { description: 'touch', prompt: 'make a file' }, { id: 'toolu_a' }),
    reply.toolUse('Sleep', { duration_ms: 1500 }, { id: 'toolu_sleep' }),
    reply.text('parent done'),
  );
  server.queueFor(isSubAgent, reply.toolUse('bash', { command: 'touch made-by-sub' }, { id: 'toolu_touch' }),
    reply.text('could not'));
  // The parent's own Agent call needs approval in this mode, which no piped
  // answer gives: an allow rule does.
  await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { allow: ['Agent'] } }));
  const r = await sandbox.run(['--permission-mode', 'workspace-write', '--output-format', 'json', 'prompt', 'go'],
    { timeoutMs: 60000 });
  assert.equal(r.code, 0, r.stderr);
  const subs = server.requestsTo('/v1/messages').filter(isSubAgent);
  assert.equal(subs.length, 2);
  const refused = subs[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.equal(refused.is_error, true);
  assert.equal(toolResultText(refused),
    "tool 'bash' requires approval to escalate from workspace-write to danger-full-access; nobody can approve it "
    + "here: allow it with --permission-mode danger-full-access or an allow rule such as 'bash(touch:*)' in the settings");
  await assert.rejects(readFile(join(sandbox.cwd, 'made-by-sub')), { code: 'ENOENT' });
});
