// Starts the real pserver-agent with the real plug-in for one test run: private configuration and log
// folders, the repository's html_docs as document root, and the port the agent reports on its
// "Serving http://127.0.0.1:PORT/" line. The plug-in picks the port from its pool.
import { spawn } from 'node:child_process';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const repositoryRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '..', '..');

const START_TIMEOUT_MS = 20000;
const STOP_TIMEOUT_MS = 10000;

// updateService: the agent's --update-service; the sample service unless a test asks for PackageKit.
export async function startAgent({ updateService = 'sample' } = {}) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'pserver-browser-'));
  const program = process.env.PSERVER_AGENT;
  const plugin = process.env.PSERVER_PLUGIN;
  if (!program || !plugin) throw new Error('PSERVER_AGENT and PSERVER_PLUGIN must name the agent program and the plug-in');
  const logDirectory = path.join(home, 'log');
  const child = spawn(program, [
    '--plugin', plugin,
    '--config-dir', path.join(home, 'config'),
    '--log-dir', logDirectory,
    '--set', 'PServer/DocumentRoot=' + path.join(repositoryRoot, 'html_docs') + '/',
    '--update-service', updateService,
  ], { stdio: ['ignore', 'pipe', 'pipe'] });

  let output = '';
  let errors = '';
  const exited = new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
  child.stderr.on('data', (chunk) => { errors += chunk; });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the agent did not report its address in time:\n' + output + errors)), START_TIMEOUT_MS);
    child.stdout.on('data', (chunk) => {
      output += chunk;
      const found = /Serving (http:\/\/127\.0\.0\.1:\d+\/)/.exec(output);
      if (found) {
        clearTimeout(timer);
        resolve(found[1]);
      }
    });
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      reject(new Error(`the agent ended before serving (${code ?? signal}):\n${output}${errors}`));
    });
  });
  return { child, url, home, logDirectory, exited, errors: () => errors };
}

// Stops the agent as a person would (SIGTERM) and tells how it ended: code, signal and its error output.
export async function stopAgent(agent) {
  if (agent.child.exitCode === null && agent.child.signalCode === null) agent.child.kill('SIGTERM');
  const timer = setTimeout(() => agent.child.kill('SIGKILL'), STOP_TIMEOUT_MS);
  const ending = await agent.exited;
  clearTimeout(timer);
  return { ...ending, errors: agent.errors() };
}

// Chromium from PATH, headless, with a profile of its own.
// The end of a test file's agent: stopped, its folders removed, and its stop checked to be clean.
export async function stopAgentCleanly(agent) {
  const ending = await stopAgent(agent);
  fs.rmSync(agent.home, { recursive: true, force: true });
  assert.deepEqual([ending.code, ending.signal], [0, null], 'the agent stops cleanly:\n' + ending.errors);
}

export function findChromium() {
  for (const directory of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(directory, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {
        // not in this directory
      }
    }
  }
  throw new Error('chromium is not on PATH (the setup script installs the Debian package "chromium")');
}

export const chromiumFlags = [
  '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
  '--disable-component-update', '--disable-sync',
];

// Headless Chromium with a profile folder of its own and a first page; viewport as given (the browser's
// default when none). closeBrowser ends it and removes the profile.
export async function openBrowser(viewport) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pserver-chromium-'));
  try {
    const context = await chromium.launchPersistentContext(profile, {
      executablePath: findChromium(), headless: true, args: chromiumFlags, ...(viewport ? { viewport } : {}),
    });
    const page = context.pages()[0] || (await context.newPage());
    return { profile, context, page };
  } catch (error) {
    fs.rmSync(profile, { recursive: true, force: true });
    throw error;
  }
}

export async function closeBrowser(browser) {
  if (!browser) return;
  await browser.context.close();
  fs.rmSync(browser.profile, { recursive: true, force: true });
}
