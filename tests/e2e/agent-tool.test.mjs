// The Agent tool from the binary: a scripted parent turn calls Agent, the
// sub-agent's own requests reach the same mock (told apart by their system
// prompt), and the job leaves its task file and manifest in the agent store.
import { test } from 'node:test';
import assert from 'node:assert/strict';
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
