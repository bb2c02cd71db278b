// Runs velq on a real terminal: a detached tmux session on a private
// socket, killed when the test ends. Every wait polls the screen against a
// deadline, so a loaded machine makes a test slower, not flaky.

import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import { velqBinary } from './velq.mjs';

const DEADLINE_MS = 30_000;

const quote = (s) => `'${String(s).replaceAll("'", "'\\''")}'`;

/**
 * Starts `velq args...` in a tmux pane `width` x `height`. The shell around
 * it records `stty -a` before and after velq (the files `stty-before` and
 * `stty-after` in the sandbox root), velq's standard error and its exit
 * status. `env` is overlaid on the sandbox's environment. With
 * `shellCatchesInterrupt` the shell survives a SIGINT sent to the terminal's
 * foreground group (a Ctrl-C while the terminal is in cooked mode). With
 * `stderrOnTerminal` velq's standard error stays the terminal, as a user
 * has it (children that inherit it then see the terminal too); `stderr()`
 * then reads nothing. With `interactiveShell` the pane holds an interactive
 * bash with job control (prompt "$ ") and velq is started from it, as a
 * user starts it, so Ctrl-Z stops it and `fg` brings it back.
 */
export async function startTmux(t, sandbox, {
  args = [], env = {}, width = 160, height = 50, shellCatchesInterrupt = false, stderrOnTerminal = false,
  interactiveShell = false,
} = {}) {
  const socket = `velq-tty-${process.pid}-${Math.random().toString(36).slice(2)}`;
  const file = (name) => join(sandbox.root, name);
  const fullEnv = sandbox.env({ TERM: 'xterm-256color', ...(interactiveShell ? { PS1: '$ ' } : {}), ...env });
  const tmux = (...a) => execFileSync('tmux', ['-L', socket, ...a],
    { encoding: 'utf8', env: fullEnv, stdio: ['ignore', 'pipe', 'pipe'] });
  // tmux gives the pane its own TERM; one the test names is set on velq.
  const velq = (env.TERM ? `TERM=${quote(env.TERM)} ` : '') + [velqBinary(), ...args].map(quote).join(' ');
  const command = [
    // A Ctrl-C that the terminal sends as SIGINT to the whole foreground
    // group reaches this shell too, which would then end once velq has and
    // record nothing; a caught signal is back at its default in velq.
    ...(shellCatchesInterrupt ? ["trap ':' INT"] : []),
    `stty -a > ${quote(file('stty-before'))}`,
    stderrOnTerminal ? velq : `${velq} 2>${quote(file('repl-stderr'))}`,
    `echo $? > ${quote(file('repl-status.tmp'))}`,
    `stty -a > ${quote(file('stty-after'))}`,
    `mv ${quote(file('repl-status.tmp'))} ${quote(file('repl-status'))}`,
    // The pane stays, so the last screen can still be read.
    'sleep 600',
  ].join('; ');
  if (interactiveShell) {
    tmux('new-session', '-d', '-s', 'repl', '-x', String(width), '-y', String(height), '-c', sandbox.cwd,
      'bash', '--norc', '--noprofile', '-i');
    // One job: a stopped velq stops the whole list, which fg continues.
    const job = `( ${command.replace(/; sleep 600$/, '')} )`;
    tmux('send-keys', '-t', 'repl', '-l', job);
    tmux('send-keys', '-t', 'repl', 'Enter');
  } else {
    tmux('new-session', '-d', '-s', 'repl', '-x', String(width), '-y', String(height), '-c', sandbox.cwd,
      'sh', '-c', command);
  }
  t.after(() => { try { tmux('kill-server'); } catch { /* already gone */ } });

  // The visible screen; with `history` rows of scrollback above it.
  const screen = (history = 0) => {
    try {
      return tmux('capture-pane', '-p', '-t', 'repl', ...(history ? ['-S', String(-history)] : []));
    } catch { return ''; }
  };
  const waitFor = async (predicate, what, timeoutMs = DEADLINE_MS) => {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      if (await predicate()) return;
      await new Promise((r) => setTimeout(r, 50));
    }
    assert.fail(`timed out waiting for ${what}; screen:\n${screen(300)}`);
  };
  // The same with the rows the terminal wrapped joined back into the lines
  // velq wrote: a row longer than the pane is a line that did not fit.
  const lines = (history = 0) => {
    try {
      return tmux('capture-pane', '-p', '-J', '-t', 'repl', ...(history ? ['-S', String(-history)] : []));
    } catch { return ''; }
  };
  const statusFile = file('repl-status');
  const repl = {
    screen,
    lines,
    waitFor,
    // Waits until `re` matches the screen with 300 rows of scrollback.
    waitForScreen: (re) => waitFor(() => re.test(screen(300)), String(re)),
    // Literal text then Enter; literal text alone; named keys ('C-c', 'Escape', 'Down').
    type: (text) => { tmux('send-keys', '-t', 'repl', '-l', text); tmux('send-keys', '-t', 'repl', 'Enter'); },
    literal: (text) => tmux('send-keys', '-t', 'repl', '-l', text),
    keys: (...names) => tmux('send-keys', '-t', 'repl', ...names),
    // Writes `bytes` to the terminal in one write, as an unbracketed paste
    // or fast type-ahead arrives: velq reads them in one go.
    burst: (bytes) => {
      tmux('set-buffer', '-b', 'burst', bytes);
      tmux('paste-buffer', '-r', '-d', '-b', 'burst', '-t', 'repl');
    },
    // `text` as a terminal paste: bracketed when velq asked for it, line
    // feeds as they are.
    paste: (text) => {
      tmux('set-buffer', '-b', 'paste', text);
      tmux('paste-buffer', '-p', '-r', '-d', '-b', 'paste', '-t', 'repl');
    },
    // Whether the pane's terminal is in its canonical (cooked) mode, as a
    // reader of whole lines leaves it; the line editor reads it raw. Keys
    // meant for such a reader go once this holds, not at a guessed moment.
    cooked: () => {
      const tty = tmux('display-message', '-p', '-t', 'repl', '#{pane_tty}').trim();
      return execFileSync('stty', ['-a', '-F', tty], { encoding: 'utf8' }).split(/[\s;]+/).includes('icanon');
    },
    resize: (w, h = height) => tmux('resize-window', '-t', 'repl', '-x', String(w), '-y', String(h)),
    // The pid of velq itself (the child of the pane's shell).
    velqPid: () => {
      const shell = tmux('display-message', '-p', '-t', 'repl', '#{pane_pid}').trim();
      const pids = execFileSync('ps', ['-o', 'pid=', '--ppid', shell], { encoding: 'utf8' })
        .split('\n').map((s) => s.trim()).filter(Boolean);
      assert.equal(pids.length, 1, `one child of the pane's shell, got ${pids}`);
      return Number(pids[0]);
    },
    status: async () => {
      await waitFor(() => existsSync(statusFile), 'velq to exit');
      return Number(readFileSync(statusFile, 'utf8').trim());
    },
    stderr: () => (existsSync(file('repl-stderr')) ? readFileSync(file('repl-stderr'), 'utf8') : ''),
    // `stty -a` before velq started and after it ended (call after status()).
    stty: () => ({
      before: readFileSync(file('stty-before'), 'utf8'),
      after: readFileSync(file('stty-after'), 'utf8'),
    }),
  };
  return repl;
}

/**
 * The column (0-based, in characters) at which `text` starts on the first
 * screen row that holds it, or -1.
 */
export function columnOf(screenText, text) {
  for (const row of screenText.split('\n')) {
    const at = row.indexOf(text);
    if (at >= 0) return [...row.slice(0, at)].length;
  }
  return -1;
}
