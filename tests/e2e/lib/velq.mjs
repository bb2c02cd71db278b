// Runs the built velq binary in a sandbox: a fresh temporary HOME (with the
// XDG directories below it), VELLOQ_CONFIG_HOME and working directory, a scrubbed environment (no
// credentials or model settings leak in from the developer's shell), a time
// limit that kills the whole process group, and cleanup afterwards.

import { execFileSync, spawn } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { mkdtemp, mkdir, realpath, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export const REPO_ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');

export const DEFAULT_TIMEOUT_MS = 30_000;

/** The version the build defines: CMakeLists.txt's project(... VERSION x). */
export function buildVersion() {
  const cmake = readFileSync(join(REPO_ROOT, 'CMakeLists.txt'), 'utf8');
  const match = /^project\(velq VERSION (\S+)/m.exec(cmake);
  if (!match) throw new Error('CMakeLists.txt names no project version');
  return match[1];
}

// Whether a process is still running: signal 0 reaches it and it is not a
// zombie waiting to be reaped.
export function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat[stat.lastIndexOf(')') + 2] !== 'Z';
  } catch {
    return false;
  }
}

// Waits up to `ms` for a process to end; whether it did.
export async function waitGone(pid, ms = 3000) {
  const until = Date.now() + ms;
  while (alive(pid) && Date.now() < until) await delay(20);
  return !alive(pid);
}
const MAX_OUTPUT_BYTES = 64 * 1024 * 1024;

// Variables passed through from the test runner's environment; everything
// else is dropped so a developer's ANTHROPIC_API_KEY or ANTHROPIC_MODEL never
// changes what a test sees.
const PASSTHROUGH_ENV = [
  'PATH', 'LANG', 'LC_ALL', 'LC_CTYPE', 'TZ', 'USER', 'LOGNAME',
  'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS',
];

/** Absolute path of the velq binary under test: $VELQ_BIN or the debug tree. */
export function velqBinary() {
  const fromEnv = process.env.VELQ_BIN;
  if (fromEnv) return resolve(fromEnv);
  return join(REPO_ROOT, 'build', 'debug', 'src', 'cli', 'velq');
}

/**
 * A temporary HOME, config home and working directory, removed by cleanup().
 * Layout: <root>/home, <root>/config (VELLOQ_CONFIG_HOME), <root>/work (cwd).
 */
export async function createSandbox() {
  // realpath: /tmp may be a symlink, and tests compare paths velq prints.
  const root = await realpath(await mkdtemp(join(tmpdir(), 'velq-e2e-')));
  const sandbox = new Sandbox(root);
  await Promise.all([sandbox.home, sandbox.configHome, sandbox.cwd].map((d) => mkdir(d)));
  return sandbox;
}

/**
 * A sandbox whose cleanup runs when the node:test context `t` ends.
 */
export async function sandboxFor(t) {
  const sandbox = await createSandbox();
  t.after(() => sandbox.cleanup());
  return sandbox;
}

/** One-shot: run velq in a fresh sandbox that is removed afterwards. */
export async function runVelq(args, options = {}) {
  const sandbox = await createSandbox();
  try {
    return await sandbox.run(args, options);
  } finally {
    await sandbox.cleanup();
  }
}

export class Sandbox {
  constructor(root) {
    this.root = root;
    this.home = join(root, 'home');
    this.configHome = join(root, 'config');
    this.cwd = join(root, 'work');
    this.children = new Set();
  }

  /** The environment velq runs with; `overlay` values of undefined remove a variable. */
  env(overlay = {}) {
    const env = {};
    for (const name of PASSTHROUGH_ENV) {
      if (process.env[name] !== undefined) env[name] = process.env[name];
    }
    // The XDG directories follow the temporary HOME, so the shells, git and
    // editors velq starts read nothing of the machine's profile either.
    env.HOME = this.home;
    env.XDG_CONFIG_HOME = join(this.home, '.config');
    env.XDG_CACHE_HOME = join(this.home, '.cache');
    env.XDG_DATA_HOME = join(this.home, '.local', 'share');
    env.XDG_STATE_HOME = join(this.home, '.local', 'state');
    env.VELLOQ_CONFIG_HOME = this.configHome;
    // Most tests drive tools without caring about the mode, and were written
    // when full access was the default; a test of the default itself (or of
    // a mode from the settings) passes VELLOQ_PERMISSION_MODE: undefined.
    env.VELLOQ_PERMISSION_MODE = 'danger-full-access';
    for (const [name, value] of Object.entries(overlay)) {
      if (value === undefined) delete env[name];
      else env[name] = String(value);
    }
    return env;
  }

  /** Writes a file below the working directory (parents created); returns its path. */
  async writeFile(relativePath, contents) {
    const path = resolve(this.cwd, relativePath);
    await mkdir(dirname(path), { recursive: true });
    await writeFile(path, contents);
    return path;
  }

  /**
   * Saves a session of one user message in the workspace's session store, as
   * a run that got its first message leaves it (a session without one is
   * neither listed nor `latest`); returns its path.
   */
  async saveSession(text = 'hello') {
    const root = await realpath(this.cwd);
    // The store's folder: FNV-1a (64 bits) of the workspace root.
    let hash = 0xcbf29ce484222325n;
    for (const byte of Buffer.from(root)) hash = ((hash ^ BigInt(byte)) * 0x100000001b3n) & 0xffffffffffffffffn;
    const dir = join(root, '.velq', 'sessions', hash.toString(16).padStart(16, '0'));
    await mkdir(dir, { recursive: true, mode: 0o700 });
    const now = Date.now();
    const id = `session-${now}-0-saved`;
    const lines = [
      { type: 'session_meta', version: 1, session_id: id, created_at_ms: now, updated_at_ms: now, workspace_root: root },
      { type: 'message', message: { role: 'user', blocks: [{ type: 'text', text }] } },
    ];
    const path = join(dir, `${id}.jsonl`);
    await writeFile(path, lines.map((l) => `${JSON.stringify(l)}\n`).join(''), { mode: 0o600 });
    return path;
  }

  /** Writes <configHome>/velloq.json (see velloqConfig for the options); returns the path. */
  async writeVelloqConfig(options) {
    const path = join(this.configHome, 'velloq.json');
    const config = options && options.raw !== undefined ? options.raw : velloqConfig(options);
    await writeFile(path, typeof config === 'string' ? config : JSON.stringify(config, null, 2) + '\n');
    return path;
  }

  /**
   * Starts velq without waiting for it. Returns { child, done } where done
   * resolves to the same result object as run(). The process group is killed
   * at the time limit and by cleanup().
   */
  spawn(args, { env = {}, stdin, timeoutMs = DEFAULT_TIMEOUT_MS, cwd, binary } = {}) {
    const child = spawn(binary ?? velqBinary(), args, {
      cwd: cwd ? resolve(this.cwd, cwd) : this.cwd,
      env: this.env(env),
      stdio: ['pipe', 'pipe', 'pipe'],
      detached: true, // own process group, so a kill reaches grandchildren
    });
    this.children.add(child);

    const stdout = collector();
    const stderr = collector();
    child.stdout.on('data', stdout.push);
    child.stderr.on('data', stderr.push);
    // A child that exits before reading its input must not fail the test with EPIPE.
    child.stdin.on('error', () => {});

    if (stdin !== undefined) child.stdin.end(stdin);

    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      killGroup(child, 'SIGKILL');
    }, timeoutMs);

    const done = new Promise((resolveDone, rejectDone) => {
      child.on('error', (err) => {
        clearTimeout(timer);
        this.children.delete(child);
        rejectDone(new Error(`cannot start ${child.spawnfile}: ${err.message}`));
      });
      // A grandchild that keeps the pipes open would delay 'close' forever:
      // once velq itself has exited, whatever is left of its group goes.
      child.on('exit', () => killGroup(child, 'SIGKILL'));
      child.on('close', (code, signal) => {
        clearTimeout(timer);
        this.children.delete(child);
        resolveDone({
          code,
          signal,
          timedOut,
          stdout: stdout.text(),
          stderr: stderr.text(),
          stdoutBytes: stdout.bytes(),
        });
      });
    });
    return { child, done };
  }

  /**
   * Runs velq to completion: resolves to { code, signal, timedOut, stdout,
   * stderr, stdoutBytes }. `stdin` is written and closed; without it stdin is
   * closed at once (velq never waits on a terminal).
   */
  async run(args, options = {}) {
    const { done, child } = this.spawn(args, options);
    if (options.stdin === undefined) child.stdin.end();
    return done;
  }

  /** Kills what is still running and removes the sandbox directory. */
  async cleanup() {
    const waits = [];
    for (const child of this.children) {
      killGroup(child, 'SIGKILL');
      waits.push(new Promise((r) => child.once('close', r)));
    }
    await Promise.race([Promise.all(waits), delay(5_000)]);
    await rm(this.root, { recursive: true, force: true, maxRetries: 3 });
  }
}

/**
 * A minimal valid velloq.json: one provider under the "api-key" mode and the
 * models mapped to it with one wire format.
 *
 *   baseUrl   the server root for the Anthropic format (velq appends
 *             /v1/messages); for the OpenAI formats the root plus /v1 (velq
 *             appends /chat/completions or /responses); required
 *   apiKey    the key sent as x-api-key (default "test-api-key"); pass
 *             apiKeyEnv instead to name an environment variable
 *   models    model names to map (default ["claude-opus-4-6"], velq's default model)
 *   provider  provider name (default "anthropic")
 *   api       the wire format: "anthropic-messages" (default),
 *             "openai-completions" or "openai-responses"
 */
export function velloqConfig({
  baseUrl,
  apiKey = 'test-api-key',
  apiKeyEnv,
  models = ['claude-opus-4-6'],
  provider = 'anthropic',
  api = 'anthropic-messages',
} = {}) {
  if (!baseUrl) throw new Error('velloqConfig: baseUrl is required');
  const connection = { baseUrl };
  if (apiKeyEnv !== undefined) connection.apiKeyEnv = apiKeyEnv;
  else connection.apiKey = apiKey;
  const modelEntries = {};
  for (const model of models) {
    modelEntries[model] = {
      name: model,
      input: ['text', 'image'],
      providers: { 'api-key': { provider, model, api } },
    };
  }
  return { auth_modes: { 'api-key': { [provider]: connection } }, models: modelEntries };
}

function collector() {
  const chunks = [];
  let size = 0;
  return {
    push: (chunk) => {
      if (size >= MAX_OUTPUT_BYTES) return;
      chunks.push(chunk);
      size += chunk.length;
    },
    bytes: () => Buffer.concat(chunks),
    text: () => Buffer.concat(chunks).toString('utf8'),
  };
}

function killGroup(child, signal) {
  if (child.pid === undefined) return;
  try {
    process.kill(-child.pid, signal);
  } catch {
    // ESRCH: the group is already gone.
  }
}

function delay(ms) {
  return new Promise((r) => setTimeout(r, ms).unref());
}

// Whether the kernel offers Landlock (landlock_create_ruleset asked for its
// ABI version; 444 on every Linux architecture): where it does not, the
// confined cases are skipped (velq then says so on stderr).
export function kernelHasLandlock() {
  try {
    const abi = execFileSync('python3', ['-c',
      'import ctypes; print(ctypes.CDLL(None, use_errno=True).syscall(444, None, 0, 1))'], { encoding: 'utf8' });
    return Number(abi) > 0;
  } catch {
    return false;
  }
}
