// Patterns whose first try outgrows PCRE2's depth limit on a long line
// (minified code), or its match limit, still find the line, as rg does,
// whether the search names the file or only its folder; a search that
// cannot complete is an error.
import test from 'node:test';
import assert from 'node:assert/strict';
import { mkdir } from 'node:fs/promises';
import { join } from 'node:path';
import { runToolCall } from './lib/tool-call.mjs';

let minified = '';
while (minified.length < 131 * 1024) minified += 'abc,de,fghij,';

const cases = [
  // ASCII: one engine or the other; the "é" keeps RE2 off (its \b is ASCII).
  { pattern: '([^\\W]+,?)*;$', line: `${minified};`, what: 'the 131 KB line' },
  { pattern: '(\\b\\w+\\b,?)*;$', line: `é,${minified};`, what: 'the 131 KB line' },
  // PCRE2 only (the possessive repeat): the failed tries before the match
  // take more steps than the first match limit allows, far fewer than the
  // retry's.
  { pattern: '(x+x+)+y|qz*+', line: `${'x'.repeat(24)}z xxxy`, what: 'a line past the first match limit' },
];

for (const { pattern, line, what } of cases) {
  for (const where of ['file', 'folder']) {
    test(`grep_search finds ${what} with ${pattern}, naming the ${where}`, async (t) => {
      const { isError, text, sandbox } = await runToolCall(t, {
        tool: 'grep_search',
        args: ['--permission-mode', 'read-only'],
        setup: async (s) => {
          await mkdir(join(s.cwd, 'data'));
          await s.writeFile('data/min.js', `${line}\n`);
        },
        input: (s) => ({ pattern, path: join(s.cwd, 'data', ...(where === 'file' ? ['min.js'] : [])) }),
      });
      assert.equal(isError, false, text);
      const record = JSON.parse(text);
      assert.deepEqual(record.filenames, [join(sandbox.cwd, 'data', 'min.js')]);
      assert.equal('errors' in record, false, text);
    });
  }
}

test('a search whose only file cannot be searched to its end is an error, not "no matches"', async (t) => {
  // A possessive repeat only PCRE2 runs, catastrophic on this line.
  const { isError, text } = await runToolCall(t, {
    tool: 'grep_search',
    args: ['--permission-mode', 'read-only'],
    setup: (s) => s.writeFile('heavy.txt', 'x'.repeat(5000)),
    input: (s) => ({ pattern: '(x+x+)+y|qz*+', path: join(s.cwd, 'heavy.txt') }),
  });
  assert.equal(isError, true, text);
  assert.match(text, /search could not complete: .*heavy\.txt: regex search failed: /);
});
