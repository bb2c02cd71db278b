// NotebookEdit, the AskUserQuestion console dialogue, and LSP through a
// scripted model (and AskUserQuestion under `velq mcp serve`, which has no
// console to ask on).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCall, toolResultText } from './lib/tool-call.mjs';

test('NotebookEdit inserts a cell and rewrites the notebook with sorted keys', async (t) => {
  const notebook = {
    nbformat: 4,
    metadata: { kernelspec: { language: 'python' } },
    cells: [
      { id: 'c1', cell_type: 'code', source: ['a = 1'], outputs: [], execution_count: null, metadata: {} },
      { id: 'c2', cell_type: 'markdown', source: ['# Title'], metadata: {} },
    ],
  };
  const { isError, text, sandbox } = await runToolCall(t, {
    tool: 'NotebookEdit',
    setup: (s) => s.writeFile('nb.ipynb', JSON.stringify(notebook, null, 1)),
    input: (s) => ({ notebook_path: join(s.cwd, 'nb.ipynb'), cell_id: 'c1', new_source: 'b = 2\n', edit_mode: 'insert' }),
  });
  assert.equal(isError, false, text);
  const out = JSON.parse(text);
  assert.equal(out.edit_mode, 'insert');
  assert.equal(out.cell_id, 'cell-3');
  const written = await readFile(join(sandbox.cwd, 'nb.ipynb'), 'utf8');
  assert.equal(written.endsWith('\n'), false);
  const parsed = JSON.parse(written);
  assert.deepEqual(parsed.cells.map((c) => c.id), ['c1', 'cell-3', 'c2']);
  assert.deepEqual(Object.keys(parsed), ['cells', 'metadata', 'nbformat']);
  assert.deepEqual(Object.keys(parsed.cells[1]), ['cell_type', 'execution_count', 'id', 'metadata', 'outputs', 'source']);
  assert.equal(out.updated_file, written);
});

// Piped input is the prompt's data in every mode, so a one-shot run's
// question finds the end of its input and nobody to answer it.
test('AskUserQuestion asks on the console of a one-shot run; piped input is the prompt, not its answer', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  server.queue(reply.toolUse('AskUserQuestion', { question: 'Pick', options: ['red', 'blue'] }, { id: 'toolu_q' }),
    reply.text('done'));
  const result = await sandbox.run(['--permission-mode', 'workspace-write', 'prompt', 'go'], { stdin: '2\n' });
  assert.equal(result.timedOut, false);
  assert.equal(result.code, 0, result.stderr);
  assert.match(result.stdout, /\[Question\] 1\. Pick\n {2}1\. red\n {2}2\. blue\nEnter choice \(1-2\): /);
  const requests = server.requestsTo('/v1/messages');
  assert.equal(requests.length, 2);
  assert.deepEqual(requests[0].body.messages[0].content.map((b) => b.text), ['go\n\n2']);
  const block = requests[1].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  // Nobody answered: the model is told so, never handed an empty answer.
  assert.equal(block.is_error, true, JSON.stringify(block));
  assert.match(toolResultText(block), /^no one is available to answer: Pick/);
});

test('AskUserQuestion under mcp serve fails without touching the protocol stream', async (t) => {
  const sandbox = await sandboxFor(t);
  const input = [
    '{"jsonrpc":"2.0","id":1,"method":"initialize","params":{}}',
    '{"jsonrpc":"2.0","method":"notifications/initialized"}',
    '{"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"AskUserQuestion","arguments":{"question":"Pick","options":["red","blue"]}}}',
    '2',
    '{"jsonrpc":"2.0","id":3,"method":"ping"}',
  ].join('\n') + '\n';
  const result = await sandbox.run(['mcp', 'serve'], { stdin: input });
  assert.equal(result.code, 0, result.stderr);
  const lines = result.stdout.split('\n').filter((l) => l !== '');
  const replies = lines.map((l) => JSON.parse(l));
  for (const r of replies) assert.equal(r.jsonrpc, '2.0');
  const call = replies.find((r) => r.id === 2);
  assert.equal(call.result.isError, true);
  assert.equal(call.result.content[0].text, 'no one is available to answer: Pick');
  assert.equal(result.stdout.includes('[Question]'), false);
  assert.deepEqual(replies.find((r) => r.id === 3).result, {});
});

test('LSP answers that no server is available for a path', async (t) => {
  const { isError, text } = await runToolCall(t, { tool: 'LSP', input: { action: 'hover', path: 'src/main.rs' } });
  assert.equal(isError, false, text);
  assert.deepEqual(JSON.parse(text),
    { action: 'hover', error: 'no LSP server available for path: src/main.rs', status: 'error' });
});

test('Skill returns a workspace skill and never reads a path-like name outside the roots', async (t) => {
  const skill = '---\nname: review\ndescription: Review code\n---\nDo X';
  const setup = async (s) => {
    await s.writeFile('.orvane/velloq/skills/review/SKILL.md', skill);
    await s.writeFile('.orvane/planted/SKILL.md', 'planted instructions');
  };
  const found = await runToolCall(t, { tool: 'Skill', setup, input: { skill: '/review' } });
  assert.equal(found.isError, false, found.text);
  const out = JSON.parse(found.text);
  assert.deepEqual(Object.keys(out), ['skill', 'path', 'args', 'description', 'prompt']);
  assert.equal(out.skill, '/review');
  assert.equal(out.description, 'Review code');
  assert.equal(out.args, null);
  assert.equal(out.prompt, skill);
  assert.ok(out.path.endsWith(join('.orvane', 'velloq', 'skills', 'review', 'SKILL.md')), out.path);

  const planted = await runToolCall(t, { tool: 'Skill', setup, input: { skill: '../../planted' } });
  assert.equal(planted.isError, true);
  assert.equal(planted.text, 'unknown skill: ../../planted');
});
