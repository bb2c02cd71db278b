// A later turn through the binary: `velq --resume FILE` with two prompts
// piped in, on a session of SMALL messages against the same on one of LARGE
// messages (turns of a prompt, an answer with a tool call and a tool output
// of OUTPUT bytes), alternated in rounds, against the e2e mock model server in
// this process. The second turn's own time is from the first answer on
// standard output to the second, less the mock's time on the requests in
// between (from the arrival of each head to its last byte written). Then,
// on resumed sessions of each of HUGE_MB megabytes, the CPU time velq spends
// on its second turn (user and system time of the process between the two
// answers) against the CPU time `curl` takes to send that turn's request
// body to the same server: the body must go out whole each turn, and
// writing and hashing it must not cost more than sending it. Then the peak
// RSS (bench/maxrss) of one REPL turn, of one that auto-compacts and of
// `/compact`, each on a session of about BIG_MB megabytes. Exits 1 when a
// target is missed: the median of the per-round ratios above MAX_RATIO, a
// huge session's median ratio to curl above MAX_CURL_RATIO, or the turn's
// peak above MAX_TURN_RATIO times the session file's size.
//   node bench/turn_cost.mjs VELQ MAXRSS ROUNDS RUNS SMALL LARGE BIG_MB MAX_RATIO MAX_TURN_RATIO OUTPUT HUGE_MB MAX_CURL_RATIO HUGE_RUNS
// Run from an empty folder with HOME and VELLOQ_CONFIG_HOME set
// (bench/turn_cost.sh does it).
import { spawn } from 'node:child_process';
import { copyFileSync, mkdirSync, readdirSync, readFileSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { now, startTimedMock } from './timed_mock.mjs';
import { velloqConfig } from '../tests/e2e/lib/velq.mjs';

const [velq, maxrss, roundsArg, runsArg, smallArg, largeArg, bigMbArg, maxRatioArg, maxTurnArg, outputArg, hugeArg,
  maxCurlArg, hugeRunsArg] = process.argv.slice(2);
const [ROUNDS, RUNS, SMALL, LARGE] = [roundsArg, runsArg, smallArg, largeArg].map(Number);
const BIG_BYTES = Number(bigMbArg) * 1e6;
const MAX_RATIO = Number(maxRatioArg);
const MAX_TURN_RATIO = Number(maxTurnArg);
const OUTPUT = Number(outputArg);
const HUGE_MB = hugeArg.split(',').filter(Boolean).map(Number);
const MAX_CURL_RATIO = Number(maxCurlArg);
const HUGE_RUNS = Number(hugeRunsArg);

const { server, served } = await startTimedMock({ keepRequests: false });
// A model velq knows no context window of: the 50 MB session's request is
// sent whole instead of being refused by the token estimate.
const MODEL = 'velq-bench-model';
writeFileSync(join(process.env.VELLOQ_CONFIG_HOME, 'velloq.json'),
  JSON.stringify(velloqConfig({ baseUrl: server.baseUrl, models: [MODEL] })));

// The CPU time (user and system, ms) a process has used so far, all its
// threads included, from /proc (clock ticks of 10 ms).
function cpuMs(pid) {
  try {
    const stat = readFileSync(`/proc/${pid}/stat`, 'utf8');
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    return (Number(fields[11]) + Number(fields[12])) * 10;
  } catch {
    return NaN;
  }
}

// Resolves to { ms, stdout, stderr, shown, cpu }: `shown` maps the number N of
// every "answer-N" (or "answer-big-N") to when it first appeared on standard
// output, `cpu` to the CPU time the process had used by then.
function run(command, args, { env = {}, input } = {}) {
  return new Promise((resolve, reject) => {
    const start = now();
    const child = spawn(command, args, {
      stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'],
      env: { ...process.env, VELLOQ_INTERRUPT_QUEUE_MODE: 'off', ...env },
    });
    let stdout = '';
    let stderr = '';
    const shown = {};
    const cpu = {};
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (c) => {
      stdout += c;
      for (const m of stdout.matchAll(/answer-(?:big-)?(\d+)/g)) {
        if (shown[m[1]] === undefined) {
          shown[m[1]] = now();
          cpu[m[1]] = cpuMs(child.pid);
        }
      }
    });
    if (input !== undefined) child.stdin.end(input);
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`${command} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolve({ ms: now() - start, stdout, stderr, shown, cpu });
    });
  });
}

// The session velq writes for one prompt, as the head of every session here.
await run(velq, ['--model', MODEL, 'prompt', 'hi']);
const sessions = join(process.cwd(), '.velq', 'sessions');
// The session folder holds one folder per workspace (and a .gitignore).
const [fingerprint] = readdirSync(sessions, { withFileTypes: true }).filter((e) => e.isDirectory()).map((e) => e.name);
const dir = join(sessions, fingerprint);
const [seedName] = readdirSync(dir).filter((n) => n.endsWith('.jsonl'));
const head = readFileSync(join(dir, seedName), 'utf8');

const record = (role, blocks) => `${JSON.stringify({ message: { blocks, role }, type: 'message' })}\n`;
const filler = 'ok 42 src/module.cpp: line of tool output with "quotes" and \u00fc\u00df\n';
const out = (bytes) => filler.repeat(Math.ceil(bytes / filler.length)).slice(0, bytes);
// Turns of three messages; `count` messages (the last turn cut short), or
// turns until `bytes` when given, with tool outputs of `output` bytes.
function grow(name, { count = Infinity, bytes = Infinity, output = 200 }) {
  let text = head;
  let size = Buffer.byteLength(text);
  let messages = 0;
  const parts = [text];
  for (let turn = 0; messages < count && size < bytes; turn++) {
    const id = `toolu_${turn}`;
    const lines = [
      record('user', [{ type: 'text', text: `Please look at file number ${turn} and tell me what the function there does.` }]),
      record('assistant', [
        { type: 'text', text: 'Let me read it first.' },
        { type: 'tool_use', id, name: 'read_file', input: JSON.stringify({ path: `src/module_${turn}.cpp`, offset: 0, limit: 200 }) },
      ]),
      record('tool', [{ type: 'tool_result', tool_use_id: id, tool_name: 'read_file', output: out(output), is_error: false }]),
    ];
    for (const line of lines) {
      if (messages >= count) break;
      parts.push(line);
      size += Buffer.byteLength(line);
      messages++;
    }
  }
  const file = join(process.cwd(), `${name}.jsonl`);
  writeFileSync(file, parts.join(''));
  return file;
}
// Every run resumes a fresh copy, so the history length stays what it is.
function fresh(file) {
  const copy = join(dir, `bench-${Math.random().toString(16).slice(2)}.jsonl`);
  copyFileSync(file, copy);
  return copy;
}

const small = grow('small', { count: SMALL, output: OUTPUT });
const large = grow('large', { count: LARGE, output: OUTPUT });
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// Both lines piped at once, so the second request follows the first turn's
// end with nothing but velq in between.
async function ownTime(file) {
  const before = served.length;
  const r = await run(velq, ['--model', MODEL, '--resume', fresh(file)], { input: 'first\nsecond\n/exit\n' });
  const answers = Object.keys(r.shown).map(Number).filter((n) => n > before).sort((a, b) => a - b);
  if (answers.length !== 2) throw new Error(`the REPL did not show two answers: ${r.stdout.slice(-2000)}`);
  const [first, second] = answers.map((n) => r.shown[n]);
  const mock = served
    .slice(before)
    .filter((e) => e.arrived >= first && e.finished <= second)
    .reduce((sum, e) => sum + (e.finished - e.arrived), 0);
  return second - first - mock;
}

await ownTime(small);
await ownTime(large);
const ratios = [];
console.log(`second turn's own time in velq --resume (${SMALL} vs ${LARGE} messages, tool outputs of ${OUTPUT} B, ` +
  `${statSync(large).size} bytes), ms:`);
for (let round = 1; round <= ROUNDS; round++) {
  const a = [];
  const b = [];
  for (let i = 0; i < RUNS; i++) {
    a.push(await ownTime(small));
    b.push(await ownTime(large));
  }
  const ratio = median(b) / median(a);
  ratios.push(ratio);
  console.log(`  round ${round}: ${SMALL} messages ${median(a).toFixed(2)}, ${LARGE} messages ${median(b).toFixed(2)}, ratio ${ratio.toFixed(2)}`);
}
const ratio = median(ratios);
console.log(`median ratio ${ratio.toFixed(2)} (target at most ${MAX_RATIO}: ${ratio <= MAX_RATIO ? 'met' : 'MISSED'})`);

// Peak RSS: a turn, a turn that auto-compacts after its reply, `/compact`.
// The e2e mock takes bodies up to 32 MiB; these go to a server of their own
// on 127.0.0.1 that reads any body to its end and answers a streamed
// request with a short Anthropic event stream, any other with the message.
let bigAnswers = 0;
// Set to collect the bodies of the requests that follow (the huge sessions).
let captured = null;
const bigServer = createServer((req, res) => {
  // "stream" follows the messages: it is looked for in the body's last MiB
  // (the chunks that hold it, so a long body is not copied over and over).
  const last = [];
  let lastBytes = 0;
  const chunks = captured && req.url === '/v1/messages' ? [] : null;
  req.on('data', (c) => {
    if (chunks) chunks.push(c);
    last.push(c);
    lastBytes += c.length;
    while (last.length > 1 && lastBytes - last[0].length >= 1 << 20) lastBytes -= last.shift().length;
  });
  req.on('end', () => {
    if (chunks) captured.push(Buffer.concat(chunks));
    const tail = Buffer.concat(last).toString('latin1');
    const streamed = tail.includes('"stream":true');
    const text = `answer-big-${++bigAnswers}`;
    const usage = { input_tokens: 10, output_tokens: 3, cache_creation_input_tokens: 0, cache_read_input_tokens: 0 };
    const message = { id: `msg_${bigAnswers}`, type: 'message', role: 'assistant', model: MODEL, content: [], stop_reason: null, stop_sequence: null, usage };
    if (!streamed) {
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ ...message, content: [{ type: 'text', text }], stop_reason: 'end_turn' }));
      return;
    }
    const event = (type, data) => `event: ${type}\ndata: ${JSON.stringify({ type, ...data })}\n\n`;
    res.writeHead(200, { 'content-type': 'text/event-stream' });
    res.end(event('message_start', { message }) +
      event('content_block_start', { index: 0, content_block: { type: 'text', text: '' } }) +
      event('content_block_delta', { index: 0, delta: { type: 'text_delta', text } }) +
      event('content_block_stop', { index: 0 }) +
      event('message_delta', { delta: { stop_reason: 'end_turn', stop_sequence: null }, usage }) +
      event('message_stop', {}));
  });
});
await new Promise((r) => bigServer.listen(0, '127.0.0.1', r));
const bigConfig = join(process.env.HOME, 'big-config');
mkdirSync(bigConfig, { recursive: true });
writeFileSync(join(bigConfig, 'velloq.json'), JSON.stringify(velloqConfig({
  baseUrl: `http://127.0.0.1:${bigServer.address().port}`, models: [MODEL],
})));
// The second turn on a huge resumed session against curl sending its body.
const hugeResults = [];
for (const mb of HUGE_MB) {
  const huge = grow(`huge-${mb}`, { bytes: mb * 1e6, output: 16 * 1024 });
  const bodyFile = join(process.cwd(), `huge-${mb}-body.json`);
  const velqMs = [];
  const curlMs = [];
  let bodyBytes = 0;
  for (let i = 0; i < HUGE_RUNS; i++) {
    captured = [];
    const copy = fresh(huge);
    const r = await run(velq, ['--model', MODEL, '--resume', copy], {
      input: 'first\nsecond\n/exit\n', env: { VELLOQ_CONFIG_HOME: bigConfig },
    });
    const answers = Object.keys(r.shown).map(Number).sort((a, b) => a - b);
    if (answers.length < 2 || captured.length < 2) throw new Error(`no second turn on the ${mb} MB session: ${r.stdout.slice(-2000)} ${r.stderr.slice(-2000)}`);
    const [first, second] = answers.slice(-2);
    velqMs.push(r.cpu[second] - r.cpu[first]);
    const body = captured.at(-1);
    captured = null;
    bodyBytes = body.length;
    writeFileSync(bodyFile, body);
    rmSync(copy);
    // curl as velq sends: one POST of the body, the reply read to its end.
    const c = await run(maxrss, ['curl', '-sS', '-o', '/dev/null', '-H', 'content-type: application/json',
      '--data-binary', `@${bodyFile}`, `http://127.0.0.1:${bigServer.address().port}/v1/messages`],
    { env: { MAXRSS_CPU: '1' } });
    const m = c.stderr.match(/cpu_ms ([\d.]+)/);
    if (!m) throw new Error(`maxrss printed no CPU time: ${c.stderr}`);
    curlMs.push(Number(m[1]));
  }
  rmSync(bodyFile);
  rmSync(huge);
  const ratio = median(velqMs) / median(curlMs);
  hugeResults.push({ mb, ratio });
  console.log(`second turn on a resumed ${mb} MB session (body ${(bodyBytes / 1e6).toFixed(1)} MB): velq CPU ` +
    `${velqMs.map((x) => x.toFixed(0)).join('/')} ms, curl sending the body ${curlMs.map((x) => x.toFixed(0)).join('/')} ms, ` +
    `median ratio ${ratio.toFixed(2)} (target at most ${MAX_CURL_RATIO}: ${ratio <= MAX_CURL_RATIO ? 'met' : 'MISSED'})`);
}

const big = grow('big', { bytes: BIG_BYTES, output: 16 * 1024 });
const bigMb = statSync(big).size / 1048576;
// maxrss prints the child's peak in KiB on its own standard output (the
// child's goes to /dev/null).
async function peak(args, options = {}) {
  const r = await run(maxrss, [velq, '--model', MODEL, ...args], { ...options, env: { ...options.env, VELLOQ_CONFIG_HOME: bigConfig } });
  const kib = Number(r.stdout.trim());
  if (!Number.isFinite(kib)) throw new Error(`maxrss printed no figure: ${r.stdout} ${r.stderr}`);
  return kib / 1024;
}
const resumeMib = await peak(['--resume', fresh(big)], { input: '/exit\n' });
const turn = { input: 'next\n/exit\n' };
const turnMib = await peak(['--resume', fresh(big)], turn);
// Each kind once more without maxrss, to see that it did its work.
async function check(args, options, marker, what) {
  const r = await run(velq, ['--model', MODEL, ...args], { ...options, env: { ...options.env, VELLOQ_CONFIG_HOME: bigConfig } });
  if (!r.stdout.includes(marker)) throw new Error(`${what}: ${r.stdout.slice(-2000)} ${r.stderr.slice(-2000)}`);
}
await check(['--resume', fresh(big)], turn, 'answer-big-', 'the turn on the large session did not answer');
const auto = { ...turn, env: { CLAUDE_CODE_AUTO_COMPACT_INPUT_TOKENS: '1' } };
const autoMib = await peak(['--resume', fresh(big)], auto);
await check(['--resume', fresh(big)], auto, 'auto-compacted', 'the turn did not auto-compact');
const compactMib = await peak(['--resume', fresh(big), '/compact']);
const turnRatio = turnMib / bigMb;
console.log(`peak RSS on a ${bigMb.toFixed(1)} MiB session: turn ${turnMib.toFixed(1)} MiB ` +
  `(${turnRatio.toFixed(2)}x the session, target at most ${MAX_TURN_RATIO}x: ${turnRatio <= MAX_TURN_RATIO ? 'met' : 'MISSED'}), ` +
  `turn with auto-compaction ${autoMib.toFixed(1)} MiB, /compact ${compactMib.toFixed(1)} MiB ` +
  `(${(turnMib / bigMb).toFixed(2)}x / ${(autoMib / bigMb).toFixed(2)}x / ${(compactMib / bigMb).toFixed(2)}x the session); ` +
  `the resume alone (/exit) ${resumeMib.toFixed(1)} MiB`);

await server.close();
bigServer.close();
let failed = false;
if (ratio > MAX_RATIO) {
  console.log(`FAIL: a turn over ${LARGE} messages costs ${ratio.toFixed(2)}x one over ${SMALL}`);
  failed = true;
}
for (const { mb, ratio: r } of hugeResults) {
  if (r > MAX_CURL_RATIO) {
    console.log(`FAIL: the second turn on the ${mb} MB session costs ${r.toFixed(2)}x the CPU time curl takes to send its body`);
    failed = true;
  }
}
if (turnRatio > MAX_TURN_RATIO) {
  console.log(`FAIL: a turn on the ${bigMb.toFixed(1)} MiB session peaks at ${turnMib.toFixed(1)} MiB (${turnRatio.toFixed(2)}x)`);
  failed = true;
}
process.exit(failed ? 1 : 0);
