// `velq prompt hi` against `curl` posting the very body velq sent, both to
// the e2e mock model server in this process, alternated run by run in
// rounds; then a second turn of one piped REPL session, timed without the
// mock's own share. Prints per-round medians and exits 1 when a target is
// missed.
//   node bench/first_request.mjs VELQ ROUNDS RUNS MAX_RATIO MAX_SECOND_TURN_MS [ORIGIN]
// Run from the generated repository, with HOME and VELLOQ_CONFIG_HOME set
// (bench/first_request.sh does all of it).
//
// With ORIGIN (run from an empty folder): the fresh-clone form. Each run
// clones ORIGIN anew (not timed) and runs velq once there first (not timed
// either: that run's probes see the stale index a clone leaves and start the
// refresh, at the end of the checkout's second when that has not ended); the
// refresh is let finish (the index fresh by git's rule, waited for up to
// 3 s) before the timed second run, as a user's next run would find it.
// curl posts what velq sent on a second run.
// There is no REPL turn in this form.
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { now, startTimedMock } from './timed_mock.mjs';
import { velloqConfig } from '../tests/e2e/lib/velq.mjs';

const [velq, roundsArg, runsArg, maxRatioArg, maxSecondArg, origin] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);
const RUNS = Number(runsArg);
const MAX_RATIO = Number(maxRatioArg);
const MAX_SECOND_TURN_MS = Number(maxSecondArg);
const SESSIONS = Number(process.env.SESSIONS ?? 11);
const MAX_EXIT_AFTER_REPLY_MS = 50;
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const { server, served } = await startTimedMock();
writeFileSync(join(process.env.VELLOQ_CONFIG_HOME, 'velloq.json'), JSON.stringify(velloqConfig({ baseUrl: server.baseUrl })));

function run(command, args, { input, cwd } = {}) {
  return new Promise((resolve, reject) => {
    const start = now();
    const child = spawn(command, args, { cwd, stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    if (input !== undefined) child.stdin.end(input);
    child.on('error', reject);
    child.on('close', (code) => {
      const ms = now() - start;
      if (code !== 0) reject(new Error(`${command} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolve({ ms, start, stdout });
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const messages = () => served.filter((e) => e.route === 'anthropic.messages');

// The files the index of the work tree `dir` lists.
function files(dir) {
  return execFileSync('git', ['ls-files', '-z'], { cwd: dir, encoding: 'utf8' }).split('\0').filter(Boolean).map((f) => join(dir, f));
}

// git's rule: the index is fresh once it was written in a later second than
// every file it lists was changed (and no refresh holds its lock); before,
// every look re-reads every file.
function indexIsFresh(dir, listed) {
  const index = join(dir, '.git', 'index');
  if (existsSync(`${index}.lock`)) return false;
  const newest = Math.max(...listed.map((f) => statSync(f).mtimeMs));
  return Math.floor(statSync(index).mtimeMs / 1000) > Math.floor(newest / 1000);
}

let clones = 0;
let staleAfterFirstRun = 0;
// Of each first run in a fresh clone: its whole time, and from the last
// byte of its reply written by the mock to the process's end (its pipes
// closed), which a wait for git at exit would lengthen.
const firstRuns = { total: [], exitAfterReply: [] };
// A fresh clone of ORIGIN that velq has run in once, its refresh done.
async function preparedClone() {
  const dir = join(process.cwd(), `clone-${++clones}`);
  execFileSync('git', ['clone', '-q', origin, dir]);
  const before = messages().length;
  const first = await run(velq, ['prompt', 'hi'], { cwd: dir });
  if (!first.stdout.includes('answer-')) throw new Error(`velq prompt hi did not answer: ${first.stdout}`);
  const replies = messages().slice(before);
  if (replies.length !== 1) throw new Error(`first run: expected one model request, got ${replies.length}`);
  firstRuns.total.push(first.ms);
  firstRuns.exitAfterReply.push(first.start + first.ms - replies[0].finished);
  // A refresh velq left running (or due at the end of the checkout's second)
  // is let finish; an index still stale after that is counted.
  const listed = files(dir);
  for (let i = 0; i < 300 && !indexIsFresh(dir, listed); i++) await sleep(10);
  if (!indexIsFresh(dir, listed)) staleAfterFirstRun++;
  return dir;
}

// One run first: its request is what curl sends, and the run must answer.
// In a clone that is the second run's.
const sample = origin ? await preparedClone() : undefined;
const probe = await run(velq, ['prompt', 'hi'], { cwd: sample });
if (!probe.stdout.includes('answer-')) throw new Error(`velq prompt hi did not answer: ${probe.stdout}`);
const recorded = messages().at(-1).request;
if (sample) rmSync(sample, { recursive: true, force: true });
const bodyFile = join(process.env.HOME, 'body.json');
writeFileSync(bodyFile, recorded.rawBody);
const skip = new Set(['host', 'content-length', 'connection', 'transfer-encoding', 'accept-encoding']);
const curlArgs = ['-sS', '--fail', '-o', '/dev/null', '-X', 'POST', `${server.baseUrl}/v1/messages`, '--data-binary', `@${bodyFile}`];
for (const [name, value] of Object.entries(recorded.headers)) {
  if (!skip.has(name)) curlArgs.push('-H', `${name}: ${value}`);
}

// Spawn to request arrival as well: the part of the wait that is velq's alone.
async function timed(command, args, cwd) {
  const before = messages().length;
  const r = await run(command, args, { cwd });
  const sent = messages().slice(before);
  if (sent.length !== 1) throw new Error(`${command}: expected one model request, got ${sent.length}`);
  return { total: r.ms, toRequest: sent[0].arrived - r.start };
}

const label = origin ? 'second velq run' : 'velq prompt hi';
console.log(`${'round'.padStart(5)}  ${label.padStart(15)}  ${'curl'.padStart(9)}  ratio  to request (velq / curl)`);
const ratios = [];
const firstRatios = [];
const toRequest = { velq: [], curl: [] };
for (let round = 1; round <= ROUNDS; round++) {
  const times = { velq: [], curl: [] };
  for (let i = 0; i < RUNS; i++) {
    const dir = origin ? await preparedClone() : undefined;
    for (const [name, command, args] of [['velq', velq, ['prompt', 'hi']], ['curl', 'curl', curlArgs]]) {
      const t = await timed(command, args, dir);
      times[name].push(t.total);
      toRequest[name].push(t.toRequest);
    }
    if (dir) rmSync(dir, { recursive: true, force: true });
  }
  const v = median(times.velq);
  const c = median(times.curl);
  ratios.push(v / c);
  if (origin) firstRatios.push(median(firstRuns.total.slice(-RUNS)) / c);
  console.log(`${String(round).padStart(5)}  ${v.toFixed(1).padStart(12)} ms  ${c.toFixed(1).padStart(6)} ms  ${(v / c).toFixed(2)}x  ` +
    `${median(toRequest.velq.slice(-RUNS)).toFixed(1)} / ${median(toRequest.curl.slice(-RUNS)).toFixed(1)} ms`);
}
const ratio = median(ratios);
const what = origin ? 'second velq prompt hi in a fresh clone' : 'velq prompt hi';
console.log(`median ratio ${what} / curl: ${ratio.toFixed(2)}x (target <= ${MAX_RATIO.toFixed(1)}x)`);
console.log(`median spawn to request: velq ${median(toRequest.velq).toFixed(1)} ms, curl ${median(toRequest.curl).toFixed(1)} ms`);
if (origin) {
  await server.close();
  console.log(`clones whose index the first run left stale: ${staleAfterFirstRun} of ${clones}`);
  const firstRatio = median(firstRatios);
  const exitAfter = median(firstRuns.exitAfterReply);
  const exitWorst = Math.max(...firstRuns.exitAfterReply);
  console.log(`median ratio first velq prompt hi in a fresh clone / curl: ${firstRatio.toFixed(2)}x ` +
    `(target <= ${MAX_RATIO.toFixed(1)}x)`);
  console.log(`first run's exit after its reply's last byte: median ${exitAfter.toFixed(1)} ms, ` +
    `worst ${exitWorst.toFixed(1)} ms of ${firstRuns.exitAfterReply.length} (target: every one <= ${MAX_EXIT_AFTER_REPLY_MS} ms)`);
  const ok = ratio <= MAX_RATIO && firstRatio <= MAX_RATIO && exitWorst <= MAX_EXIT_AFTER_REPLY_MS;
  console.log('fresh-clone first-request targets: ' + (ok ? 'met' : 'MISSED'));
  process.exit(ok ? 0 : 1);
}

// Second turn: both lines piped at once, so the second request follows the
// first turn's end with nothing but velq in between. velq's own time is from
// the first answer on standard output to the second on standard output, less
// the mock's time on the requests in between (the token count and the
// message).
async function secondTurn() {
  const before = messages().length;
  const beforeAll = served.length;
  // A piped REPL takes each line as a turn when it resumes a session (the
  // prompt runs above left some); without, all of standard input is one prompt.
  const child = spawn(velq, ['--resume', 'latest'], {
    stdio: ['pipe', 'pipe', 'pipe'], env: { ...process.env, VELLOQ_INTERRUPT_QUEUE_MODE: 'off' },
  });
  const seen = {};
  let stdout = '';
  let stderr = '';
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    stdout += chunk;
    for (const m of stdout.matchAll(/answer-(\d+)/g)) seen[m[1]] ??= now();
  });
  child.stderr.on('data', (c) => (stderr += c));
  child.stdin.end('first\nsecond\n/exit\n');
  const code = await new Promise((r) => child.on('close', r));
  const all = served.slice(beforeAll);
  const sent = messages().slice(before);
  if (code !== 0 || sent.length !== 2) throw new Error(`REPL session: exit ${code}, ${sent.length} requests: ${stderr}`);
  const [first, second] = sent.map((e) => served.indexOf(e) + 1);
  const shownFirst = seen[first];
  const shownSecond = seen[second];
  if (shownFirst === undefined || shownSecond === undefined) throw new Error(`REPL session did not show both answers: ${stdout}`);
  // Every request the mock served between the first answer and the second
  // (the token count and the message) is the mock's time, not velq's.
  const window = all.filter((e) => e.arrived >= shownFirst && e.finished <= shownSecond);
  const mock = window.reduce((sum, e) => sum + (e.finished - e.arrived), 0);
  return { own: shownSecond - shownFirst - mock, mock, toCount: window[0].arrived - shownFirst, lastByteToScreen: shownSecond - sent[1].finished };
}

const turns = [];
for (let i = 0; i < SESSIONS; i++) turns.push(await secondTurn());
const of = (key) => median(turns.map((t) => t[key]));
const second = of('own');
console.log(`second turn in one REPL session: velq's own ${second.toFixed(1)} ms, the mock's ${of('mock').toFixed(1)} ms ` +
  `(median of ${SESSIONS}; target <= ${MAX_SECOND_TURN_MS} ms)`);
console.log(`  first answer shown to the next request ${of('toCount').toFixed(1)} ms, ` +
  `last byte of the answer to it shown ${of('lastByteToScreen').toFixed(1)} ms`);

await server.close();
const ok = ratio <= MAX_RATIO && second <= MAX_SECOND_TURN_MS;
console.log('first-request targets: ' + (ok ? 'met' : 'MISSED'));
process.exit(ok ? 0 : 1);
