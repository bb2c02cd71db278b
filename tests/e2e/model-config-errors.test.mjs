// A model only velloq.json could vouch for, with velloq.json missing or
// broken, fails with the file's own error, as a run without --model does.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { sandboxFor } from './lib/velq.mjs';

const reportOf = (result) => JSON.parse((result.stdout || result.stderr).trim());

test('--model with a missing or unreadable velloq.json reports that file, not the model syntax', async (t) => {
  const cases = [
    { name: 'missing', write: null, kind: 'missing_config', error: /missing velloq\.json/ },
    { name: 'bad JSON', write: '{ "providers": [ not json', error: /velloq\.json/ },
  ];
  for (const c of cases) {
    const sandbox = await sandboxFor(t);
    if (c.write !== null) await sandbox.writeVelloqConfig({ raw: c.write });
    const plain = await sandbox.run(['--output-format', 'json', 'prompt', 'hello']);
    const modelled = await sandbox.run(['--output-format', 'json', '--model', 'mock-model', 'prompt', 'hello']);
    assert.equal(modelled.code, plain.code, `${c.name}: ${modelled.stderr}`);
    assert.notEqual(modelled.code, 0, c.name);
    const want = reportOf(plain);
    const got = reportOf(modelled);
    assert.match(want.error, c.error, c.name);
    if (c.kind) assert.equal(want.kind, c.kind, c.name);
    assert.deepEqual(got, want, c.name);

    const text = await sandbox.run(['--model', 'mock-model', 'prompt', 'hello']);
    assert.doesNotMatch(text.stderr, /invalid model syntax/, c.name);
    assert.match(text.stderr, c.error, c.name);
  }
});
