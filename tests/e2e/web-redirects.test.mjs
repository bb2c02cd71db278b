// A fetched page that redirects WebFetch to the user's own machine under
// another name (the numeric forms of 127.0.0.1): the redirect is refused
// with a message that says why, the secret page is never requested, and a
// redirect on the page's own host is still followed.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { createServer as createNetServer } from 'node:net';
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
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

// A name that resolves to a public address when velq looks and to
// 127.0.0.1 when it connects (DNS rebinding): the connection goes to the
// address that was looked at, never to the user's machine. A small
// library put in front of the C library answers the name and keeps any
// connection to the made-up public address from leaving the machine.
const SHIM = `
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>
static int calls;
static void note(const char* what) {
  const char* log = getenv("REBIND_LOG");
  if (!log) return;
  int fd = open(log, O_WRONLY | O_APPEND | O_CREAT, 0600);
  if (fd < 0) return;
  (void)!write(fd, what, strlen(what));
  (void)!write(fd, "\\n", 1);
  close(fd);
}
int getaddrinfo(const char* node, const char* service, const struct addrinfo* hints, struct addrinfo** res) {
  int (*real)(const char*, const char*, const struct addrinfo*, struct addrinfo**) = dlsym(RTLD_NEXT, "getaddrinfo");
  if (node && strcmp(node, "rebind.velq.test") == 0) {
    int n = __atomic_fetch_add(&calls, 1, __ATOMIC_SEQ_CST);
    note(n == 0 ? "resolved public" : "resolved loopback");
    struct addrinfo h;
    memset(&h, 0, sizeof h);
    if (hints) h = *hints;
    h.ai_flags = AI_NUMERICHOST;
    h.ai_family = AF_INET;
    return real(n == 0 ? "198.51.100.7" : "127.0.0.1", service, &h, res);
  }
  return real(node, service, hints, res);
}
int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  int (*real)(int, const struct sockaddr*, socklen_t) = dlsym(RTLD_NEXT, "connect");
  if (addr && addr->sa_family == AF_INET &&
      ((const struct sockaddr_in*)addr)->sin_addr.s_addr == inet_addr("198.51.100.7")) {
    note("connect public");
    errno = ECONNREFUSED;
    return -1;
  }
  return real(fd, addr, len);
}
`;

test('read-only: a redirect to a name that rebinds to loopback never reaches loopback', async (t) => {
  const dir = mkdtempSync(join(tmpdir(), 'velq-rebind-'));
  t.after(() => rmSync(dir, { recursive: true, force: true }));
  writeFileSync(join(dir, 'shim.c'), SHIM);
  execFileSync('cc', ['-shared', '-fPIC', '-O1', '-o', join(dir, 'shim.so'), join(dir, 'shim.c'), '-ldl']);
  // Anything that connects to the secret port is counted, TLS or not.
  let reached = 0;
  const secret = createNetServer((socket) => { reached += 1; socket.destroy(); });
  await new Promise((resolve) => secret.listen(0, '127.0.0.1', resolve));
  t.after(() => secret.close());
  const site = await startSite(t);
  const log = join(dir, 'log');
  const target = `http://rebind.velq.test:${secret.address().port}/secret`;
  const { isError, text } = await runToolCall(t, {
    tool: 'WebFetch',
    input: { url: `http://127.0.0.1:${site.port}/to/${encodeURIComponent(target)}`, prompt: 'summary' },
    args: ['--permission-mode', 'read-only'],
    env: {
      ...NO_PROXY,
      LD_PRELOAD: join(dir, 'shim.so'),
      REBIND_LOG: log,
      ASAN_OPTIONS: [process.env.ASAN_OPTIONS, 'verify_asan_link_order=0'].filter(Boolean).join(':'),
    },
    timeoutMs: 40000,
  });
  assert.equal(isError, true, text);
  assert.equal(reached, 0, 'the rebound name reached loopback');
  const seen = existsSync(log) ? readFileSync(log, 'utf8').trim().split('\n') : [];
  assert.deepEqual(seen, ['resolved public', 'connect public'], text);
});
