// 100,000 text deltas of one ACP prompt turn, streamed by the test agent's
// scripted delegate through the observer, the turn's channel and the line
// writer, read by a node reader that counts lines; against the same reader
// fed 100,000 ready-made update lines by a plain writer (the same binary,
// one write per line) in the same round. Prints each round's rates and
// exits 1 when the median ratio (turn / plain) is below the limit.
//   node bench/acp_updates.mjs ROUNDS MIN_RATIO AGENT
import { spawn } from 'node:child_process';

const [rounds, minRatio, agent] = process.argv.slice(2);
const DELTAS = 100000;

// Lines per second until `done(line)` says the last line arrived.
function measure(env, send, done) {
  return new Promise((resolve, reject) => {
    const child = spawn(agent, [], { stdio: ['pipe', 'pipe', 'ignore'], env: { ...process.env, ...env } });
    let buffered = '';
    let lines = 0;
    let start;
    child.stdout.setEncoding('utf8');
    child.stdout.on('data', (chunk) => {
      buffered += chunk;
      let nl;
      while ((nl = buffered.indexOf('\n')) >= 0) {
        const line = buffered.slice(0, nl);
        buffered = buffered.slice(nl + 1);
        lines += 1;
        if (done(line, lines)) {
          const seconds = Number(process.hrtime.bigint() - start) / 1e9;
          child.stdin.end();
          child.kill('SIGTERM');
          resolve({ rate: lines / seconds, lines });
          return;
        }
      }
    });
    child.on('error', reject);
    start = process.hrtime.bigint();
    send(child.stdin);
  });
}

const turn = () => measure(
  { ACP_FAKE_SCRIPT: JSON.stringify({ run_prompt_with_prompter: { textDeltas: DELTAS } }) },
  (stdin) => {
    stdin.write('{"jsonrpc":"2.0","id":1,"method":"session/new","params":{"cwd":"/w","mcpServers":[]}}\n');
    stdin.write('{"jsonrpc":"2.0","id":2,"method":"session/prompt","params":{"sessionId":"sess-1","prompt":[{"type":"text","text":"go"}]}}\n');
  },
  (line) => line.startsWith('{"jsonrpc":"2.0","id":2,'),
);
const plain = () => measure({ ACP_PLAIN_LINES: String(DELTAS) }, () => {}, (_line, count) => count === DELTAS);

const ratios = [];
for (let round = 0; round < Number(rounds); round++) {
  const a = await turn();
  const b = await plain();
  if (a.lines < DELTAS) throw new Error(`the turn sent ${a.lines} lines`);
  ratios.push(a.rate / b.rate);
  console.log(`round ${round + 1}: turn ${Math.round(a.rate)} updates/s, plain ${Math.round(b.rate)} lines/s, ratio ${(a.rate / b.rate).toFixed(3)}`);
}
ratios.sort((x, y) => x - y);
const median = ratios[Math.floor(ratios.length / 2)];
console.log(`median ratio ${median.toFixed(3)} (limit ${minRatio})`);
process.exit(median >= Number(minRatio) ? 0 : 1);
