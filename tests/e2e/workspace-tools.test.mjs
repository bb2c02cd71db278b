// The workspace tools under hostile input, as the model meets them: a
// scripted model calls a tool, and the tool result sent back with the next
// request shows what velq did. FIFOs and devices, runaway patterns, a path
// holding NUL, hard links, a trailing "**", the user's PATH, and escape
// sequences in the model's own text.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmod, link, mkdir, readFile, stat, writeFile } from 'node:fs/promises';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { sandboxFor } from './lib/velq.mjs';
import { reply, startMockModelServer } from './lib/mock-model-server.mjs';
import { runToolCall } from './lib/tool-call.mjs';

const toolResult = (t, options) => runToolCall(t, options);

const mkfifo = (path) => execFileSync('mkfifo', [path]);

test('read_file of a FIFO or /dev/zero is refused at once', async (t) => {
  for (const target of ['pipe', '/dev/zero']) {
    const { isError, text } = await toolResult(t, {
      tool: 'read_file',
      setup: (s) => mkfifo(join(s.cwd, 'pipe')),
      input: (s) => ({ path: target.startsWith('/') ? target : join(s.cwd, target) }),
    });
    assert.equal(isError, true, text);
    assert.equal(text, 'not a regular file');
  }
});

test('grep_search passes over FIFOs and devices and reads the rest', async (t) => {
  const { isError, text, sandbox } = await toolResult(t, {
    tool: 'grep_search',
    setup: async (s) => {
      await mkdir(join(s.cwd, 'data'));
      mkfifo(join(s.cwd, 'data', 'pipe'));
      await s.writeFile('data/a.txt', 'needle\n');
    },
    input: (s) => ({ pattern: 'needle', path: join(s.cwd, 'data') }),
  });
  assert.equal(isError, false, text);
  assert.deepEqual(JSON.parse(text).filenames, [join(sandbox.cwd, 'data', 'a.txt')]);
});

test('grep_search answers runaway patterns and reports the one file it cannot search', async (t) => {
  let minified = '';
  while (minified.length < 131 * 1024) minified += 'abc,de,fghij,';
  const { isError, text, sandbox } = await toolResult(t, {
    tool: 'grep_search',
    setup: async (s) => {
      await mkdir(join(s.cwd, 'data'));
      await s.writeFile('data/min.js', `${minified}\n`);
      await s.writeFile('data/as.txt', `${'a'.repeat(50000)}\n`);
    },
    input: (s) => ({ pattern: '(\\w+,?)*;$|(a+)+$', path: join(s.cwd, 'data'), output_mode: 'content' }),
  });
  assert.equal(isError, false, text);
  const record = JSON.parse(text);
  assert.deepEqual(record.filenames, [join(sandbox.cwd, 'data', 'as.txt')]);
  assert.equal(record.numLines, 1);
  assert.equal('errors' in record, false);

  // Possessive repeats only PCRE2 runs; its limit stops it in one file.
  const limited = await toolResult(t, {
    tool: 'grep_search',
    setup: async (s) => {
      await mkdir(join(s.cwd, 'data'));
      await s.writeFile('data/heavy.txt', 'x'.repeat(5000));
      await s.writeFile('data/light.txt', 'qzz\n');
    },
    input: (s) => ({ pattern: '(a|aa)+$|(x+x+)+y|qz*+', path: join(s.cwd, 'data') }),
  });
  assert.equal(limited.isError, false, limited.text);
  const partial = JSON.parse(limited.text);
  assert.deepEqual(partial.filenames, [join(limited.sandbox.cwd, 'data', 'light.txt')]);
  assert.equal(partial.errors.length, 1);
  assert.ok(partial.errors[0].startsWith(`${join(limited.sandbox.cwd, 'data', 'heavy.txt')}: regex search failed: `),
    partial.errors[0]);
});

test('a path holding NUL is refused before anything touches the disk', async (t) => {
  for (const mode of ['read-only', 'danger-full-access']) {
    const { isError, text, sandbox } = await toolResult(t, {
      tool: 'write_file',
      args: ['--permission-mode', mode],
      input: (s) => ({ path: `${join(s.root, 'outside')}\u0000/x.txt`, content: 'x' }),
    });
    assert.equal(isError, true, text);
    // Read-only mode denies write_file before its input is read.
    if (mode !== 'read-only') assert.equal(text, 'invalid path: it contains a NUL character');
    assert.equal(existsSync(join(sandbox.root, 'outside')), false, mode);
  }
});

// The other name may lie outside the workspace: it keeps its content.
test('write_file over a hard-linked file gives it a copy of its own and keeps the mode', async (t) => {
  const { isError, text, sandbox } = await toolResult(t, {
    tool: 'write_file',
    setup: async (s) => {
      await s.writeFile('a.txt', 'old\n');
      await chmod(join(s.cwd, 'a.txt'), 0o640);
      await link(join(s.cwd, 'a.txt'), join(s.cwd, 'b.txt'));
    },
    input: (s) => ({ path: join(s.cwd, 'a.txt'), content: 'new\n' }),
  });
  assert.equal(isError, false, text);
  assert.equal(await readFile(join(sandbox.cwd, 'a.txt'), 'utf8'), 'new\n');
  assert.equal(await readFile(join(sandbox.cwd, 'b.txt'), 'utf8'), 'old\n');
  const st = await stat(join(sandbox.cwd, 'a.txt'));
  assert.equal(st.nlink, 1);
  assert.equal(st.mode & 0o777, 0o640);
});

test('glob_search with a trailing ** lists everything below', async (t) => {
  for (const pattern of ['src/**', '**']) {
    const { isError, text, sandbox } = await toolResult(t, {
      tool: 'glob_search',
      setup: async (s) => {
        await mkdir(join(s.cwd, 'src', 'deep'), { recursive: true });
        await s.writeFile('src/a.rs', '');
        await s.writeFile('src/deep/b.rs', '');
      },
      input: (s) => ({ pattern, path: s.cwd }),
    });
    assert.equal(isError, false, text);
    const names = JSON.parse(text).filenames.filter((f) => f.startsWith(join(sandbox.cwd, 'src'))).sort();
    assert.deepEqual(names, [join(sandbox.cwd, 'src/a.rs'), join(sandbox.cwd, 'src/deep/b.rs')], pattern);
  }
});

test('the bash tool finds commands on the caller\'s PATH after the login profile', async (t) => {
  const sandboxDir = await sandboxFor(t);
  const tools = join(sandboxDir.root, 'tools');
  await mkdir(tools, { recursive: true });
  await writeFile(join(tools, 'velq-e2e-tool'), '#!/bin/sh\necho from-user-path\n');
  await chmod(join(tools, 'velq-e2e-tool'), 0o755);
  const path = `${tools}:${process.env.PATH}`;
  const { isError, text } = await toolResult(t, {
    tool: 'bash',
    input: { command: 'velq-e2e-tool; printf %s "$PATH"' },
    env: { PATH: path },
  });
  assert.equal(isError, false, text);
  const record = JSON.parse(text);
  assert.equal(record.stdout, `from-user-path\n${path}`, record.stderr);
});

test('escape sequences in the model\'s reply reach the terminal only in visible form', async (t) => {
  const server = await startMockModelServer(t);
  const sandbox = await sandboxFor(t);
  await sandbox.writeVelloqConfig({ baseUrl: server.baseUrl });
  server.queue(reply.text('Title \u001b]0;owned\u0007 then \u001b[2J and \u009b31m **bold** \u202e'));
  const result = await sandbox.run(['prompt', 'hi'], { env: { TERM: 'xterm-256color' } });
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stdout.includes('\u001b]0;'), false, JSON.stringify(result.stdout));
  assert.equal(result.stdout.includes('\u001b[2J'), false);
  assert.equal(result.stdout.includes('\u009b'), false);
  assert.equal(result.stdout.includes('\u202e'), false);
  assert.ok(result.stdout.includes('\u241b]0;owned\u2407'), JSON.stringify(result.stdout));
  assert.ok(result.stdout.includes('<U+009B>31m'));
  assert.ok(result.stdout.includes('<U+202E>'));
});

test('grep_search: count mode anchors at lines, long lines past the JIT stack match, and git\'s store is passed over',
  async (t) => {
    const grep = (input, setup) => toolResult(t, { tool: 'grep_search', setup, input });

    const counted = await grep((s) => ({ pattern: 'foo$', path: join(s.cwd, 'c.txt'), output_mode: 'count' }),
      (s) => s.writeFile('c.txt', 'foo\nbar foo\nfoo bar\n'));
    assert.equal(counted.isError, false, counted.text);
    assert.equal(JSON.parse(counted.text).numMatches, 2);

    const long = await grep((s) => ({ pattern: '[^\\W]+;$', path: join(s.cwd, 'min.js'), output_mode: 'content' }),
      (s) => s.writeFile('min.js', `${'a'.repeat(200 * 1024)};\n`));
    assert.equal(long.isError, false, long.text);
    const record = JSON.parse(long.text);
    assert.equal(record.numLines, 1, long.text.slice(0, 300));
    assert.equal('errors' in record, false, JSON.stringify(record.errors));

    const store = await grep((s) => ({ pattern: 'needle' }), async (s) => {
      await s.writeFile('src/a.txt', 'needle\n');
      await s.writeFile('.git/config', 'needle\n');
      await s.writeFile('.git/objects/ab/cd', 'needle\n');
    });
    assert.equal(store.isError, false, store.text);
    assert.deepEqual(JSON.parse(store.text).filenames, [join(store.sandbox.cwd, 'src', 'a.txt')]);
  });

test('grep_search and glob_search leave out git\'s store and what the work tree ignores', async (t) => {
  const setup = async (s) => {
    execFileSync('git', ['init', '-q'], { cwd: s.cwd });
    await s.writeFile('.gitignore', 'build/\n*.log\n!keep.log\n');
    await s.writeFile('src/.gitignore', 'gen/\n');
    await s.writeFile('src/a.txt', 'needle\n');
    await s.writeFile('keep.log', 'needle\n');
    await s.writeFile('build/out.txt', 'needle\n');
    await s.writeFile('build/deep/more.txt', 'needle\n');
    await s.writeFile('noise.log', 'needle\n');
    await s.writeFile('src/gen/g.txt', 'needle\n');
    await s.writeFile('.git/needle.txt', 'needle\n');
  };
  const wanted = (s) => [join(s.cwd, 'keep.log'), join(s.cwd, 'src', 'a.txt')];

  const grep = await toolResult(t, { tool: 'grep_search', setup, input: { pattern: 'needle' } });
  assert.equal(grep.isError, false, grep.text);
  assert.deepEqual(JSON.parse(grep.text).filenames.sort(), wanted(grep.sandbox));

  const glob = await toolResult(t, { tool: 'glob_search', setup, input: { pattern: '**/*' } });
  assert.equal(glob.isError, false, glob.text);
  assert.deepEqual(JSON.parse(glob.text).filenames.sort(), wanted(glob.sandbox));

  // Asked for by name, an ignored folder is searched.
  const named = await toolResult(t, { tool: 'grep_search', setup, input: (s) => ({ pattern: 'needle', path: join(s.cwd, 'build') }) });
  assert.deepEqual(JSON.parse(named.text).filenames.sort(),
    [join(named.sandbox.cwd, 'build', 'deep', 'more.txt'), join(named.sandbox.cwd, 'build', 'out.txt')]);
});
