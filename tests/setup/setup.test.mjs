// The README's set-up on a machine whose Node.js is 18, as Debian 12 ships:
// the build's dependencies install, a clean clone builds and runs
// `scripts/run.sh --help`, and the test side brings a Node.js 20 of its own.
// The Node.js 18 and its npm 9.2 come from the npm registry (tests/setup/node18),
// cached in the checkout's .cache like the suite's own Node.js. Each test runs with a temporary
// HOME; only the compiler cache and npm's download cache are the machine's,
// so a second run costs what a warm cache costs.

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { mkdtemp, mkdir, realpath, rm, writeFile } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';
import { reply, startMockModelServer } from '../e2e/lib/mock-model-server.mjs';
import { velloqConfig } from '../e2e/lib/velq.mjs';

const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '..', '..');

const node18Bin = execFileSync('bash', [join(ROOT, 'scripts/pinned-node.sh'), join(ROOT, 'tests/setup/node18')],
  { encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] }).trim();

// The machine's caches, read before HOME changes: with a fresh HOME they would
// be empty and every run would build and download everything again.
const ccacheDir = execFileSync('ccache', ['-k', 'cache_dir'], { encoding: 'utf8' }).trim();
const npmCache = execFileSync('npm', ['config', 'get', 'cache'], { encoding: 'utf8' }).trim();

async function scratch(t) {
  const root = await realpath(await mkdtemp(join(tmpdir(), 'velq-setup-')));
  t.after(() => rm(root, { recursive: true, force: true }));
  const home = join(root, 'home');
  await mkdir(home);
  // The rest of the environment stays: a proxy's CA (NODE_EXTRA_CA_CERTS) or
  // proxy variables are what the machine needs to reach the npm registry.
  const env = {
    ...process.env,
    PATH: `${node18Bin}:${process.env.PATH}`,
    HOME: home,
    XDG_CONFIG_HOME: join(home, '.config'),
    XDG_CACHE_HOME: join(home, '.cache'),
    XDG_DATA_HOME: join(home, '.local/share'),
    XDG_STATE_HOME: join(home, '.local/state'),
    LANG: 'C.UTF-8',
    CCACHE_DIR: ccacheDir,
    npm_config_cache: npmCache,
  };
  return { root, env };
}

// Runs a command to its end; resolves to { code, stdout, stderr }.
function run(argv, { cwd, env, timeoutMs }) {
  return new Promise((resolvePromise, reject) => {
    const child = spawn(argv[0], argv.slice(1), { cwd, env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (d) => { stdout += d; });
    child.stderr.on('data', (d) => { stderr += d; });
    const timer = setTimeout(() => { try { process.kill(-child.pid, 'SIGKILL'); } catch { /* gone */ } }, timeoutMs);
    child.on('error', reject);
    child.on('close', (code, signal) => { clearTimeout(timer); resolvePromise({ code, signal, stdout, stderr }); });
  });
}

const nodeMajor = (bin, env) =>
  Number(execFileSync(join(bin, 'node'), ['-p', 'process.versions.node.split(".")[0]'], { env, encoding: 'utf8' }));

test('the Node.js and npm put first on PATH here are 18 and 9, as Debian 12 has them', () => {
  const env = { ...process.env, PATH: `${node18Bin}:${process.env.PATH}` };
  assert.equal(nodeMajor(node18Bin, env), 18);
  assert.match(execFileSync('npm', ['--version'], { env, encoding: 'utf8' }), /^9\./);
});

test('a clean clone with Node.js 18 installs the build dependencies, then scripts/run.sh --help builds velq and prints the help, and scripts/run.sh prompt answers', async (t) => {
  const { root, env } = await scratch(t);
  const clone = join(root, 'velq');
  execFileSync('git', ['clone', '-q', '--no-hardlinks', ROOT, clone], { env, stdio: 'ignore' });

  const deps = await run(['bash', 'scripts/install-deps.sh', 'build'], { cwd: clone, env, timeoutMs: 300_000 });
  assert.equal(deps.code, 0, `install-deps build failed:\n${deps.stdout}\n${deps.stderr}`);
  assert.ok(existsSync(join(clone, 'scripts/grammars/node_modules/tm-grammars/grammars')), 'grammars installed');
  assert.ok(!existsSync(join(clone, 'tests/e2e/node_modules')), 'the build installs none of the test peers');
  assert.ok(!existsSync(join(clone, '.cache')), 'the build needs no Node.js of its own');

  const help = await run(['scripts/run.sh', '--help'], { cwd: clone, env, timeoutMs: 1_500_000 });
  assert.equal(help.code, 0, `run.sh --help failed:\n${help.stderr.slice(-4000)}`);
  assert.match(help.stdout, /^Usage: velq \[OPTIONS\]/m);
  assert.match(help.stdout, /^ {2}prompt /m);
  assert.ok(existsSync(join(clone, 'build/release/src/cli/velq')));

  // The README's second command, with velloq.json pointing at the mock model.
  const server = await startMockModelServer(t);
  await mkdir(join(env.HOME, '.orvane/velloq'), { recursive: true });
  await writeFile(join(env.HOME, '.orvane/velloq/velloq.json'), JSON.stringify(velloqConfig({ baseUrl: server.baseUrl })));
  server.queue(reply.text('It starts velq.'));
  const prompt = await run(['scripts/run.sh', 'prompt', 'explain src/cli/app.cpp'], { cwd: clone, env, timeoutMs: 300_000 });
  assert.equal(prompt.code, 0, prompt.stderr.slice(-4000));
  assert.match(prompt.stdout, /It starts velq\./);
  assert.match(JSON.stringify(server.requestsTo('/v1/messages')[0].body.messages), /explain src\/cli\/app\.cpp/);
});

test('with Node.js 18 first on PATH the test side brings a Node.js 20 from the checkout cache for the suite', async (t) => {
  const { env } = await scratch(t);
  const deps = await run(['bash', 'scripts/install-deps.sh', 'test'], { cwd: ROOT, env, timeoutMs: 300_000 });
  assert.equal(deps.code, 0, `install-deps test failed:\n${deps.stdout}\n${deps.stderr}`);
  assert.match(deps.stdout, /the end-to-end suite runs on v20\.\d+\.\d+ from /);

  // The directory test.sh puts first on PATH for the suite.
  const pinned = await run(['bash', 'scripts/pinned-node.sh', 'scripts/node', '20'], { cwd: ROOT, env, timeoutMs: 300_000 });
  assert.equal(pinned.code, 0, pinned.stderr);
  const bin = pinned.stdout.trim();
  assert.ok(bin.startsWith(join(ROOT, '.cache') + '/'), `installed inside the checkout: ${bin}`);
  const suiteEnv = { ...env, PATH: `${bin}:${env.PATH}` };
  assert.ok(Number(execFileSync('node', ['-p', 'process.versions.node.split(".")[0]'], { env: suiteEnv, encoding: 'utf8' })) >= 20);
  // The suite's peers start under that node.
  const peer = execFileSync('node', ['-e', 'import("@modelcontextprotocol/sdk/client/index.js").then(() => console.log("ok"))'],
    { cwd: join(ROOT, 'tests/e2e'), env: suiteEnv, encoding: 'utf8' });
  assert.equal(peer.trim(), 'ok');
});

test('with Node.js 20 or newer first on PATH the test side installs no Node.js', async (t) => {
  if (Number(process.versions.node.split('.')[0]) < 20) {
    t.skip('these tests run on a Node.js older than 20');
    return;
  }
  const { env } = await scratch(t);
  env.PATH = `${dirname(process.execPath)}:${process.env.PATH}`;
  const out = await run(['bash', 'scripts/pinned-node.sh', 'scripts/node', '20'], { cwd: ROOT, env, timeoutMs: 60_000 });
  assert.equal(out.code, 0, out.stderr);
  assert.equal(out.stdout, '');
  assert.equal(out.stderr, '');
});
