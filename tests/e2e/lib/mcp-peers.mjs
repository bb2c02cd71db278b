// The pinned MCP servers the e2e tests run against, and a stand-in command
// for server-everything that records the pid of every start.
import { chmod, readFile, writeFile } from 'node:fs/promises';
import { basename, join } from 'node:path';
import { REPO_ROOT } from './velq.mjs';

const MODULES = join(REPO_ROOT, 'tests', 'e2e', 'node_modules', '@modelcontextprotocol');
export const EVERYTHING = join(MODULES, 'server-everything', 'dist', 'index.js');
export const FILESYSTEM = join(MODULES, 'server-filesystem', 'dist', 'index.js');

// A server command that appends its pid to `pidFile`, then becomes
// server-everything over stdio. One script per pid file, so that several
// servers of one sandbox record apart.
export async function pidRecordingServer(sandbox, pidFile) {
  const script = join(sandbox.root, `record-pid-${basename(pidFile)}.sh`);
  await writeFile(script, `#!/bin/sh\necho $$ >> '${pidFile}'\nexec '${process.execPath}' '${EVERYTHING}' stdio\n`);
  await chmod(script, 0o755);
  return { command: script };
}

// The pids `pidRecordingServer` recorded, in start order.
export async function recordedPids(pidFile) {
  const text = await readFile(pidFile, 'utf8');
  return text.split('\n').filter(Boolean).map(Number);
}
