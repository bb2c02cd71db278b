// A scripted model server on loopback for the e2e tests.
//
// Tests queue provider-neutral replies (content blocks, usage, stop reason,
// an error status, stream shaping); each provider's route handlers render the
// next reply in that provider's wire format. Every request is recorded with
// its parsed JSON body. Provider formats live in lib/mock/<provider>.mjs and
// are plain route installers: adding one never touches this file beyond the
// PROVIDERS table.

import { createServer } from 'node:http';
import { anthropicRoutes } from './mock/anthropic.mjs';
import { codexRoutes } from './mock/codex.mjs';
import { geminiRoutes } from './mock/gemini.mjs';
import { openaiRoutes } from './mock/openai.mjs';
import { sandboxFor } from './velq.mjs';

// Routes are matched in table order; codex's "…/responses" comes after
// openai's "/v1/responses", so a Codex test starts the server with
// { providers: ['codex'] }.
const PROVIDERS = {
  anthropic: anthropicRoutes,
  openai: openaiRoutes,
  gemini: geminiRoutes,
  codex: codexRoutes,
};

const MAX_BODY_BYTES = 32 * 1024 * 1024;
// Upper bound for any deliberate stall (delays, 'hang'), so a forgotten
// scripted hang cannot keep a test alive.
const MAX_STALL_MS = 60_000;
const DEFAULT_WAIT_MS = 5_000;

/** Builders for the common replies; plain objects work the same. */
export const reply = {
  text: (text, extra = {}) => ({ content: [{ type: 'text', text }], ...extra }),
  thinking: (thinking, signature, extra = {}) => ({
    content: [{ type: 'thinking', thinking, signature }], ...extra,
  }),
  toolUse: (name, input, extra = {}) => {
    const { id, ...rest } = extra;
    return { content: [{ type: 'tool_use', ...(id ? { id } : {}), name, input }], ...rest };
  },
  error: (status, error = {}, extra = {}) => ({ status, error, ...extra }),
  raw: (raw) => ({ raw }),
};

export class MockModelServer {
  /**
   * Starts listening on an ephemeral port of a loopback address.
   * options.providers: names from PROVIDERS (default: all of them).
   * options.host: '127.0.0.1' (default) or '::1'; nothing else is accepted.
   */
  static async start({ providers = Object.keys(PROVIDERS), host = '127.0.0.1' } = {}) {
    if (!isLoopback(host)) throw new Error(`mock model server: refusing to listen on ${host}`);
    const server = new MockModelServer(host);
    for (const name of providers) {
      const install = PROVIDERS[name];
      if (!install) throw new Error(`mock model server: unknown provider ${name}`);
      for (const route of install()) server.route(route);
    }
    await server.#listen();
    return server;
  }

  #http;
  #sockets = new Set();
  #timers = new Set();
  #waiters = new Set();
  #routes = [];
  #replies = [];
  #routed = [];
  #seq = 0;
  #closed = false;

  constructor(host) {
    this.host = host;
    this.port = 0;
    /** Every request received, in arrival order (see README for the fields). */
    this.requests = [];
    /** Per-route settings that handlers read, e.g. countTokens. */
    this.settings = { countTokens: (request) => Math.max(1, Math.ceil(request.rawBody.length / 4)) };
    this.#http = createServer((req, res) => this.#handle(req, res));
    this.#http.on('connection', (socket) => {
      socket.setNoDelay(true);
      this.#sockets.add(socket);
      socket.on('close', () => this.#sockets.delete(socket));
    });
  }

  /** http://127.0.0.1:PORT (or http://[::1]:PORT): the base URL velq is given. */
  get baseUrl() {
    const host = this.host.includes(':') ? `[${this.host}]` : this.host;
    return `http://${host}:${this.port}`;
  }

  /** Replies queued and not yet served. */
  get pending() {
    return this.#replies.length + this.#routed.reduce((n, r) => n + r.replies.length, 0);
  }

  /**
   * Adds a route: { name, method, path (string or RegExp), handle(ctx) }.
   * Routes are matched in the order added.
   */
  route(route) {
    this.#routes.push(route);
    return this;
  }

  /**
   * Queues model replies, served first-in first-out by the model-turn routes
   * of every provider. A reply may be a function (request) => reply.
   */
  queue(...replies) {
    this.#replies.push(...replies);
    return this;
  }

  /**
   * Queues replies for the requests that satisfy `predicate(request)` only
   * (first in, first out among them), for conversations that run side by
   * side (a sub-agent and its parent). A request takes from the first
   * matching predicate with replies left, before the common queue.
   */
  queueFor(predicate, ...replies) {
    this.#routed.push({ predicate, replies: [...replies] });
    return this;
  }

  /** Requests whose path is `path` (and method, when given). */
  requestsTo(path, method = 'POST') {
    return this.requests.filter((r) => r.path === path && r.method === method);
  }

  /** Resolves once `count` requests satisfying `predicate` have arrived; rejects after timeoutMs. */
  waitForRequests(count, { predicate = () => true, timeoutMs = DEFAULT_WAIT_MS } = {}) {
    const matching = () => this.requests.filter(predicate);
    if (matching().length >= count) return Promise.resolve(matching());
    return new Promise((resolve, reject) => {
      const waiter = {
        check: () => {
          if (matching().length < count) return;
          this.#dropWaiter(waiter);
          resolve(matching());
        },
        fail: (why) => {
          this.#dropWaiter(waiter);
          reject(new Error(`mock model server: ${why} while waiting for ${count} request(s); got ${matching().length}`));
        },
      };
      waiter.timer = setTimeout(() => waiter.fail(`timed out after ${timeoutMs} ms`), timeoutMs);
      this.#waiters.add(waiter);
    });
  }

  /** Stops listening, drops open connections (ending any stall) and fails pending waits. */
  async close() {
    if (this.#closed) return;
    this.#closed = true;
    for (const waiter of [...this.#waiters]) waiter.fail('server closed');
    for (const timer of this.#timers) {
      clearTimeout(timer);
      timer.wake?.();
    }
    this.#timers.clear();
    const closed = new Promise((resolve) => this.#http.close(() => resolve()));
    for (const socket of this.#sockets) socket.destroy();
    await closed;
  }

  #dropWaiter(waiter) {
    clearTimeout(waiter.timer);
    this.#waiters.delete(waiter);
  }

  async #listen() {
    await new Promise((resolve, reject) => {
      this.#http.once('error', reject);
      this.#http.listen({ host: this.host, port: 0, exclusive: true }, () => {
        this.#http.off('error', reject);
        resolve();
      });
    });
    this.port = this.#http.address().port;
  }

  async #handle(req, res) {
    // Before the body is read and parsed: what follows is the mock's own time.
    const receivedAt = process.hrtime.bigint();
    const url = new URL(req.url, 'http://mock.invalid');
    let raw;
    try {
      raw = await readBody(req);
    } catch (err) {
      return sendJson(res, 413, { type: 'error', error: { type: 'request_too_large', message: err.message } });
    }
    const request = {
      seq: ++this.#seq,
      /** process.hrtime.bigint() when the request's head had arrived. */
      receivedAt,
      method: req.method,
      path: url.pathname,
      query: Object.fromEntries(url.searchParams),
      headers: { ...req.headers },
      /** Header names as sent, in order (lower-cased). */
      headerNames: req.rawHeaders.filter((_, i) => i % 2 === 0).map((name) => name.toLowerCase()),
      rawBody: raw.toString('utf8'),
      body: undefined,
      bodyError: undefined,
      route: null,
    };
    if (raw.length > 0) {
      try {
        request.body = JSON.parse(request.rawBody);
      } catch (err) {
        request.bodyError = err.message;
      }
    }
    const route = this.#routes.find((r) => r.method === req.method && pathMatches(r.path, url.pathname));
    request.route = route ? route.name : null;
    this.requests.push(request);
    for (const waiter of [...this.#waiters]) waiter.check();

    if (!route) {
      return sendJson(res, 404, {
        type: 'error',
        error: { type: 'not_found_error', message: `mock model server: no route for ${req.method} ${url.pathname}` },
      });
    }
    try {
      await route.handle(this.#context(request, res));
    } catch (err) {
      if (!res.headersSent) {
        sendJson(res, 500, { type: 'error', error: { type: 'mock_error', message: String(err?.stack ?? err) } });
      } else {
        res.destroy();
      }
    }
  }

  // What a route handler gets: the request, the response, the reply queue and
  // timing helpers that end early when the server closes.
  #context(request, res) {
    return {
      request,
      res,
      settings: this.settings,
      seq: request.seq,
      /** The next scripted reply (functions are called with the request), or undefined. */
      nextReply: () => {
        const routed = this.#routed.find((r) => r.replies.length > 0 && r.predicate(request));
        const next = routed ? routed.replies.shift() : this.#replies.shift();
        return typeof next === 'function' ? next(request) : next;
      },
      sleep: (ms) => this.#sleep(ms),
      /** Keeps the response open until the client goes away or the server closes. */
      hang: () => new Promise((resolve) => {
        res.once('close', resolve);
        this.#sleep(MAX_STALL_MS).then(() => {
          res.destroy();
          resolve();
        });
      }),
      json: (status, body, headers = {}) => sendJson(res, status, body, headers),
      closed: () => this.#closed || res.destroyed,
    };
  }

  #sleep(ms) {
    const bounded = Math.min(Math.max(0, ms), MAX_STALL_MS);
    return new Promise((resolve) => {
      if (this.#closed) return resolve();
      const timer = setTimeout(() => {
        this.#timers.delete(timer);
        resolve();
      }, bounded);
      timer.unref(); // the listening socket keeps the process alive; close() wakes every sleeper
      timer.wake = resolve;
      this.#timers.add(timer);
    });
  }
}

/**
 * Starts a server whose close() runs when the node:test context `t` ends.
 */
export async function startMockModelServer(t, options) {
  const server = await MockModelServer.start(options);
  t.after(() => server.close());
  return server;
}

/**
 * A server and a sandbox whose velloq.json points velq at it, both cleaned
 * up when `t` ends: { server, sandbox }.
 */
export async function mockedSandbox(t) {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  return { server, sandbox };
}

function isLoopback(host) {
  return host === '::1' || /^127\.\d{1,3}\.\d{1,3}\.\d{1,3}$/.test(host);
}

function pathMatches(pattern, path) {
  return typeof pattern === 'string' ? pattern === path : pattern.test(path);
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (chunk) => {
      size += chunk.length;
      if (size > MAX_BODY_BYTES) {
        req.removeAllListeners('data');
        req.resume();
        reject(new Error(`request body over ${MAX_BODY_BYTES} bytes`));
        return;
      }
      chunks.push(chunk);
    });
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

function sendJson(res, status, body, headers = {}) {
  const text = typeof body === 'string' ? body : JSON.stringify(body);
  res.writeHead(status, {
    'content-type': 'application/json',
    'content-length': Buffer.byteLength(text),
    ...headers,
  });
  res.end(text);
}
