// Drivers for `velq acp serve`: the server process with its stderr lines,
// a raw `ws` client, and the official SDK client over WebSocket.
//
//   const server = await startServe(t, sandbox);          // port 0
//   server.port; server.lines; await server.waitForLine(/client connected/);
//   const raw = await rawClient(server.wsUrl);             // raw.send(obj|string), await raw.next()
//   const { agent } = sdkClient(t, server.wsUrl);          // agent.request(...)

import { StringDecoder } from 'node:string_decoder';
import WebSocket from 'ws';
import { client } from '@agentclientprotocol/sdk';
import { createWebSocketStream } from '@agentclientprotocol/sdk/experimental/ws-client';

const LISTENING = /^\[acp-ws\] listening on (http:\/\/(\S+?):(\d+))\/?(\?token=([0-9a-f]+))?$/;

/**
 * Starts `velq [globalArgs] acp serve --port {port} [args]` and waits for its
 * listening line. Returns { child, done, port, token, base, wsUrl, lines,
 * waitForLine, stop }.
 */
export async function startServe(t, sandbox, { port = 0, args = [], globalArgs = [], timeoutMs = 60_000 } = {}) {
  const { child, done } = sandbox.spawn([...globalArgs, 'acp', 'serve', '--port', String(port), ...args], { timeoutMs });
  const lines = [];
  const waiters = new Set();
  let partial = '';
  const decoder = new StringDecoder('utf8');
  child.stderr.on('data', (chunk) => {
    partial += decoder.write(chunk);
    let nl;
    while ((nl = partial.indexOf('\n')) >= 0) {
      lines.push(partial.slice(0, nl));
      partial = partial.slice(nl + 1);
    }
    for (const w of [...waiters]) w();
  });
  let exited = false;
  child.on('exit', () => {
    exited = true;
    for (const w of [...waiters]) w();
  });

  /** The first line (from index `from` on) matching `pattern`. */
  const waitForLine = (pattern, { from = 0, timeoutMs: wait = 10_000 } = {}) => new Promise((resolve, reject) => {
    const check = () => {
      const line = lines.slice(from).find((l) => pattern.test(l));
      if (line !== undefined) {
        cleanup();
        resolve(line);
      } else if (exited) {
        cleanup();
        reject(new Error(`velq exited before a line matching ${pattern}:\n${lines.join('\n')}`));
      }
    };
    const timer = setTimeout(() => {
      cleanup();
      reject(new Error(`no line matching ${pattern} within ${wait} ms:\n${lines.join('\n')}`));
    }, wait);
    const cleanup = () => {
      clearTimeout(timer);
      waiters.delete(check);
    };
    waiters.add(check);
    check();
  });

  const listening = await waitForLine(LISTENING);
  const [, base, host, boundPort, , token] = LISTENING.exec(listening);
  // Clients always come in over loopback, whatever the server listens on.
  const query = token ? `?token=${token}` : '';
  const server = {
    child, done, lines, waitForLine, listening, base, host, token,
    port: Number(boundPort),
    pageUrl: `http://127.0.0.1:${boundPort}/${query}`,
    wsUrl: `ws://127.0.0.1:${boundPort}/ws${query}`,
    async stop() {
      if (!exited) {
        child.kill('SIGTERM');
        await done;
      }
    },
  };
  t.after(() => server.stop());
  return server;
}

/**
 * A raw `ws` client. Resolves once open; rejects with the HTTP status of a
 * refused upgrade ({ status }). Returns { ws, send, next, silentFor, closed }.
 */
export function rawClient(url, options = {}) {
  return new Promise((resolve, reject) => {
    const ws = new WebSocket(url, options);
    const messages = [];
    const waiters = new Set();
    let closeInfo = null;
    const wake = () => { for (const w of [...waiters]) w(); };
    ws.on('message', (data, isBinary) => {
      messages.push({ text: data.toString('utf8'), isBinary });
      wake();
    });
    ws.on('close', (code, reason) => {
      closeInfo = { code, reason: reason.toString() };
      wake();
    });
    ws.on('unexpected-response', (req, res) => {
      reject(Object.assign(new Error(`upgrade refused with ${res.statusCode}`), { status: res.statusCode }));
      res.resume();
      req.destroy();
    });
    ws.on('error', (err) => reject(err));
    const waitFor = (ready, ms) => new Promise((res, rej) => {
      const check = () => {
        const value = ready();
        if (value !== undefined) {
          clearTimeout(timer);
          waiters.delete(check);
          res(value);
        }
      };
      const timer = setTimeout(() => {
        waiters.delete(check);
        rej(new Error(`nothing within ${ms} ms`));
      }, ms);
      waiters.add(check);
      check();
    });
    const api = {
      ws,
      send(message, opts) { ws.send(typeof message === 'string' || Buffer.isBuffer(message) ? message : JSON.stringify(message), opts); },
      /** The next message, parsed. */
      async next(ms = 5000) {
        const m = await waitFor(() => messages.shift(), ms);
        return JSON.parse(m.text);
      },
      async silentFor(ms) {
        try {
          const m = await waitFor(() => messages[0], ms);
          return m === undefined;
        } catch {
          return true;
        }
      },
      /** { code, reason } once the socket has closed. */
      closed(ms = 10_000) { return waitFor(() => closeInfo ?? undefined, ms); },
    };
    ws.on('open', () => resolve(api));
  });
}

/**
 * The official SDK client over WebSocket. Returns { agent, connection,
 * updates }; the connection is closed when `t` ends.
 */
export function sdkClient(t, url, { handlers = {} } = {}) {
  const updates = [];
  const app = client({ name: 'velq-e2e' });
  app.onNotification('session/update', ({ params }) => { updates.push(params); });
  for (const [method, handler] of Object.entries(handlers)) app.onRequest(method, ({ params }) => handler(params));
  const connection = app.connect(createWebSocketStream(url, { WebSocket }));
  t.after(() => connection.close());
  return { agent: connection.agent, connection, updates };
}
