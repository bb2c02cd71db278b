// WebFetch's text of an HTML page as the model reads it: headings,
// paragraphs and list items on lines of their own, no script, style or
// hidden content, link targets after their text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { once } from 'node:events';
import { join } from 'node:path';
import { REPO_ROOT } from './lib/velq.mjs';
import { runToolCall } from './lib/tool-call.mjs';

const NO_PROXY = { NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };

test('WebFetch gives a page its lines, without its script', async (t) => {
  const page = await readFile(join(REPO_ROOT, 'tests', 'fixtures', 'web', 'article.html'), 'utf8');
  const server = createServer((_req, res) => res.writeHead(200, { 'content-type': 'text/html' }).end(page));
  server.listen(0, '127.0.0.1');
  await once(server, 'listening');
  t.after(() => server.close());
  const url = `http://127.0.0.1:${server.address().port}/notes`;

  const { isError, text } = await runToolCall(t, {
    tool: 'WebFetch', input: { url, prompt: 'summary' }, args: [], env: NO_PROXY, timeoutMs: 40000,
  });
  assert.equal(isError, false, text);
  assert.equal(JSON.parse(text).result, [
    `Fetched ${url}`,
    'Release notes',
    'Version 2',
    'Faster start-up.',
    'Fixes',
    'No more hangs',
    'See issue 7 (https://example.test/issues/7)',
    'Thanks to everyone.',
  ].join('\n'));
  assert.doesNotMatch(text, /TRACKER-SCRIPT|HIDDEN-BANNER|color: red/);
});

test('the WebFetch description says that no model reads the page', async (t) => {
  const { server } = await runToolCall(t, { tool: 'WebFetch', input: { url: 'http://127.0.0.1:9/', prompt: 'x' }, args: [] });
  const spec = server.requestsTo('/v1/messages')[0].body.tools.find((tool) => tool.name === 'WebFetch');
  assert.doesNotMatch(spec.description, /answer a prompt about it/);
  assert.match(spec.description, /No model reads the page/);
});
