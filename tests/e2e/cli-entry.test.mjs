// The command line's own answers: argument errors, slash commands given as the
// first argument, and the top-level error report in text and JSON.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { runVelq, sandboxFor } from './lib/velq.mjs';

const USAGE_TAIL = '\n\nRun `velq --help` for usage.\n';

const cases = [
  {
    // With velloq.json loading (and not knowing the name); without it, the
    // file's own error is reported (model-config-errors.test.mjs).
    name: 'bad model syntax with a hint',
    velloqJson: true,
    args: ['--model', 'gpt-4o', 'hello'],
    stderr:
      '[error-kind: invalid_model_syntax]\nerror: invalid model syntax: \'gpt-4o\'. Expected provider/model ' +
      '(e.g., anthropic/claude-opus-4-6) or known alias (opus, sonnet, haiku)\n' +
      'Did you mean `openai/gpt-4o`? (Requires OPENAI_API_KEY env var)' + USAGE_TAIL,
  },
  {
    name: 'bad model syntax in JSON',
    velloqJson: true,
    args: ['--output-format', 'json', '--model', 'my model', 'hello'],
    stdout:
      '{"error":"invalid model syntax: \'my model\' contains spaces. Use provider/model format or known alias",' +
      '"hint":null,"kind":"invalid_model_syntax","type":"error"}\n',
  },
  {
    name: 'bad permission mode',
    args: ['--permission-mode', 'plan'],
    stderrIncludes: [
      '[error-kind: unknown]\n',
      "unsupported permission mode 'plan'. Use read-only, workspace-write, or danger-full-access.",
      'Usage: velq',
    ],
  },
  {
    name: 'bad --auth',
    args: ['--auth', 'Proxy'],
    stderrIncludes: ["invalid value for --auth: 'Proxy'; must be subscription, proxy, or api-key"],
  },
  {
    name: 'unknown option is a parse error',
    args: ['--bogus'],
    stderrIncludes: ['[error-kind: cli_parse]\nerror: unknown option \'--bogus\''],
  },
  {
    name: 'unknown slash command with suggestions',
    args: ['/stauts'],
    stderr:
      '[error-kind: unknown]\nerror: unknown slash command outside the REPL: /stauts\n' +
      '  Did you mean     /stats, /status, /auth\n' +
      'Run `velq --help` for CLI usage, or start `velq` and use /help.\n',
  },
  {
    name: 'interactive-only slash command',
    args: ['/status'],
    stderr:
      '[error-kind: unknown]\nerror: slash command /status is interactive-only. Start `velq` and run it there, ' +
      'or use `velq --resume SESSION.jsonl /status` when the command supports resume.' + USAGE_TAIL,
  },
  {
    // Every argument joins the slash command, so the option is a surplus argument of /model.
    name: 'slash command with bad arguments, reported in JSON',
    args: ['/model', 'sonnet', '--output-format', 'json'],
    stdoutMatches: /^\{"error":"Usage: \/model \[model\]","hint":"[^"]*Show or switch the active model[^"]*","kind":"unknown","type":"error"\}\n$/,
  },
  {
    name: 'blank prompt words',
    args: [' ', '  '],
    stderr:
      '[error-kind: unknown]\nerror: empty prompt: provide a subcommand (run `velq --help`) or a prompt string\n',
  },
  {
    name: 'state without a worker-state file',
    // A failed action, not a wrong command line.
    code: 1,
    args: ['state', '--output-format', 'json'],
    stdoutMatches: /^\{"error":"no worker state file found at [^"]+worker-state\.json","hint":"Hint: velq itself does not write this file; `velq state` prints the one a worker\\n  harness or CI job keeps there, byte for byte\.","kind":"missing_worker_state","type":"error"\}\n$/,
  },
  {
    name: 'resume words that are not slash commands',
    args: ['--resume', 's.jsonl', 'hello'],
    stderr: '[error-kind: unknown]\nerror: --resume trailing arguments must be slash commands' + USAGE_TAIL,
  },
];

for (const c of cases) {
  test(`velq ${c.args.join(' ')}: ${c.name}`, async (t) => {
    let result;
    if (c.velloqJson) {
      const sandbox = await sandboxFor(t);
      await sandbox.writeVelloqConfig({ baseUrl: 'http://127.0.0.1:9' });
      result = await sandbox.run(c.args, { timeoutMs: 20_000 });
    } else {
      result = await runVelq(c.args, { timeoutMs: 20_000 });
    }
    // 2: the command line was wrong; 1: what it asked for failed.
    assert.equal(result.code, c.code ?? 2, `stdout=${result.stdout} stderr=${result.stderr}`);
    if (c.stderr !== undefined) assert.equal(result.stderr, c.stderr);
    for (const part of c.stderrIncludes ?? []) assert.ok(result.stderr.includes(part), result.stderr);
    if (c.stdout !== undefined) {
      assert.equal(result.stdout, c.stdout);
      assert.equal(result.stderr, '');
    } else if (c.stdoutMatches) {
      assert.match(result.stdout, c.stdoutMatches);
    } else {
      assert.equal(result.stdout, '');
    }
  });
}

test('velq state prints the worker-state file byte for byte', async (t) => {
  const sandbox = await sandboxFor(t);
  const dir = join(sandbox.cwd, '.orvane', 'velloq');
  await mkdir(dir, { recursive: true });
  const text = '{ "b": 1,   "a": [2] }';
  await writeFile(join(dir, 'worker-state.json'), text);
  for (const args of [['state'], ['state', '--output-format', 'json']]) {
    const result = await sandbox.run(args);
    assert.equal(result.code, 0, result.stderr);
    assert.equal(result.stdout, text + '\n');
  }
  await writeFile(join(dir, 'worker-state.json'), 'not json');
  const plain = await sandbox.run(['state']);
  assert.equal(plain.code, 0);
  assert.equal(plain.stdout, 'not json\n');
  const json = await sandbox.run(['state', '--output-format', 'json']);
  assert.equal(json.code, 1);
  assert.match(json.stdout, /"type":"error"/);
});

test('velq --help prints the grammar help and starts nothing', async (t) => {
  const sandbox = await sandboxFor(t);
  const result = await sandbox.run(['--help']);
  assert.equal(result.code, 0);
  assert.ok(result.stdout.startsWith('Velloq — AI-powered coding assistant\n'), result.stdout);
  assert.ok(result.stdout.includes('--permission-mode <PERMISSION_MODE>'));
  assert.equal(result.stderr, '');
});

test('velq bootstrap-plan lists the twelve start-up phases', async () => {
  const text = await runVelq(['bootstrap-plan']);
  assert.equal(text.code, 0, text.stderr);
  const lines = text.stdout.split('\n').filter(Boolean);
  assert.equal(lines.length, 12);
  assert.equal(lines[0], '- CliEntry');
  assert.equal(lines[11], '- MainRuntime');
  const json = await runVelq(['bootstrap-plan', '--output-format', 'json']);
  assert.equal(json.code, 0);
  const parsed = JSON.parse(json.stdout);
  assert.equal(parsed.kind, 'bootstrap-plan');
  assert.equal(parsed.phases.length, 12);
  assert.ok(json.stdout.startsWith('{\n  "kind": "bootstrap-plan",'), json.stdout);
});

test('velq dump-manifests reports missing sources and counts a checkout', async (t) => {
  const sandbox = await sandboxFor(t);
  const missing = await sandbox.run(['dump-manifests', '--manifests-dir', sandbox.cwd]);
  assert.equal(missing.code, 1);
  assert.ok(missing.stderr.startsWith('error: Manifest source files are missing.\n'), missing.stderr);
  assert.ok(missing.stderr.includes('  missing: src/commands.ts, src/tools.ts, src/entrypoints/cli.tsx\n'));
  await mkdir(join(sandbox.cwd, 'src', 'entrypoints'), { recursive: true });
  await writeFile(join(sandbox.cwd, 'src', 'commands.ts'), "import help from './commands/help'\nimport { a, b } from './commands/ab'\n");
  await writeFile(join(sandbox.cwd, 'src', 'tools.ts'), "import { BashTool } from './tools/BashTool'\n");
  await writeFile(join(sandbox.cwd, 'src', 'entrypoints', 'cli.tsx'), "if (args[0] === '--version') {}\n");
  const found = await sandbox.run(['dump-manifests', '--manifests-dir', sandbox.cwd]);
  assert.equal(found.code, 0, found.stderr);
  assert.equal(found.stdout, 'commands: 3\ntools: 1\nbootstrap phases: 3\n');
});

test('velq system-prompt prints the assembled prompt with the working directory', async (t) => {
  const sandbox = await sandboxFor(t);
  await writeFile(join(sandbox.cwd, 'AGENTS.md'), 'Always run the linter.\n');
  const text = await sandbox.run(['system-prompt', '--date', '2026-01-02']);
  assert.equal(text.code, 0, text.stderr);
  assert.ok(text.stdout.includes(`Working directory: ${sandbox.cwd}`), text.stdout.slice(0, 2000));
  assert.ok(text.stdout.includes('Always run the linter.'));
  assert.ok(text.stdout.includes('2026-01-02'));
  const json = await sandbox.run(['system-prompt', '--output-format', 'json']);
  const report = JSON.parse(json.stdout);
  assert.equal(report.kind, 'system-prompt');
  assert.equal(report.message, report.sections.join('\n\n'));
});

test('velq logout clears the stored login and keeps the file private', async (t) => {
  const sandbox = await sandboxFor(t);
  const path = join(sandbox.configHome, 'credentials.json');
  await writeFile(path, JSON.stringify({ oauth: { accessToken: 'secret-token' } }));
  const result = await sandbox.run(['logout']);
  assert.equal(result.code, 0, result.stderr);
  assert.equal(result.stderr, 'Logged out. Credentials cleared from keychain and file.\n');
  const { readFile, stat } = await import('node:fs/promises');
  assert.deepEqual(JSON.parse(await readFile(path, 'utf8')), {});
  assert.equal((await stat(path)).mode & 0o777, 0o600);
});

test('a prompt from a broad directory without a terminal is refused with status 1 and one message', async (t) => {
  const sandbox = await sandboxFor(t);
  const env = { HOME: sandbox.cwd };
  const text = await sandbox.run(['prompt', 'hello'], { env });
  assert.equal(text.code, 1);
  assert.equal(text.stdout, '');
  assert.match(text.stderr, /^error: velq is running from a very broad directory \([^)]+\)\. [^\n]*velq\n$/);
  const json = await sandbox.run(['--output-format', 'json', 'prompt', 'hello'], { env });
  assert.equal(json.code, 1);
  assert.equal(json.stdout, '');
  const lines = json.stderr.trimEnd().split('\n');
  assert.equal(lines.length, 1, json.stderr);
  assert.equal(JSON.parse(lines[0]).type, 'error');
  const allowed = await sandbox.run(['--allow-broad-cwd', 'prompt', 'hello'], { env });
  assert.doesNotMatch(allowed.stderr, /broad directory/);
});
