// The web client that `velq acp serve` embeds, in headless Chromium
// (Debian's chromium, driven by puppeteer-core): start-up, a streamed turn,
// a permission asked on the page, a question the page declines, cancel with
// Escape, the inspector, and reconnection after a server restart. A
// screenshot is kept in $VELQ_E2E_ARTIFACTS (default build/e2e-artifacts).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import puppeteer from 'puppeteer-core';
import { methods, PROTOCOL_VERSION } from '@agentclientprotocol/sdk';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { REPO_ROOT } from './lib/velq.mjs';
import { sdkClient, startServe } from './lib/acp-ws.mjs';
import { toolResultText } from './lib/tool-call.mjs';

// The browser itself, not Debian's wrapper script.
const CHROMIUM = process.env.CHROMIUM_BIN
  ?? ['/usr/lib/chromium/chromium', '/usr/bin/chromium'].find((p) => existsSync(p));
const ARTIFACTS = process.env.VELQ_E2E_ARTIFACTS ?? join(REPO_ROOT, 'build', 'e2e-artifacts');

async function launch(t) {
  assert.ok(CHROMIUM, 'chromium is not installed (scripts/install-deps.sh installs it)');
  const profile = mkdtempSync(join(tmpdir(), 'velq-chromium-'));
  const browser = await puppeteer.launch({
    executablePath: CHROMIUM,
    headless: true,
    userDataDir: profile,
    args: ['--no-sandbox', '--disable-gpu', '--disable-dev-shm-usage', '--no-first-run'],
  });
  t.after(async () => {
    await browser.close();
    rmSync(profile, { recursive: true, force: true });
  });
  return browser;
}

const chatText = (page) => page.$eval('#chatMessages', (el) => el.innerText);
const waitForChat = (page, text, timeout = 15_000) => page.waitForFunction(
  (wanted) => document.getElementById('chatMessages').innerText.includes(wanted), { timeout }, text);
const waitForStatus = (page, label, timeout = 15_000) => page.waitForFunction(
  (wanted) => document.getElementById('statusLabel').textContent === wanted, { timeout }, label);
const lastAgentText = (page) => page.$$eval('.msg.agent .msg-body', (els) => els.at(-1)?.textContent ?? null);
const waitForIdle = (page) => page.waitForFunction(
  () => document.getElementById('sendBtn').textContent === 'Send' && !document.getElementById('msgInput').disabled,
  { timeout: 15_000 });

async function say(page, text) {
  await page.focus('#msgInput');
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

test('the page starts a session, streams a turn, asks permissions, cancels, and reconnects after a restart', async (t) => {
  const { server: model, sandbox } = await mockedSandbox(t);
  const server = await startServe(t, sandbox, { globalArgs: ['--permission-mode', 'workspace-write'] });
  const browser = await launch(t);
  const page = await browser.newPage();
  await page.setViewport({ width: 1280, height: 800 });
  const requested = [];
  page.on('request', (r) => requested.push(new URL(r.url()).pathname));
  const cdp = await page.createCDPSession();
  await cdp.send('Network.enable');
  const sockets = [];
  cdp.on('Network.webSocketCreated', (e) => sockets.push(new URL(e.url).pathname));

  await page.goto(server.pageUrl);
  assert.equal(await page.title(), 'velq ACP');
  await waitForStatus(page, 'Connected');
  await waitForChat(page, 'Session created: ');

  // The session the page made is the agent's, created in velq's directory.
  const probe = sdkClient(t, server.wsUrl);
  await probe.agent.request(methods.agent.initialize, { protocolVersion: PROTOCOL_VERSION, clientCapabilities: {} });
  const { sessions } = await probe.agent.request(methods.agent.session.list, {});
  assert.equal(sessions.length, 1);
  assert.equal(sessions[0].cwd, sandbox.cwd);
  const id = sessions[0].sessionId;
  assert.match(await chatText(page), new RegExp(`Session created: ${id.slice(0, 8)}\\.\\.\\.`));
  assert.equal(await page.$eval('#sessionSelect', (el) => el.value), id);
  await probe.connection.close();

  // A prompt of blanks is not sent.
  await say(page, '   ');
  assert.equal(await page.$$eval('.msg.user', (els) => els.length), 0);
  await page.$eval('#msgInput', (el) => { el.value = ''; });

  // A streamed turn.
  model.queue(reply.text('Hello from the mock, in pieces.', { deltaSize: 4 }));
  await say(page, 'hi');
  await page.waitForFunction(
    () => [...document.querySelectorAll('.msg.agent .msg-body')].some((el) => el.textContent === 'Hello from the mock, in pieces.'),
    { timeout: 15_000 });
  await waitForIdle(page);
  assert.equal(await page.$eval('.msg.user .msg-body', (el) => el.textContent), 'hi');
  assert.equal(model.requestsTo('/v1/messages')[0].body.messages.at(-1).content.at(-1).text, 'hi');

  // A tool that needs permission: asked on the page, allowed by a click.
  // Its input is long enough to be cut in the chat.
  const command = `expr 40 + 2 # ${'x'.repeat(220)}`;
  const input = JSON.stringify({ command }, null, 2);
  model.queue(reply.toolUse('bash', { command }, { id: 'toolu_b' }), reply.text('ran it'));
  await say(page, 'run it');
  const allow = await page.waitForSelector('.msg.permission button', { timeout: 15_000 });
  const asked = await page.$eval('.msg.permission .msg-body', (el) => el.textContent);
  assert.equal(asked, `Allow bash?\n${input}`);
  assert.deepEqual(await page.$$eval('.msg.permission button', (els) => els.map((b) => b.textContent)),
    ['Allow Once', 'Allow Always', 'Reject Once', 'Reject Always']);
  await allow.click();
  await waitForChat(page, 'ran it');
  await waitForIdle(page);
  const tools = await page.$$eval('.msg.tool .msg-body', (els) => els.map((el) => el.textContent));
  const label = `bash(${input.slice(0, 200)}...)`;
  assert.equal(tools[0], label);
  assert.match(tools[1], /^Tool result: /);
  const call = (await page.$$('.msg.tool .msg-body'))[0];
  await call.click();
  assert.equal(await call.evaluate((el) => el.textContent), `bash\n${input}`, 'a click shows the whole input');
  await call.click();
  assert.equal(await call.evaluate((el) => el.textContent), label);
  const ran = model.requestsTo('/v1/messages')[2].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.match(toolResultText(ran), /"stdout": "42\\n"/);

  // A question the page does not offer: the tool fails and the turn goes on.
  model.queue(reply.toolUse('AskUserQuestion', { question: 'Pick', options: ['red', 'blue'] }, { id: 'toolu_q' }),
    reply.text('asked nobody'));
  await say(page, 'ask me');
  await waitForChat(page, 'asked nobody');
  await waitForIdle(page);
  const question = model.requestsTo('/v1/messages')[4].body.messages.at(-1).content.find((b) => b.type === 'tool_result');
  assert.equal(question.is_error, true, JSON.stringify(question));

  // Escape cancels a turn that hangs.
  model.queue(reply.text('first chunk', { stopAfterEvents: 4, stopMode: 'hang' }));
  await say(page, 'hang');
  await waitForChat(page, 'first chunk');
  await page.evaluate(() => {
    const button = document.getElementById('sendBtn');
    window.sendLabels = [];
    new MutationObserver(() => window.sendLabels.push(`${button.textContent}${button.disabled ? ' (disabled)' : ''}`))
      .observe(button, { childList: true, characterData: true, subtree: true, attributes: true });
  });
  await page.keyboard.press('Escape');
  await waitForIdle(page);
  const labels = await page.evaluate(() => window.sendLabels);
  assert.ok(labels.includes('Cancelling\u2026 (disabled)'), labels.join(', '));
  assert.equal(labels.at(-1), 'Send');

  // The inspector lists what went each way.
  const entries = await page.$$eval('#inspectorMessages .entry', (els) => els.map((el) =>
    `${el.querySelector('.arrow').textContent} ${el.querySelector('.method').textContent}`));
  for (const entry of ['\u2192 initialize', '\u2192 session/list', '\u2192 session/new', '\u2192 session/prompt',
    '\u2192 session/cancel', '\u2190 response', '\u2190 session/update', '\u2190 session/request_permission',
    '\u2192 response', '\u2190 _velq/ask_user_question', '\u2192 error']) {
    assert.ok(entries.includes(entry), `${entry} is not in the inspector: ${entries.join(', ')}`);
  }

  // A second page finds the session and makes none; the first page's turns
  // never reached it.
  const second = await browser.newPage();
  await second.goto(server.pageUrl);
  await waitForStatus(second, 'Connected');
  await waitForIdle(second);
  assert.equal(await second.$eval('#sessionSelect', (el) => el.value), id);
  assert.equal(await chatText(second), '');
  await second.close();

  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, 'acp-web-client.png') });

  // A lost connection: the page reconnects with the token it was opened
  // with, and finds its session.
  const connected = server.lines.filter((l) => l === '[acp-ws] client connected').length;
  await page.evaluate(() => ws.close());
  await waitForStatus(page, 'Disconnected');
  await page.waitForFunction(() => document.getElementById('statusLabel').textContent === 'Connected', { timeout: 15_000 });
  await waitForIdle(page);
  assert.equal(server.lines.filter((l) => l === '[acp-ws] client connected').length, connected + 1);
  assert.equal(await page.$eval('#sessionSelect', (el) => el.value), id);
  assert.ok(!server.lines.some((l) => l.includes('refused')), server.lines.join('\n'));

  // A restart on the same port makes a new token: the old page is refused
  // until it is opened at the new address, where it makes a session (the
  // new server has none).
  const port = server.port;
  await server.stop();
  await waitForStatus(page, 'Disconnected');
  assert.equal(await page.$eval('#msgInput', (el) => el.disabled), true);
  const again = await startServe(t, sandbox, { port });
  assert.notEqual(again.token, server.token);
  await again.waitForLine(/^\[acp-ws\] refused a request without the server's token$/, { timeoutMs: 15_000 });
  assert.equal(await page.$eval('#statusLabel', (el) => el.textContent), 'Disconnected');
  await page.goto(again.pageUrl);
  await again.waitForLine(/client connected/, { timeoutMs: 15_000 });
  await waitForStatus(page, 'Connected');
  await waitForChat(page, 'Session created: ');
  await waitForIdle(page);

  assert.deepEqual([...new Set(requested)], ['/'], 'the page asked for more than itself');
  assert.deepEqual([...new Set(sockets)], ['/ws']);
});
