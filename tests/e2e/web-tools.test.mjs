// WebFetch and WebSearch through a scripted model: the model calls the tool,
// the tool reaches a loopback fixture, and the tool result carried by the
// next model request shows what velq made of it.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { runToolCall } from './lib/tool-call.mjs';
import { startRawListener, startWebFixture } from '../fixtures/web/server.mjs';

const NO_PROXY = { NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };

const toolResult = (t, { env = {}, ...options }) =>
  runToolCall(t, { ...options, args: [], env: { ...NO_PROXY, ...env }, timeoutMs: 40000 });

test('WebFetch digests a page by the prompt and reports code, reason and final URL', async (t) => {
  const web = await startWebFixture(t);
  const cases = [
    { path: '/page', prompt: 'Give me the TITLE', code: 200, codeText: 'OK', url: '/page',
      result: 'Title: Tom & Jerry' },
    { path: '/page', prompt: 'summarize it', code: 200, codeText: 'OK', url: '/page', result: 'Tom & Jerry\none\ntwo' },
    { path: '/old', prompt: 'summary', code: 200, codeText: 'OK', url: '/page', result: 'Tom & Jerry\none\ntwo' },
    { path: '/missing', prompt: 'summary', code: 404, codeText: 'Not Found', url: '/missing', result: 'Nothing here' },
    { path: '/hop/9', prompt: 'title', code: 200, codeText: 'OK', url: '/page', result: 'Title: Tom & Jerry' },
  ];
  for (const c of cases) {
    const { isError, text } = await toolResult(t, {
      tool: 'WebFetch', input: { url: `${web.origin}${c.path}`, prompt: c.prompt },
    });
    assert.equal(isError, false, text);
    const out = JSON.parse(text);
    assert.deepEqual(Object.keys(out), ['bytes', 'code', 'codeText', 'result', 'durationMs', 'url']);
    assert.equal(out.code, c.code, c.path);
    assert.equal(out.codeText, c.codeText, c.path);
    assert.equal(out.url, `${web.origin}${c.url}`);
    assert.equal(out.result, `Fetched ${web.origin}${c.url}\n${c.result}`);
  }
  const ua = web.requests.find((r) => r.url === '/page').headers['user-agent'];
  assert.match(ua, /0\.1/);
});

test('WebFetch refuses an eleventh redirect, file URLs and redirects to them', async (t) => {
  const sandbox = await sandboxFor(t);
  const secret = await sandbox.writeFile('secret.txt', 'TOPSECRET-CONTENT');
  const web = await startWebFixture(t, { fileUrl: `file://${secret}` });
  const cases = [
    { url: `${web.origin}/hop/10`, error: 'too many redirects (more than 10)' },
    { url: `file://${secret}`, error: 'unsupported URL scheme: file' },
    { url: `${web.origin}/to-file`, error: 'redirect to unsupported URL scheme: file' },
  ];
  for (const c of cases) {
    const { isError, text } = await toolResult(t, { tool: 'WebFetch', input: { url: c.url, prompt: 'summary' } });
    assert.equal(isError, true, text);
    assert.equal(text, c.error);
    assert.equal(text.includes('TOPSECRET'), false);
  }
});

test('WebFetch upgrades plain http to https for hosts other than the loopback names', async (t) => {
  const raw = await startRawListener(t, '127.0.0.2');
  const { isError, text } = await toolResult(t, {
    tool: 'WebFetch', input: { url: `http://127.0.0.2:${raw.port}/`, prompt: 'summary' },
  });
  assert.equal(isError, true, text);
  assert.equal(raw.firstBytes.length, 1);
  assert.equal(raw.firstBytes[0][0], 0x16, 'a TLS handshake record');
});

test('WebSearch through DuckDuckGo: the query sent, domain filter, de-duplication and summary', async (t) => {
  const web = await startWebFixture(t);
  const { isError, text } = await toolResult(t, {
    tool: 'WebSearch',
    input: { query: 'say "hi"', allowed_domains: ['Example.COM/'] },
    env: { VELLOQ_WEB_SEARCH_PROVIDER: 'duckduckgo', VELLOQ_WEB_SEARCH_BASE_URL: `${web.origin}/html/` },
  });
  assert.equal(isError, false, text);
  assert.deepEqual(web.requests.map((r) => `${r.method} ${r.url}`), ['GET /html/?q=say+%22hi%22']);
  const out = JSON.parse(text);
  assert.deepEqual(Object.keys(out), ['query', 'results', 'durationSeconds']);
  assert.equal(out.query, 'say "hi"');
  assert.equal(out.results[0],
    'Search results for "say \\"hi\\"". Include a Sources section in the final answer.\n'
    + '- [Example & Docs](https://example.com/docs)\n- [Sub page](https://sub.example.com/a)');
  assert.deepEqual(out.results[1], {
    tool_use_id: 'web_search_1',
    content: [
      { title: 'Example & Docs', url: 'https://example.com/docs' },
      { title: 'Sub page', url: 'https://sub.example.com/a' },
    ],
  });
});

test('WebSearch through Tavily: key, exact body, errors, and no key sent where it must not go', async (t) => {
  const web = await startWebFixture(t);
  const tavily = { VELLOQ_WEB_SEARCH_PROVIDER: 'tavily', VELLOQ_TAVILY_API_URL: `${web.origin}/search` };

  const ok = await toolResult(t, {
    tool: 'WebSearch', input: { query: 'q' }, env: { ...tavily, VELLOQ_TAVILY_API_KEY: 'tvly-test' },
  });
  assert.equal(ok.isError, false, ok.text);
  assert.equal(web.requests.length, 1);
  assert.equal(web.requests[0].headers.authorization, 'Bearer tvly-test');
  assert.equal(web.requests[0].body, '{"max_results":8,"query":"q","search_depth":"basic"}');
  const out = JSON.parse(ok.text);
  assert.equal(out.results[0], 'Search results for "q". Include a Sources section in the final answer.\n'
    + '- [T1](https://t1.example/): first\n- [T2](https://t2.example/): ');
  assert.deepEqual(out.results[1].content[1], { title: 'T2', url: 'https://t2.example/', snippet: '' });

  const bad = await toolResult(t, {
    tool: 'WebSearch', input: { query: 'q' }, env: { ...tavily, VELLOQ_TAVILY_API_KEY: 'wrong' },
  });
  assert.equal(bad.isError, true);
  assert.equal(bad.text, 'Tavily API returned 401 Unauthorized: bad key');
  assert.equal(web.requests.length, 2);

  const none = await toolResult(t, { tool: 'WebSearch', input: { query: 'q' }, env: tavily });
  assert.equal(none.isError, true);
  assert.equal(none.text, 'Tavily search requires apiKey in web_search or proxy.tolvane (set VELLOQ_TAVILY_API_KEY, '
    + 'or VELLOQ_WEB_SEARCH_PROVIDER=duckduckgo to search DuckDuckGo instead)');
  assert.equal(web.requests.length, 2, 'nothing sent without a key');

  const raw = await startRawListener(t, '127.0.0.2');
  const plain = await toolResult(t, {
    tool: 'WebSearch', input: { query: 'q' },
    env: { ...tavily, VELLOQ_TAVILY_API_KEY: 'tvly-test', VELLOQ_TAVILY_API_URL: `http://127.0.0.2:${raw.port}/search` },
  });
  assert.equal(plain.isError, true);
  assert.equal(plain.text,
    'Tavily request failed: refusing to send the API key over plain http to 127.0.0.2');
  assert.equal(raw.firstBytes.length, 0, 'nothing sent over plain http');
});
