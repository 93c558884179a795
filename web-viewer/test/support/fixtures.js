// Real programs for the browser tests: the signaling server on a free loopback port and
// Debian's chromium through playwright-core. Every child is stopped by its pid and waited for.

import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createServer } from 'node:net';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import { chromium } from 'playwright-core';

export const SOURCE_ROOT = process.env.PARLOWIND_SOURCE_ROOT ?? resolve(dirname(fileURLToPath(import.meta.url)), '../../..');
export const BIN_DIR = process.env.PARLOWIND_BIN_DIR ?? join(SOURCE_ROOT, 'build/dev/bin');
export const CHROMIUM = process.env.PARLOWIND_CHROMIUM ?? '/usr/bin/chromium';

// Generous deadlines: the tests share the machine with builds and other tests.
export const LONG = 60_000;

export function freePort() {
  return new Promise((ok, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => ok(port));
    });
  });
}

export async function waitFor(check, { timeout = LONG, every = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (error) {
      last = error;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last instanceof Error ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, every));
  }
}

// A child process whose output is kept, stopped by its pid and always waited for.
export class Child {
  // options.detached: the child leads a process group of its own (a shell pipeline), and
  // stop() signals the whole group.
  constructor(command, args, options = {}) {
    this.output = '';
    this.group = options.detached === true;
    this.proc = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], ...options });
    this.exited = new Promise((ok) => this.proc.once('exit', (code, signal) => ok({ code, signal })));
    this.proc.stdout.on('data', (d) => {
      this.output += d;
    });
    this.proc.stderr.on('data', (d) => {
      this.output += d;
    });
    this.proc.once('error', (error) => {
      this.output += `\nspawn failed: ${error.message}\n`;
    });
  }

  get running() {
    return this.proc.exitCode === null && this.proc.signalCode === null;
  }

  signal(name) {
    try {
      if (this.group) process.kill(-this.proc.pid, name);
      else this.proc.kill(name);
    } catch {
      // already gone
    }
  }

  async stop(signal = 'SIGTERM', grace = 10_000) {
    if (this.running) this.signal(signal);
    const timer = setTimeout(() => this.running && this.signal('SIGKILL'), grace);
    const result = await this.exited;
    clearTimeout(timer);
    return result;
  }
}

// The real parlowind_signaling on a free port of 127.0.0.1, serving this checkout.
export async function startSignaling(env = {}) {
  const program = join(BIN_DIR, 'parlowind_signaling');
  if (!existsSync(program)) throw new Error(`${program} is not built`);
  const port = await freePort();
  const child = new Child(program, [], {
    env: { ...process.env, HOST: '127.0.0.1', PORT: String(port), PARLOWIND_ROOT: SOURCE_ROOT, ...env },
  });
  const url = `http://127.0.0.1:${port}`;
  await waitFor(async () => {
    if (!child.running) throw new Error(`server exited: ${child.output}`);
    const res = await fetch(`${url}/api/config`);
    return res.ok;
  }, { what: 'the signaling server' });
  return { url, port, child, stop: () => child.stop() };
}

export async function createRoom(url, pin) {
  const res = await fetch(`${url}/api/rooms`, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify(pin ? { pin } : {}),
  });
  if (!res.ok) throw new Error(`room creation: ${res.status} ${await res.text()}`);
  return res.json();
}

// Headless Debian chromium. A browser that cannot start fails the test; nothing is skipped.
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: LONG,
    args: [
      '--allow-loopback-in-peer-connection',
      '--disable-features=WebRtcHideLocalIpsWithMdns',
      '--autoplay-policy=no-user-gesture-required',
      '--no-sandbox',
      ...extraArgs,
    ],
  });
}
