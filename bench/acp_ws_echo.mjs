// 2,000 sequential "initialize" round trips over one WebSocket (each request
// sent only after the previous answer arrived) to `velq acp serve`, against
// a node `ws` echo server (every text message sent straight back) in the
// same rounds. Both servers run as processes of their own on loopback ports
// they pick. Prints each round's median round trip and exits 1 when the
// median of the per-round ratios is above the limit.
//   node bench/acp_ws_echo.mjs ROUNDS MAX_RATIO VELQ
import { spawn } from 'node:child_process';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const [rounds, maxRatio, velq] = process.argv.slice(2);
const TRIPS = 2000;
const WARM_UP = 50;
const e2e = join(dirname(fileURLToPath(import.meta.url)), '..', 'tests', 'e2e', 'package.json');
const wsPath = createRequire(e2e).resolve('ws');
const WebSocket = createRequire(e2e)('ws');
const ECHO = `
  const { WebSocketServer } = require(${JSON.stringify(wsPath)});
  const server = new WebSocketServer({ host: '127.0.0.1', port: 0 });
  server.on('listening', () => process.stderr.write('listening on http://127.0.0.1:' + server.address().port + '\\n'));
  server.on('connection', (ws) => ws.on('message', (data, isBinary) => ws.send(data, { binary: isBinary })));
`;

// Starts a server process and resolves with its port and the token velq
// asks for (none from the echo server), read from the listening line on
// its standard error.
function startServer(command, args) {
  const child = spawn(command, args, { stdio: ['ignore', 'ignore', 'pipe'] });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stderr.setEncoding('utf8');
    child.stderr.on('data', (chunk) => {
      text += chunk;
      const m = /listening on http:\/\/127\.0\.0\.1:(\d+)\/?(?:\?token=([0-9a-f]+))?\n/.exec(text);
      if (m) resolve({ child, port: Number(m[1]), token: m[2] });
    });
    child.on('exit', (code) => reject(new Error(`${command} exited (${code}) before listening:\n${text}`)));
  });
}

// Median round trip in microseconds, after checking every answer.
async function measure(url, check) {
  const ws = new WebSocket(url);
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  let waiting = null;
  ws.on('message', (data) => waiting(data.toString()));
  const times = [];
  for (let i = 0; i < TRIPS + WARM_UP; i++) {
    const request = `{"jsonrpc":"2.0","id":${i},"method":"initialize","params":{"protocolVersion":1}}`;
    const start = process.hrtime.bigint();
    const answer = await new Promise((resolve) => {
      waiting = resolve;
      ws.send(request);
    });
    const elapsed = Number(process.hrtime.bigint() - start) / 1000;
    check(answer, i);
    if (i >= WARM_UP) times.push(elapsed);
  }
  ws.close();
  times.sort((a, b) => a - b);
  return times[Math.floor(times.length / 2)];
}

const agentCheck = (text, id) => {
  const reply = JSON.parse(text);
  if (reply.id !== id || !reply.result || reply.result.protocolVersion !== 1) throw new Error(`unexpected answer: ${text}`);
};
const echoCheck = (text, id) => {
  if (JSON.parse(text).id !== id) throw new Error(`unexpected echo: ${text}`);
};

const agent = await startServer(velq, ['acp', 'serve', '--port', '0']);
const echo = await startServer(process.execPath, ['-e', ECHO]);
const ratios = [];
try {
  console.log(`${'round'.padStart(5)}  ${'velq'.padStart(10)}  ${'echo'.padStart(10)}  ratio`);
  for (let n = 1; n <= Number(rounds); n++) {
    const a = await measure(`ws://127.0.0.1:${agent.port}/ws?token=${agent.token}`, agentCheck);
    const e = await measure(`ws://127.0.0.1:${echo.port}/`, echoCheck);
    ratios.push(a / e);
    console.log(`${String(n).padStart(5)}  ${a.toFixed(1).padStart(7)} us  ${e.toFixed(1).padStart(7)} us  ${(a / e).toFixed(2)}x`);
  }
} finally {
  agent.child.kill('SIGTERM');
  echo.child.kill('SIGTERM');
}
ratios.sort((x, y) => x - y);
const ratio = ratios[Math.floor(ratios.length / 2)];
console.log(`median ratio ACP initialize round trip over WebSocket / node ws echo: ${ratio.toFixed(2)}x (target <= ${maxRatio}x)`);
console.log('ACP WebSocket round-trip target: ' + (ratio <= Number(maxRatio) ? 'met' : 'MISSED'));
process.exit(ratio <= Number(maxRatio) ? 0 : 1);
