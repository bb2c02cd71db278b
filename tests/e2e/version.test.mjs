import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readdir } from 'node:fs/promises';
import { createSandbox } from './lib/velq.mjs';

for (const flag of ['--version', '-V']) {
  test(`velq ${flag} prints the version line and touches nothing`, async () => {
    const sandbox = await createSandbox();
    try {
      const result = await sandbox.run([flag], { timeoutMs: 10_000 });
      assert.equal(result.stdout, 'velq 0.1.18\n');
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
