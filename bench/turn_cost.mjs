// One later turn through the binary: `velq prompt --resume FILE next` on a
// session of SMALL messages against the same on one of LARGE messages
// (turns of a prompt, an answer with a tool call and a tool output of about
// 200 B), alternated in rounds, against the e2e mock model server in this
// process. A turn's own time is its wall time less the mock's time on its
// requests (from the arrival of each head to its last byte written). Then
// the peak RSS (bench/maxrss) of one turn, of one turn that auto-compacts
// and of `/compact`, each on a session of about BIG_MB megabytes. Exits 1
// when the median of the per-round ratios is above MAX_RATIO or the turn's
// peak is above MAX_TURN_MIB.
//   node bench/turn_cost.mjs VELQ MAXRSS ROUNDS RUNS SMALL LARGE BIG_MB MAX_RATIO MAX_TURN_MIB
// Run from an empty folder with HOME and VELLOQ_CONFIG_HOME set
// (bench/turn_cost.sh does it).
import { spawn } from 'node:child_process';
import { copyFileSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MockModelServer, reply } from '../tests/e2e/lib/mock-model-server.mjs';
import { anthropicRoutes } from '../tests/e2e/lib/mock/anthropic.mjs';
import { velloqConfig } from '../tests/e2e/lib/velq.mjs';

const [velq, maxrss, roundsArg, runsArg, smallArg, largeArg, bigMbArg, maxRatioArg, maxTurnArg] = process.argv.slice(2);
const [ROUNDS, RUNS, SMALL, LARGE] = [roundsArg, runsArg, smallArg, largeArg].map(Number);
const BIG_BYTES = Number(bigMbArg) * 1e6;
const MAX_RATIO = Number(maxRatioArg);
const MAX_TURN_MIB = Number(maxTurnArg);
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms

const server = await MockModelServer.start({ providers: [] });
const served = [];
for (const route of anthropicRoutes()) {
  server.route({
    ...route,
    handle: async (ctx) => {
      const entry = { arrived: Number(ctx.request.receivedAt) / 1e6, finished: undefined };
      served.push(entry);
      ctx.res.once('finish', () => (entry.finished = now()));
      if (route.name === 'anthropic.messages' && server.pending === 0) server.queue(reply.text('Done.'));
      return route.handle(ctx);
    },
  });
}
writeFileSync(join(process.env.VELLOQ_CONFIG_HOME, 'velloq.json'), JSON.stringify(velloqConfig({ baseUrl: server.baseUrl })));

function run(command, args, env = {}) {
  return new Promise((resolve, reject) => {
    const start = now();
    const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, ...env } });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`${command} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolve({ ms: now() - start, stdout, stderr });
    });
  });
}

// The session velq writes for one prompt, as the head of every session here.
await run(velq, ['prompt', 'hi']);
const sessions = join(process.cwd(), '.velq', 'sessions');
const [fingerprint] = readdirSync(sessions);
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

const small = grow('small', { count: SMALL });
const large = grow('large', { count: LARGE });
const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

async function ownTime(file) {
  const before = served.length;
  const r = await run(velq, ['prompt', '--resume', fresh(file), 'next']);
  if (!r.stdout.includes('Done.')) throw new Error(`the turn did not answer: ${r.stdout}`);
  const mock = served.slice(before).reduce((sum, e) => sum + ((e.finished ?? now()) - e.arrived), 0);
  return r.ms - mock;
}

await ownTime(small);
await ownTime(large);
const ratios = [];
console.log(`turn's own time, velq prompt --resume (${SMALL} vs ${LARGE} messages, ${statSync(large).size} bytes), ms:`);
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
console.log(`median ratio ${ratio.toFixed(2)} (at most ${MAX_RATIO})`);

// Peak RSS: a turn, a turn that auto-compacts after its reply, `/compact`.
const big = grow('big', { bytes: BIG_BYTES, output: 16 * 1024 });
const bigMb = statSync(big).size / 1048576;
async function peak(args, env = {}) {
  const r = await run(maxrss, [velq, ...args], env);
  return Number(r.stdout.trim()) / 1024;
}
const turnMib = await peak(['prompt', '--resume', fresh(big), 'next']);
const autoMib = await peak(['prompt', '--resume', fresh(big), 'next'], { CLAUDE_CODE_AUTO_COMPACT_INPUT_TOKENS: '1' });
const compactMib = await peak(['--resume', fresh(big), '/compact']);
console.log(`peak RSS on a ${bigMb.toFixed(1)} MiB session: turn ${turnMib.toFixed(1)} MiB (at most ${MAX_TURN_MIB}), ` +
  `turn with auto-compaction ${autoMib.toFixed(1)} MiB, /compact ${compactMib.toFixed(1)} MiB ` +
  `(${(turnMib / bigMb).toFixed(2)}x / ${(autoMib / bigMb).toFixed(2)}x / ${(compactMib / bigMb).toFixed(2)}x the session)`);

await server.close();
let failed = false;
if (ratio > MAX_RATIO) {
  console.log(`FAIL: a turn over ${LARGE} messages costs ${ratio.toFixed(2)}x one over ${SMALL}`);
  failed = true;
}
if (turnMib > MAX_TURN_MIB) {
  console.log(`FAIL: a turn on the ${bigMb.toFixed(1)} MiB session peaks at ${turnMib.toFixed(1)} MiB`);
  failed = true;
}
process.exit(failed ? 1 : 0);
