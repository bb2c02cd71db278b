// Every ACP message velq sends, checked against the schemas the SDK packages
// publish: the current SDK's JSON Schema (v1) and the 0.4.x SDK's JSON
// Schema and the zod schemas its client parses with (stricter: rawInput and
// rawOutput must be objects there).
//
//   const wire = recordAcp(child);            // taps both directions
//   ndJsonStream(wire.input, wire.output)     // hand these to an SDK client
//   assert.deepEqual(schemaProblems(wire), []);
//   wire.kinds()                              // e.g. 'session/update:tool_call'
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { Readable, Transform, Writable } from 'node:stream';
import Ajv2020 from 'ajv/dist/2020.js';
import * as zod04 from 'acp-sdk-0.4';
import { REPO_ROOT } from './velq.mjs';

const MODULES = join(REPO_ROOT, 'tests', 'e2e', 'node_modules');

function jsonSchema(path, id) {
  const schema = JSON.parse(readFileSync(join(MODULES, path), 'utf8'));
  // Both ship 2020-12 documents with their own number formats.
  const ajv = new Ajv2020({ strict: false, validateFormats: false, allErrors: true });
  ajv.addSchema({ ...schema, $id: id });
  return (def, value) => {
    const validate = ajv.getSchema(`${id}#/$defs/${def}`);
    if (!validate) return null;
    return validate(value) ? [] : validate.errors.map((e) => `${e.instancePath || '/'} ${e.message}`);
  };
}

const SCHEMAS = [
  ['sdk 2.x json schema', jsonSchema(join('@agentclientprotocol', 'sdk', 'schema', 'v1', 'schema.json'), 'acp-v1')],
  ['sdk 0.4 json schema', jsonSchema(join('acp-sdk-0.4', 'schema', 'schema.json'), 'acp-0.4')],
  ['sdk 0.4 zod', (def, value) => {
    const schema = zod04[`${def[0].toLowerCase()}${def.slice(1)}Schema`];
    if (!schema) return null;
    const parsed = schema.safeParse(value);
    return parsed.success ? [] : parsed.error.issues.map((i) => `/${i.path.join('/')} ${i.message}`);
  }],
];

// The result type of each method a client calls.
const RESPONSES = {
  initialize: 'InitializeResponse',
  'session/new': 'NewSessionResponse',
  'session/load': 'LoadSessionResponse',
  'session/prompt': 'PromptResponse',
  'session/set_model': 'SetSessionModelResponse',
  'session/list': 'ListSessionsResponse',
  'session/close': 'CloseSessionResponse',
};
// The params type of each method velq calls or notifies.
const OUTGOING = {
  'session/update': 'SessionNotification',
  'session/request_permission': 'RequestPermissionRequest',
};

function lineRecorder(into) {
  let partial = '';
  return new Transform({
    transform(chunk, _encoding, done) {
      partial += chunk.toString('utf8');
      let nl;
      while ((nl = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, nl);
        partial = partial.slice(nl + 1);
        if (line.trim() !== '') into.push(JSON.parse(line));
      }
      done(null, chunk);
    },
  });
}

/**
 * Taps a spawned agent's pipes. Returns { input, output } web streams for an
 * SDK's ndJsonStream(input, output), the messages each side sent, and
 * kinds(): the kinds of message velq sent ("response:initialize",
 * "session/update:tool_call", "error", ...).
 */
export function recordAcp(child) {
  const fromClient = [];
  const fromAgent = [];
  const toAgent = lineRecorder(fromClient);
  toAgent.pipe(child.stdin);
  const output = child.stdout.pipe(lineRecorder(fromAgent));
  const methodOf = () => new Map(fromClient.filter((m) => m.method && m.id !== undefined).map((m) => [m.id, m.method]));
  return {
    input: Writable.toWeb(toAgent),
    output: Readable.toWeb(output),
    fromClient,
    fromAgent,
    end: () => toAgent.end(),
    methodOf,
    kinds() {
      const methods = methodOf();
      return [...new Set(fromAgent.map((m) => {
        if (m.error) return 'error';
        if (m.result !== undefined) return `response:${methods.get(m.id)}`;
        if (m.method === 'session/update') return `session/update:${m.params.update.sessionUpdate}`;
        return m.method;
      }))].sort();
    },
  };
}

/** What each schema finds wrong with the messages velq sent; empty when nothing. */
export function schemaProblems(wire) {
  const methods = wire.methodOf();
  const problems = [];
  for (const message of wire.fromAgent) {
    if (message.jsonrpc !== '2.0') problems.push(`not JSON-RPC 2.0: ${JSON.stringify(message)}`);
    let def;
    let value;
    if (message.error) {
      const { code, message: text } = message.error;
      if (!Number.isInteger(code) || typeof text !== 'string') problems.push(`bad error: ${JSON.stringify(message)}`);
      continue;
    } else if (message.result !== undefined) {
      def = RESPONSES[methods.get(message.id)];
      value = message.result;
    } else {
      def = OUTGOING[message.method];
      value = message.params;
    }
    if (!def) continue; // an extension of velq's own
    for (const [name, check] of SCHEMAS) {
      const found = check(def, value);
      if (found && found.length > 0) problems.push(`${name} ${def}: ${found.join('; ')} in ${JSON.stringify(value)}`);
    }
  }
  return problems;
}
