// `velq prompt` streaming a long Markdown answer from the e2e mock model
// server to /dev/null, against `cmark-gfm` rendering the same text to
// /dev/null, alternated in rounds. Four answers: 1 MB and 10 MB, each once
// without a single blank line and once in paragraphs; then 4 MB of the
// same prose as one line without any line end, against the same 4 MB with
// its line ends (velq against velq). Prints per-round times and exits 1
// when a target is missed.
//   node bench/stream_render.mjs VELQ ROUNDS MAX_RATIO MAX_GROWTH SCRATCH [MAX_ONE_LINE]
// Run with HOME and VELLOQ_CONFIG_HOME set (bench/stream_render.sh does it).
import { spawn } from 'node:child_process';
import { openSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MockModelServer, reply } from '../tests/e2e/lib/mock-model-server.mjs';
import { anthropicStreamEvents, sseFrame } from '../tests/e2e/lib/mock/anthropic.mjs';
import { velloqConfig } from '../tests/e2e/lib/velq.mjs';

const [velq, roundsArg, maxRatioArg, maxGrowthArg, scratch, maxOneLineArg] = process.argv.slice(2);
const MAX_ONE_LINE = Number(maxOneLineArg ?? 2);
const ROUNDS = Number(roundsArg);
const MAX_RATIO = Number(maxRatioArg);
const MAX_GROWTH = Number(maxGrowthArg);
const MB = 1024 * 1024;
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms

// Prose lines of about 70 bytes; `paragraphs` puts a blank line after every
// fifth line.
function answer(bytes, paragraphs) {
  const words = ['stream', 'render', 'markdown', 'terminal', 'velq', 'delta', 'cut', 'point', 'linear', 'scan'];
  const lines = [];
  let size = 0;
  for (let i = 0; size < bytes; i++) {
    let line = `Line ${i}:`;
    for (let w = 0; line.length < 70; w++) line += ` ${words[(i * 7 + w) % words.length]}`;
    lines.push(line);
    size += line.length + 1;
    if (paragraphs && i % 5 === 4) {
      lines.push('');
      size += 1;
    }
  }
  return `${lines.join('\n')}\n`;
}

const cases = [];
const lineEnds = answer(4 * MB, false);
const oneLine = lineEnds.slice(0, -1).replaceAll('\n', ' ');
for (const [name, size, given] of [
  ['no blank lines', 1], ['no blank lines', 10], ['paragraphs', 1], ['paragraphs', 10],
  ['line ends', 4, lineEnds], ['one line', 4, oneLine],
]) {
  const text = given ?? answer(size * MB, name === 'paragraphs');
  const file = join(scratch, `answer-${name.replaceAll(' ', '-')}-${size}.md`);
  writeFileSync(file, text);
  // The stream is made once: deltas of 64 characters, as a fast model
  // sends them, written by the mock as they are.
  const events = anthropicStreamEvents({ content: [{ type: 'text', text }], deltaSize: 64 }, { body: {} }, 1);
  const body = events.map(([event, data]) => sseFrame(event, data)).join('');
  cases.push({ name, size, file, body, velq: [], cmark: [] });
}

const server = await MockModelServer.start({ providers: ['anthropic'] });
writeFileSync(join(process.env.VELLOQ_CONFIG_HOME, 'velloq.json'), JSON.stringify(velloqConfig({ baseUrl: server.baseUrl })));
const devNull = openSync('/dev/null', 'w');

function run(command, args) {
  return new Promise((resolve, reject) => {
    const start = now();
    const child = spawn(command, args, { stdio: ['ignore', devNull, 'pipe'] });
    let stderr = '';
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`${command} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolve(now() - start);
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};
const cmarkArgs = (file) => ['-e', 'table', '-e', 'strikethrough', '-e', 'tasklist', '-e', 'autolink', file];

for (let round = 1; round <= ROUNDS; round++) {
  for (const c of cases) {
    server.queue(reply.raw({ body: c.body }));
    c.velq.push(await run(velq, ['prompt', 'write it all']));
    c.cmark.push(await run('cmark-gfm', cmarkArgs(c.file)));
    console.log(`round ${round}  ${c.name.padEnd(14)} ${String(c.size).padStart(2)} MB  velq ${c.velq.at(-1).toFixed(0).padStart(6)} ms` +
      `  cmark-gfm ${c.cmark.at(-1).toFixed(0).padStart(5)} ms  ${(c.velq.at(-1) / c.cmark.at(-1)).toFixed(2)}x`);
  }
}

let failed = false;
for (const c of cases) {
  const ratio = median(c.velq.map((v, i) => v / c.cmark[i]));
  const ok = ratio <= MAX_RATIO;
  failed ||= !ok;
  console.log(`${c.name.padEnd(14)} ${String(c.size).padStart(2)} MB: median velq / cmark-gfm ${ratio.toFixed(2)}x (target <= ${MAX_RATIO}x)${ok ? '' : '  MISSED'}`);
}
for (const name of ['no blank lines', 'paragraphs']) {
  const [one, ten] = [1, 10].map((size) => cases.find((c) => c.name === name && c.size === size));
  const growth = median(ten.velq) / median(one.velq);
  const ok = growth <= MAX_GROWTH;
  failed ||= !ok;
  console.log(`${name.padEnd(14)}: velq 10 MB / 1 MB ${growth.toFixed(2)}x (target <= ${MAX_GROWTH}x)${ok ? '' : '  MISSED'}`);
}
{
  const [ends, line] = ['line ends', 'one line'].map((name) => cases.find((c) => c.name === name));
  const ratio = median(line.velq.map((v, i) => v / ends.velq[i]));
  const ok = ratio <= MAX_ONE_LINE;
  failed ||= !ok;
  console.log(`one 4 MB line / the same with line ends: velq ${ratio.toFixed(2)}x (target <= ${MAX_ONE_LINE}x)${ok ? '' : '  MISSED'}`);
}
await server.close?.();
process.exit(failed ? 1 : 0);
