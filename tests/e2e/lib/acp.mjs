// Drivers for an ACP agent over standard input and output: `velq acp`, or
// the C++ test agent (the server over a scripted fake delegate).
//
//   const agent = RawAcp.start(sandbox, { binary: testAgentBinary(), env });
//   agent.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params });
//   const reply = await agent.next();        // the next line, parsed
//   const line = await agent.nextLine();     // the next line as written
//   agent.end(); const { code, stderr } = await agent.exit();
//
//   const { agent: ctx } = sdkConnect(RawAcp.spawnOnly(sandbox, ...)); // the SDK client
//   await ctx.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION });
//
//   const run = startWithMortalParent(sandbox, [velqBinary(), 'acp']);  // null without python3
//   await run.agent.call(0, 'initialize', params); run.killParent();
//   const { status, elapsedMs, leftover, stderr } = await run.result();

import { spawnSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { Readable, Writable } from 'node:stream';
import { StringDecoder } from 'node:string_decoder';
import { dirname, join, resolve } from 'node:path';
import { client, ndJsonStream } from '@agentclientprotocol/sdk';
import { velqBinary } from './velq.mjs';

/** The test agent: $ACP_TEST_AGENT, else beside velq in the same build tree. */
export function testAgentBinary() {
  if (process.env.ACP_TEST_AGENT) return resolve(process.env.ACP_TEST_AGENT);
  return join(dirname(velqBinary()), '..', '..', 'tests', 'unit', 'runtime', 'acp', 'acp_test_agent');
}

/** A raw NDJSON driver: every line the agent writes, in order. */
export class RawAcp {
  /**
   * Starts `binary` (default velq) with `args` (default ['acp']) in the
   * sandbox. `script` is the test agent's ACP_FAKE_SCRIPT.
   */
  static start(sandbox, { binary, args = ['acp'], env = {}, script, timeoutMs } = {}) {
    const overlay = { ...env };
    if (script !== undefined) overlay.ACP_FAKE_SCRIPT = JSON.stringify(script);
    const { child, done } = sandbox.spawn(binary ? [] : args, { binary, env: overlay, timeoutMs });
    return new RawAcp(child, done);
  }

  constructor(child, done) {
    this.child = child;
    this.done = done;
    this.lines = [];
    this.waiters = [];
    this.partial = '';
    this.closed = false;
    const decoder = new StringDecoder('utf8');
    child.stdout.on('data', (chunk) => {
      this.partial += decoder.write(chunk);
      let nl;
      while ((nl = this.partial.indexOf('\n')) >= 0) {
        this.lines.push(this.partial.slice(0, nl));
        this.partial = this.partial.slice(nl + 1);
      }
      this.wake();
    });
    child.stdout.on('end', () => {
      this.closed = true;
      this.wake();
    });
  }

  wake() {
    const waiters = this.waiters;
    this.waiters = [];
    for (const w of waiters) w();
  }

  /** Writes a message: an object as one JSON line, a string as it is plus "\n". */
  send(message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    this.child.stdin.write(text + '\n');
  }

  /** The next line as written (without "\n"); null at the end of output. */
  async nextLine(timeoutMs = 5000) {
    const deadline = Date.now() + timeoutMs;
    while (this.lines.length === 0) {
      if (this.closed) return null;
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`no line from the agent within ${timeoutMs} ms`);
      await new Promise((r) => {
        const timer = setTimeout(r, left);
        this.waiters.push(() => {
          clearTimeout(timer);
          r();
        });
      });
    }
    return this.lines.shift();
  }

  /** The next line, parsed. */
  async next(timeoutMs = 5000) {
    const line = await this.nextLine(timeoutMs);
    return line === null ? null : JSON.parse(line);
  }

  /** Sends a request and returns the next line (the tests send one at a time). */
  async call(id, method, params, timeoutMs = 5000) {
    const message = { jsonrpc: '2.0', id, method };
    if (params !== undefined) message.params = params;
    this.send(message);
    return this.next(timeoutMs);
  }

  /** True when no line arrives within `ms`. */
  async silentFor(ms) {
    try {
      const line = await this.nextLine(ms);
      if (line !== null) this.lines.unshift(line);
      return line === null;
    } catch {
      return true;
    }
  }

  /** Closes the agent's standard input. */
  end() {
    this.child.stdin.end();
  }

  /** Resolves when the agent has exited: { code, signal, stdout, stderr }. */
  exit() {
    return this.done;
  }
}

/**
 * The official SDK's client over a spawned agent's pipes. `handlers` are
 * client-side request handlers by method name (session/request_permission,
 * extension methods), each (params) => result. Returns { agent, connection,
 * updates }, where `agent` is the SDK's ClientContext and `updates` collects
 * every session/update notification's params.
 */
export function sdkConnect(child, { handlers = {}, extensions = {} } = {}) {
  // The updates of turns and loads; the command lists velq sends after each
  // session/new and session/load are kept apart in `commandLists`.
  const updates = [];
  const commandLists = [];
  const app = client({ name: 'velq-e2e' });
  app.onNotification('session/update', ({ params }) => {
    (params.update?.sessionUpdate === 'available_commands_update' ? commandLists : updates).push(params);
  });
  for (const [method, handler] of Object.entries(handlers)) {
    app.onRequest(method, ({ params }) => handler(params));
  }
  for (const [method, handler] of Object.entries(extensions)) {
    app.onRequest(method, { parse: (p) => p }, ({ params }) => handler(params));
  }
  const stream = ndJsonStream(Writable.toWeb(child.stdin), Readable.toWeb(child.stdout));
  const connection = app.connect(stream);
  return { agent: connection.agent, connection, updates, commandLists };
}

// python3 adopts the orphaned agent as a subreaper, so its exit status can be
// read and whatever it leaves running shows up as our children. The shell in
// between becomes `sleep`: the agent's parent, killed on SIGUSR1. A
// background job's stdin would be /dev/null, so the shell hands it ours on
// fd 3; the agent's stdout and stderr are ours too.
const MORTAL_PARENT = String.raw`
import ctypes, json, os, signal, subprocess, sys, time
ctypes.CDLL(None).prctl(36, 1)  # PR_SET_CHILD_SUBREAPER
pid_file, report_file, *command = sys.argv[1:]
shell = []
killed = []
def kill_parent(*_):
    os.kill(shell[0].pid, signal.SIGKILL)
    killed.append(time.monotonic())
signal.signal(signal.SIGUSR1, kill_parent)
shell.append(subprocess.Popen(['sh', '-c', 'exec 3<&0; "$@" <&3 3<&- & echo $! > "$PIDFILE"; exec 3<&- sleep 1000',
                               'sh', *command], env={**os.environ, 'PIDFILE': pid_file}))
while not (os.path.exists(pid_file) and open(pid_file).read().endswith('\n')):
    time.sleep(0.01)
pid = int(open(pid_file).read())
# The agent is the shell's child until the shell dies, then ours.
while not killed:
    time.sleep(0.01)
shell[0].wait()
_, status = os.waitpid(pid, 0)
ended = time.monotonic()
def live_children():
    found = []
    for entry in os.listdir('/proc'):
        try:
            with open(f'/proc/{entry}/stat') as f:
                fields = f.read().rsplit(')', 1)[1].split()
            if fields[0] != 'Z' and int(fields[1]) == os.getpid():
                with open(f'/proc/{entry}/cmdline', 'rb') as f:
                    found.append(f.read().replace(b'\0', b' ').decode().strip())
        except (OSError, ValueError, IndexError):
            pass
    return found
# Processes killed at the agent's exit may take a moment to go.
deadline = time.monotonic() + 1
while live_children() and time.monotonic() < deadline:
    time.sleep(0.02)
while True:
    try:
        if os.waitpid(-1, os.WNOHANG)[0] == 0:
            break
    except ChildProcessError:
        break
with open(report_file, 'w') as f:
    json.dump({'status': os.waitstatus_to_exitcode(status),
               'elapsedMs': round((ended - killed[0]) * 1000),
               'leftover': live_children()}, f)
`;

/**
 * Starts `command` (argv) in the sandbox below a parent that killParent()
 * kills, with the agent's standard input and output on the returned `agent`
 * (a RawAcp). After killParent(), result() resolves once the agent has
 * exited and its orphans were looked for: { status, elapsedMs (from the parent's death), leftover
 * (command lines of processes still running), stderr }. Null when python3 is
 * missing.
 */
export function startWithMortalParent(sandbox, command, { env = {} } = {}) {
  if (spawnSync('python3', ['-c', '']).status !== 0) return null;
  const pidFile = join(sandbox.root, 'agent.pid');
  const reportFile = join(sandbox.root, 'agent-report.json');
  const { child, done } = sandbox.spawn(['-c', MORTAL_PARENT, pidFile, reportFile, ...command],
    { binary: 'python3', env });
  return {
    agent: new RawAcp(child, done),
    killParent() {
      child.kill('SIGUSR1');
    },
    async result() {
      const { code, stderr } = await done;
      if (code !== 0) throw new Error(`the parent helper failed (${code}): ${stderr}`);
      return { ...JSON.parse(readFileSync(reportFile, 'utf8')), stderr };
    },
  };
}
