// Real programs for the browser tests: the signaling server on a free loopback port and
// Debian's chromium through playwright-core. Every child is stopped by its pid and waited for.

import { spawn } from 'node:child_process';
import { existsSync, readFileSync, readdirSync, readlinkSync } from 'node:fs';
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

// Whether process `pid` holds a listening TCP socket on `port` (from the kernel's tables).
export function listensOn(pid, port) {
  const inodes = new Set();
  for (const table of ['/proc/net/tcp', '/proc/net/tcp6']) {
    let text = '';
    try {
      text = readFileSync(table, 'utf8');
    } catch {
      continue;
    }
    for (const line of text.split('\n').slice(1)) {
      const fields = line.trim().split(/\s+/);
      if (fields.length < 10 || fields[3] !== '0A') continue; // 0A: listening
      if (parseInt(fields[1].split(':').pop(), 16) === port) inodes.add(`socket:[${fields[9]}]`);
    }
  }
  if (inodes.size === 0) return false;
  let fds = [];
  try {
    fds = readdirSync(`/proc/${pid}/fd`);
  } catch {
    return false;
  }
  return fds.some((fd) => {
    try {
      return inodes.has(readlinkSync(`/proc/${pid}/fd/${fd}`));
    } catch {
      return false;
    }
  });
}

// The real parlowind_signaling on a free port of 127.0.0.1, serving this checkout. Other test
// programs pick free ports at the same time: only our own server's listener counts, and a port
// another server took first is given up for a new one.
export async function startSignaling(env = {}) {
  const program = join(BIN_DIR, 'parlowind_signaling');
  if (!existsSync(program)) throw new Error(`${program} is not built`);
  for (let attempt = 1; ; attempt += 1) {
    const port = await freePort();
    const child = new Child(program, [], {
      env: { ...process.env, HOST: '127.0.0.1', PORT: String(port), PARLOWIND_ROOT: SOURCE_ROOT, ...env },
    });
    const url = `http://127.0.0.1:${port}`;
    const state = await waitFor(() => (child.running ? listensOn(child.proc.pid, port) && 'listening' : 'exited'), {
      what: 'the signaling server',
      every: 20,
    });
    if (state === 'listening') return { url, port, child, stop: () => child.stop() };
    await child.stop();
    if (attempt >= 5) throw new Error(`server exited: ${child.output}`);
  }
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
// WebRTC runs as in a viewer's browser: host addresses hidden behind mDNS names, no loopback
// candidates. The only flags are those headless automation needs: playback starts without a
// user's click (nobody clicks here), and no sandbox (it cannot start as root in a container).
export async function launchBrowser(extraArgs = []) {
  return chromium.launch({
    executablePath: CHROMIUM,
    headless: true,
    timeout: LONG,
    args: ['--autoplay-policy=no-user-gesture-required', '--no-sandbox', ...extraArgs],
  });
}
