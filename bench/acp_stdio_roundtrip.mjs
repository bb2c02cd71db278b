// 2,000 sequential "initialize" round trips over an agent's standard input
// and output (each request written only after the previous answer arrived),
// against a node NDJSON echo (readline, write the line back) in the same
// rounds. Prints each round's median round trip and exits 1 when the median
// of the per-round ratios is above the limit.
//   node bench/acp_stdio_roundtrip.mjs ROUNDS MAX_RATIO AGENT [ARGS...]
import { spawn } from 'node:child_process';
import { fileURLToPath } from 'node:url';

const [rounds, maxRatio, ...agent] = process.argv.slice(2);
const TRIPS = 2000;
const ECHO = `
  const rl = require('node:readline').createInterface({ input: process.stdin });
  rl.on('line', (line) => process.stdout.write(line + '\\n'));
`;

// Median round trip in microseconds, after checking every answer.
async function measure(command, args, check) {
  const child = spawn(command, args, { stdio: ['pipe', 'pipe', 'inherit'] });
  const times = [];
  let buffered = '';
  let resolveLine;
  child.stdout.setEncoding('utf8');
  child.stdout.on('data', (chunk) => {
    buffered += chunk;
    if (buffered.includes('\n') && resolveLine) resolveLine();
  });
  const nextLine = async () => {
    while (!buffered.includes('\n')) await new Promise((r) => (resolveLine = r));
    const nl = buffered.indexOf('\n');
    const line = buffered.slice(0, nl);
    buffered = buffered.slice(nl + 1);
    return line;
  };
  for (let i = 0; i < TRIPS + 50; i++) {
    const request = `{"jsonrpc":"2.0","id":${i},"method":"initialize","params":{"protocolVersion":1}}\n`;
    const start = process.hrtime.bigint();
    child.stdin.write(request);
    const line = await nextLine();
    const elapsed = Number(process.hrtime.bigint() - start) / 1000;
    check(line, i);
    if (i >= 50) times.push(elapsed);  // the first 50 warm up
  }
  child.stdin.end();
  await new Promise((r) => child.on('close', r));
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const agentCheck = (line, id) => {
  const reply = JSON.parse(line);
  if (reply.id !== id || !reply.result || reply.result.protocolVersion !== 1) {
    throw new Error(`unexpected answer: ${line}`);
  }
};
const echoCheck = (line, id) => {
  if (JSON.parse(line).id !== id) throw new Error(`unexpected echo: ${line}`);
};

const ratios = [];
console.log(`${'round'.padStart(5)}  ${'agent'.padStart(10)}  ${'echo'.padStart(10)}  ratio`);
for (let n = 1; n <= Number(rounds); n++) {
  const a = await measure(agent[0], agent.slice(1), agentCheck);
  const e = await measure(process.execPath, ['-e', ECHO], echoCheck);
  ratios.push(a / e);
  console.log(`${String(n).padStart(5)}  ${a.toFixed(1).padStart(7)} us  ${e.toFixed(1).padStart(7)} us  ${(a / e).toFixed(2)}x`);
}
ratios.sort((x, y) => x - y);
const ratio = ratios[Math.floor(ratios.length / 2)];
console.log(`median ratio ACP initialize round trip / node echo: ${ratio.toFixed(2)}x (target <= ${maxRatio}x)`);
console.log('ACP stdio round-trip target: ' + (ratio <= Number(maxRatio) ? 'met' : 'MISSED'));
process.exit(ratio <= Number(maxRatio) ? 0 : 1);
