// `velq --resume FILE` into the piped REPL ("/exit" on standard input,
// standard output read through a pipe) against `cat FILE` read the same
// way, alternated in rounds, on a session of about SESSION_MB megabytes
// grown from one velq itself wrote: turns of a prompt, a short Markdown
// answer with a tool call, and the tool's output (bash output of 200 B to
// 24 KB, now and then a read_file of up to 200 KB, Unicode and escapes in
// both). OTHERS older copies of it under other ids share the store, and
// `velq --resume latest` (which picks FILE among them) runs in the same
// rounds, as does the listing `velq --resume`. Prints per-round times and
// exits 1 when velq's median rate is below MIN_MB_PER_S or the median of
// the per-round ratios latest / FILE is above MAX_LATEST_RATIO.
//   node bench/resume_repl.mjs VELQ ROUNDS SESSION_MB MIN_MB_PER_S OTHERS MAX_LATEST_RATIO
// Run from an empty folder with HOME and VELLOQ_CONFIG_HOME set
// (bench/resume_repl.sh does it).
import { spawn } from 'node:child_process';
import { closeSync, openSync, readdirSync, readSync, statSync, utimesSync, writeSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MockModelServer, reply } from '../tests/e2e/lib/mock-model-server.mjs';
import { velloqConfig } from '../tests/e2e/lib/velq.mjs';

const [velq, roundsArg, sessionMbArg, minRateArg, othersArg, maxLatestArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);
const SESSION_BYTES = Number(sessionMbArg) * 1e6;
const MIN_RATE = Number(minRateArg);
const OTHERS = Number(othersArg);
const MAX_LATEST_RATIO = Number(maxLatestArg);
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms

const server = await MockModelServer.start({ providers: ['anthropic'] });
writeFileSync(join(process.env.VELLOQ_CONFIG_HOME, 'velloq.json'), JSON.stringify(velloqConfig({ baseUrl: server.baseUrl })));

// Runs `command` with `input` on standard input; its standard output is read
// through a pipe and counted. Resolves to { ms, bytes, stdout head }.
function run(command, args, input) {
  return new Promise((resolve, reject) => {
    const start = now();
    const child = spawn(command, args, { stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] });
    let bytes = 0;
    let head = '';
    let stderr = '';
    child.stdout.on('data', (c) => {
      bytes += c.length;
      if (head.length < 4096) head += c.toString('utf8', 0, Math.min(c.length, 4096));
    });
    child.stderr.on('data', (c) => (stderr += c));
    if (input !== undefined) child.stdin.end(input);
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`${command} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolve({ ms: now() - start, bytes, head });
    });
  });
}

// The session velq writes for one prompt, then grown to the size wanted.
server.queue(reply.text('ready'));
await run(velq, ['prompt', 'hi']);
const sessions = join(process.cwd(), '.velq', 'sessions');
const [fingerprint] = readdirSync(sessions);
const [name] = readdirSync(join(sessions, fingerprint)).filter((n) => n.endsWith('.jsonl'));
const file = join(sessions, fingerprint, name);

let seed = 12345;
const random = (n) => {
  seed = (seed * 1103515245 + 12345) % 2147483648;
  return seed % n;
};
const outputLines = [
  'src/runtime/session/session.cpp:42:  auto value = JsonValue::parse(line);\n',
  '    if (!value) return std::unexpected(fmt_error("invalid \\"record\\""));\n',
  '2026-01-12T10:14:03Z INFO  worker\tqueue=default\tjobs=17 \u2713 done\n',
  '// Kommentar: Größe prüfen \u2014 日本語 🙂\n',
  'drwxr-xr-x  5 dev dev  4096 Jan 12 10:14 .git\n',
  '\u001b[32mPASS\u001b[0m tests/unit/runtime/session (0.42 s)\n',
];
const output = (bytes) => {
  let out = '';
  while (out.length < bytes) out += outputLines[random(outputLines.length)];
  return out;
};
const record = (role, blocks) => `${JSON.stringify({ message: { blocks, role }, type: 'message' })}\n`;

const fd = openSync(file, 'a');
let size = statSync(file).size;
let chunk = '';
for (let turn = 0; size < SESSION_BYTES; turn++) {
  const id = `toolu_${turn}`;
  const read = turn % 10 === 9;
  const lines = [
    record('user', [{ type: 'text', text: `Please look at failing test ${turn} and fix the off-by-one in the loader.` }]),
    record('assistant', [
      { type: 'text', text: `I'll ${read ? 'read the loader' : 'run the tests'} first.\n\n- step **${turn}**\n- then \`fix\`` },
      read
        ? { type: 'tool_use', id, name: 'read_file', input: JSON.stringify({ path: 'src/loader.cpp' }) }
        : { type: 'tool_use', id, name: 'bash', input: JSON.stringify({ command: 'ctest --output-on-failure -R session' }) },
    ]),
  ];
  const text = output(read ? 20000 + random(180000) : 200 + random(24 * 1024));
  const result = read
    ? { type: 'text', file: { filePath: '/home/dev/project/src/loader.cpp', content: text, numLines: text.split('\n').length, startLine: 1, totalLines: text.split('\n').length } }
    : { stdout: text, stderr: '', interrupted: false, isImage: false, noOutputExpected: false };
  lines.push(record('tool', [{ type: 'tool_result', tool_use_id: id, tool_name: read ? 'read_file' : 'bash', output: JSON.stringify(result, null, 2), is_error: false }]));
  for (const line of lines) {
    chunk += line;
    size += Buffer.byteLength(line);
  }
  if (chunk.length > 1 << 22) {
    writeSync(fd, chunk);
    chunk = '';
  }
}
writeSync(fd, chunk);
closeSync(fd);
const mb = statSync(file).size / 1e6;

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

// The other sessions: the same turns under another id, a day and more
// older (in their meta record and by their file time), so FILE is latest.
const metaLine = (() => {
  const head = Buffer.alloc(1 << 16);
  const f = openSync(file, 'r');
  const n = readSync(f, head, 0, head.length, 0);
  closeSync(f);
  return head.subarray(0, head.subarray(0, n).indexOf(10) + 1);
})();
const meta = JSON.parse(metaLine.toString('utf8'));
const storeFiles = [file];
for (let i = 1; i <= OTHERS; i++) {
  const id = `${meta.session_id}-other-${i}`;
  const older = meta.updated_at_ms - (24 + i) * 3600e3;
  const copy = join(sessions, fingerprint, `${id}.jsonl`);
  const out = openSync(copy, 'w', 0o600);
  writeSync(out, `${JSON.stringify({ ...meta, session_id: id, created_at_ms: older, updated_at_ms: older })}\n`);
  const from = openSync(file, 'r');
  const buf = Buffer.alloc(1 << 22);
  for (let pos = metaLine.length, n; (n = readSync(from, buf, 0, buf.length, pos)) > 0; pos += n) writeSync(out, buf, 0, n);
  closeSync(from);
  closeSync(out);
  utimesSync(copy, older / 1000, older / 1000);
  storeFiles.push(copy);
}
const storeMb = storeFiles.reduce((sum, f) => sum + statSync(f).size, 0) / 1e6;

// The replay must show the conversation's end, and FILE must be latest.
const check = await run(velq, ['--resume', file], '/exit\n');
if (!check.head.includes('Please look at failing test') && !check.head.includes('ctest')) {
  throw new Error(`the resumed REPL showed no replay:\n${check.head}`);
}
const listed = JSON.parse((await run(velq, ['--output-format', 'json', '--resume'])).head);
if (listed.sessions.length !== OTHERS + 1 || listed.sessions[0].path !== file) {
  throw new Error(`the listing does not put ${file} first among ${OTHERS + 1} sessions:\n${JSON.stringify(listed)}`);
}

console.log(`session ${mb.toFixed(1)} MB; store of ${OTHERS + 1} sessions, ${storeMb.toFixed(1)} MB`);
console.log(`${'round'.padStart(5)}  ${'--resume FILE'.padStart(13)}  ${'cat'.padStart(9)}  ${'velq MB/s'.padStart(9)}  ` +
  `${'ratio'.padStart(6)}  ${'--resume latest'.padStart(15)}  ${'latest/FILE'.padStart(11)}  ${'listing'.padStart(9)}  ` +
  `${'cat store'.padStart(9)}`);
const velqMs = [];
const ratios = [];
const latestRatios = [];
const listMs = [];
const catStoreMs = [];
for (let round = 1; round <= ROUNDS; round++) {
  const v = (await run(velq, ['--resume', file], '/exit\n')).ms;
  const c = (await run('cat', [file])).ms;
  const l = (await run(velq, ['--resume', 'latest'], '/exit\n')).ms;
  const list = (await run(velq, ['--resume'])).ms;
  const catStore = (await run('cat', storeFiles)).ms;
  velqMs.push(v);
  ratios.push(v / c);
  latestRatios.push(l / v);
  listMs.push(list);
  catStoreMs.push(catStore);
  console.log(`${String(round).padStart(5)}  ${v.toFixed(0).padStart(10)} ms  ${c.toFixed(0).padStart(6)} ms  ` +
    `${(mb / (v / 1000)).toFixed(0).padStart(9)}  ${(v / c).toFixed(2).padStart(5)}x  ${l.toFixed(0).padStart(12)} ms  ` +
    `${(l / v).toFixed(2).padStart(10)}x  ${list.toFixed(0).padStart(6)} ms  ${catStore.toFixed(0).padStart(6)} ms`);
}
await server.close();
const rate = mb / (median(velqMs) / 1000);
const latestRatio = median(latestRatios);
console.log(`median resume rate: ${rate.toFixed(0)} MB/s (target >= ${MIN_RATE} MB/s), ${median(ratios).toFixed(2)}x cat`);
console.log(`median --resume latest / --resume FILE: ${latestRatio.toFixed(2)}x (target <= ${MAX_LATEST_RATIO}x)`);
console.log(`median listing of ${OTHERS + 1} sessions: ${median(listMs).toFixed(0)} ms, ` +
  `${(median(listMs) / median(catStoreMs)).toFixed(2)}x cat of the store (${median(catStoreMs).toFixed(0)} ms)`);
const met = rate >= MIN_RATE && latestRatio <= MAX_LATEST_RATIO;
console.log('resume target: ' + (rate >= MIN_RATE ? 'met' : 'MISSED'));
console.log('latest target: ' + (latestRatio <= MAX_LATEST_RATIO ? 'met' : 'MISSED'));
process.exit(met ? 0 : 1);
