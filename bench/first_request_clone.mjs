// The second `velq prompt hi` in a fresh clone against `curl` posting the
// body velq sent, both to the e2e mock model server in this process,
// alternated run by run in rounds. Each run clones the origin anew (not
// timed) and runs velq once there first (not timed either: that run's
// probes see the stale index a clone leaves and start the refresh); the
// refresh is let finish before the timed run, as a user's next run would
// find it. Prints per-round medians and exits 1 when the ratio is missed.
//   node bench/first_request_clone.mjs VELQ ORIGIN ROUNDS RUNS MAX_RATIO
// Run from an empty folder, with HOME and VELLOQ_CONFIG_HOME set
// (bench/first_request_clone.sh does all of it).
import { execFileSync, spawn } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { MockModelServer, reply } from '../tests/e2e/lib/mock-model-server.mjs';
import { anthropicRoutes } from '../tests/e2e/lib/mock/anthropic.mjs';
import { velloqConfig } from '../tests/e2e/lib/velq.mjs';

const [velq, origin, roundsArg, runsArg, maxRatioArg] = process.argv.slice(2);
const ROUNDS = Number(roundsArg);
const RUNS = Number(runsArg);
const MAX_RATIO = Number(maxRatioArg);
const now = () => Number(process.hrtime.bigint()) / 1e6; // ms
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const server = await MockModelServer.start({ providers: [] });
const served = [];
for (const route of anthropicRoutes()) {
  server.route({
    ...route,
    handle: async (ctx) => {
      served.push({ route: route.name, request: ctx.request });
      if (route.name === 'anthropic.messages' && server.pending === 0) server.queue(reply.text(`answer-${served.length}`));
      return route.handle(ctx);
    },
  });
}
writeFileSync(join(process.env.VELLOQ_CONFIG_HOME, 'velloq.json'), JSON.stringify(velloqConfig({ baseUrl: server.baseUrl })));
const messages = () => served.filter((e) => e.route === 'anthropic.messages');

function run(command, args, cwd) {
  return new Promise((resolve, reject) => {
    const start = now();
    const child = spawn(command, args, { cwd, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (c) => (stdout += c));
    child.stderr.on('data', (c) => (stderr += c));
    child.on('error', reject);
    child.on('close', (code) => {
      if (code !== 0) reject(new Error(`${command} ${args.join(' ')} exited ${code}: ${stderr}`));
      else resolve({ ms: now() - start, stdout });
    });
  });
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
};

let clones = 0;
// A fresh clone that velq has run in once, its refresh done.
async function preparedClone() {
  const dir = join(process.cwd(), `clone-${++clones}`);
  execFileSync('git', ['clone', '-q', origin, dir]);
  const first = await run(velq, ['prompt', 'hi'], dir);
  if (!first.stdout.includes('answer-')) throw new Error(`velq prompt hi did not answer: ${first.stdout}`);
  for (let i = 0; i < 500 && existsSync(join(dir, '.git', 'index.lock')); i++) await sleep(10);
  return dir;
}

// The body curl sends: what velq sent on a second run.
const sample = await preparedClone();
await run(velq, ['prompt', 'hi'], sample);
const recorded = messages().at(-1).request;
const bodyFile = join(process.env.HOME, 'body.json');
writeFileSync(bodyFile, recorded.rawBody);
const skip = new Set(['host', 'content-length', 'connection', 'transfer-encoding', 'accept-encoding']);
const curlArgs = ['-sS', '--fail', '-o', '/dev/null', '-X', 'POST', `${server.baseUrl}/v1/messages`, '--data-binary', `@${bodyFile}`];
for (const [name, value] of Object.entries(recorded.headers)) {
  if (!skip.has(name)) curlArgs.push('-H', `${name}: ${value}`);
}
rmSync(sample, { recursive: true, force: true });

console.log(`${'round'.padStart(5)}  ${'second velq run'.padStart(15)}  ${'curl'.padStart(9)}  ratio`);
const ratios = [];
for (let round = 1; round <= ROUNDS; round++) {
  const times = { velq: [], curl: [] };
  for (let i = 0; i < RUNS; i++) {
    const dir = await preparedClone();
    times.velq.push((await run(velq, ['prompt', 'hi'], dir)).ms);
    times.curl.push((await run('curl', curlArgs, dir)).ms);
    rmSync(dir, { recursive: true, force: true });
  }
  const v = median(times.velq);
  const c = median(times.curl);
  ratios.push(v / c);
  console.log(`${String(round).padStart(5)}  ${v.toFixed(1).padStart(12)} ms  ${c.toFixed(1).padStart(6)} ms  ${(v / c).toFixed(2)}x`);
}
const ratio = median(ratios);
console.log(`median ratio second velq prompt hi in a fresh clone / curl: ${ratio.toFixed(2)}x (target <= ${MAX_RATIO.toFixed(1)}x)`);
await server.close();
const ok = ratio <= MAX_RATIO;
console.log('fresh-clone first-request target: ' + (ok ? 'met' : 'MISSED'));
process.exit(ok ? 0 : 1);
