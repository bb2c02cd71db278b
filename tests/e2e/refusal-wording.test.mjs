// A call refused because nobody could be asked reads the same wherever it
// happens, and names the option or rule that would let it run; a call the
// user denied at the approval prompt says so, in the REPLs and over ACP alike
// (approval-dialog.test.mjs and acp-turns.test.mjs show those).
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFile } from 'node:fs/promises';
import { join } from 'node:path';
import { mockedSandbox, reply } from './lib/mock-model-server.mjs';
import { toolResultText } from './lib/tool-call.mjs';

const UNATTENDED = "tool 'bash' requires approval to escalate from workspace-write to danger-full-access; nobody can "
  + "approve it here: allow it with --permission-mode danger-full-access or an allow rule such as 'bash(touch:*)' in "
  + 'the settings';

const isSubAgent = (request) => JSON.stringify(request.body.system ?? '').includes('sub-agent');

// The tool results of the requests `pick` selects, in order.
function toolResults(server, pick = () => true) {
  return server.requestsTo('/v1/messages').filter(pick).flatMap((r) => {
    const last = r.body.messages.at(-1);
    return Array.isArray(last.content) ? last.content.filter((b) => b.type === 'tool_result') : [];
  });
}

const TOUCH = reply.toolUse('bash', { command: 'touch made' }, { id: 'toolu_touch' });

// [what, the velq arguments after the mode, how the call reaches the model]
const CASES = [
  ['velq prompt, text output', ['prompt', 'go'], 'parent'],
  ['velq prompt, JSON output', ['--output-format', 'json', 'prompt', 'go'], 'parent'],
  ['velq prompt --compact', ['--compact', 'prompt', 'go'], 'parent'],
  ['a background sub-agent of velq prompt', ['prompt', 'go'], 'sub-agent'],
  ['a foreground sub-agent asking after its parent stopped waiting', ['prompt', 'go'], 'late sub-agent'],
];

for (const [what, args, who] of CASES) {
  test(`${what}: a call nobody can approve names the way to allow it`, async (t) => {
    const { server, sandbox } = await mockedSandbox(t);
    if (who === 'parent') {
      server.queue(TOUCH, reply.text('done'));
    } else if (who === 'sub-agent') {
      // The parent's Agent call itself needs approval in this mode: a rule allows it.
      await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { allow: ['Agent'] } }));
      server.queue(reply.toolUse('Agent', { description: 'touch', prompt: 'make the file' }, { id: 'toolu_a' }),
        reply.toolUse('Sleep', { duration_ms: 1500 }, { id: 'toolu_sleep' }), reply.text('parent done'));
      server.queueFor(isSubAgent, TOUCH, reply.text('could not'));
    } else {
      // The sub-agent's call comes after the one-second wait: the parent has
      // moved on and velq prompt waits for the job, but nobody answers it.
      await writeFile(join(sandbox.configHome, 'settings.json'), JSON.stringify({ permissions: { allow: ['Agent'] } }));
      server.queue(reply.toolUse('Agent', { description: 'touch', prompt: 'make the file', run_in_background: false },
        { id: 'toolu_a' }), reply.text('parent done'));
      server.queueFor(isSubAgent, reply.toolUse('bash', { command: 'touch made' }, { id: 'toolu_touch', headersDelayMs: 2500 }),
        reply.text('could not'));
    }
    const run = await sandbox.run(['--permission-mode', 'workspace-write', ...args],
      { stdin: '', timeoutMs: 60000, env: { VELLOQ_AGENT_AUTO_BG_SECS: '+1' } });
    assert.equal(run.code, 0, run.stderr);
    const results = toolResults(server, who === 'parent' ? (r) => !isSubAgent(r) : isSubAgent);
    if (who === 'late sub-agent') assert.match(run.stderr, /waiting for 1 sub-agent/);
    const refused = results.find((b) => b.tool_use_id === 'toolu_touch');
    assert.ok(refused, JSON.stringify(results));
    assert.equal(refused.is_error, true);
    assert.equal(toolResultText(refused), UNATTENDED);
  });
}
