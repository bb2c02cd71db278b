import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import { buildVersion, createSandbox, sandboxFor } from './lib/velq.mjs';
import { RawAcp } from './lib/acp.mjs';

for (const flag of ['--version', '-V']) {
  test(`velq ${flag} prints the version line and touches nothing`, async () => {
    const sandbox = await createSandbox();
    try {
      const result = await sandbox.run([flag], { timeoutMs: 10_000 });
      assert.equal(result.stdout, `velq ${buildVersion()}\n`);
      assert.equal(result.stderr, '');
      assert.equal(result.code, 0);
      assert.equal(result.signal, null);
      // Start-up for --version must not create config, cache or session files.
      for (const dir of [sandbox.home, sandbox.configHome, sandbox.cwd]) {
        assert.deepEqual(await readdir(dir), [], `${dir} was written to`);
      }
    } finally {
      await sandbox.cleanup();
    }
  });
}

// The build defines one version; every front end reports that one.
test('velq acp and velq mcp serve report the build\'s version in initialize', async (t) => {
  const sandbox = await sandboxFor(t);
  const acp = RawAcp.start(sandbox, { args: ['acp'] });
  acp.send({ jsonrpc: '2.0', id: 1, method: 'initialize', params: { protocolVersion: 1, clientCapabilities: {} } });
  assert.deepEqual((await acp.next()).result.agentInfo, { name: 'velq', version: buildVersion() });
  acp.end();

  const serve = await sandbox.run(['mcp', 'serve'], { stdin: '{"jsonrpc":"2.0","id":1,"method":"initialize"}\n' });
  assert.equal(serve.code, 0, serve.stderr);
  assert.deepEqual(JSON.parse(serve.stdout).result.serverInfo, { name: 'velq', version: buildVersion() });
});
