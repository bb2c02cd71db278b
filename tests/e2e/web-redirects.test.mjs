// A fetched page that redirects WebFetch to the user's own machine under
// another name (the numeric forms of 127.0.0.1): the redirect is refused
// with a message that says why, the secret page is never requested, and a
// redirect on the page's own host is still followed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { runToolCall } from './lib/tool-call.mjs';

const NO_PROXY = { NO_PROXY: '127.0.0.1,localhost', no_proxy: '127.0.0.1,localhost' };

async function startSite(t) {
  const requests = [];
  const server = createServer((req, res) => {
    requests.push(`${req.headers.host} ${req.url}`);
    const to = /^\/to\/(.+)$/.exec(req.url);
    if (to) res.writeHead(302, { location: decodeURIComponent(to[1]) }).end();
    else if (req.url === '/secret') res.writeHead(200, { 'content-type': 'text/plain' }).end('TOPSECRET-INTRANET');
    else res.writeHead(200, { 'content-type': 'text/plain' }).end('an ordinary page');
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  t.after(() => { server.closeAllConnections?.(); server.close(); });
  return { port: server.address().port, requests };
}

test('read-only: WebFetch refuses a redirect to a loopback address under another name', async (t) => {
  const site = await startSite(t);
  const origin = `http://127.0.0.1:${site.port}`;
  for (const target of [`http://127.1:${site.port}/secret`, `http://2130706433:${site.port}/secret`,
    `http://0x7f.1:${site.port}/secret`]) {
    const { isError, text } = await runToolCall(t, {
      tool: 'WebFetch',
      input: { url: `${origin}/to/${encodeURIComponent(target)}`, prompt: 'summary' },
      args: ['--permission-mode', 'read-only'],
      env: NO_PROXY,
      timeoutMs: 40000,
    });
    assert.equal(isError, true, text);
    assert.match(text, /^refusing a redirect from 127\.0\.0\.1 to \S+: it leads to a loopback, link-local or private address/, text);
    assert.equal(text.includes('TOPSECRET'), false, text);
  }
  assert.deepEqual(site.requests.filter((r) => r.endsWith('/secret')), []);

  // On the page's own host a redirect is followed as before.
  const same = await runToolCall(t, {
    tool: 'WebFetch',
    input: { url: `${origin}/to/${encodeURIComponent('/plain')}`, prompt: 'summary' },
    args: ['--permission-mode', 'read-only'],
    env: NO_PROXY,
    timeoutMs: 40000,
  });
  assert.equal(same.isError, false, same.text);
  assert.match(same.text, /an ordinary page/);
});
