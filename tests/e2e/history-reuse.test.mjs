// Later turns go on from the text of the history an earlier request wrote;
// the bodies the model receives must still carry the whole history, turn
// after turn, after a resume and after a tool result: each request's
// messages are the previous request's, then what was added since.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';

// A request's messages without the cache marker, which only the last
// message carries and which moves on as the history grows.
function plain(messages) {
  return messages.map((m) => ({
    ...m,
    content: m.content.map(({ cache_control: _, ...block }) => block),
  }));
}

function textOf(message) {
  return message.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}

test('a resumed session sends its whole history each turn, written on from the turn before', async (t) => {
  const { server, sandbox } = await mockedSandbox(t);
  const notes = 'first line of the notes \u00e9 "quoted" \\ \t\n'.repeat(2000);
  await writeFile(join(sandbox.cwd, 'notes.txt'), notes);

  server.queue(reply.toolUse('read_file', { path: 'notes.txt' }), reply.text('one'));
  const first = await sandbox.run(['prompt', 'read the notes']);
  assert.equal(first.code, 0, first.stderr);

  server.queue(
    reply.text('two'),
    reply.toolUse('read_file', { path: 'notes.txt' }),
    reply.text('three'),
  );
  const resumed = await sandbox.run(['--resume', 'latest'], { stdin: 'second question\nthird question\n/exit\n' });
  assert.equal(resumed.code, 0, resumed.stderr);
  assert.match(resumed.stdout, /two/);
  assert.match(resumed.stdout, /three/);

  const requests = server.requestsTo('/v1/messages').map((r) => plain(r.body.messages));
  assert.equal(requests.length, 5);
  // The tool result went out whole.
  const result = requests[1].at(-1).content.find((b) => b.type === 'tool_result');
  assert.ok(JSON.stringify(result.content).includes('first line of the notes'), JSON.stringify(result).slice(0, 500));
  assert.ok(JSON.stringify(result.content).length > notes.length);

  // Each request: the one before, its reply, then the new prompt or tool result.
  for (let i = 1; i < requests.length; i++) {
    const before = requests[i - 1];
    const now = requests[i];
    assert.deepEqual(now.slice(0, before.length), before, `request ${i + 1} starts with request ${i}'s messages`);
    const added = now.slice(before.length);
    assert.equal(added[0].role, 'assistant', `request ${i + 1}: the reply to request ${i} follows`);
    assert.equal(added.at(-1).role, 'user');
  }
  // The resumed turns carry the first run's history, then their own prompts.
  assert.equal(textOf(requests[0][0]), 'read the notes');
  assert.equal(textOf(requests[2].at(-1)), 'second question');
  assert.equal(textOf(requests[3].at(-1)), 'third question');
  assert.equal(textOf(requests[3].at(-2)), 'two');
  assert.equal(requests[4].length, requests[3].length + 2);
});
