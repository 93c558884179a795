// The real parlowind_host for the end-to-end tests: started on a private desktop, its
// status lines (KEY=value on standard output) collected as they come.

import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

import { BIN_DIR, Child, waitFor } from '../web-viewer/test/support/fixtures.js';

export class HostProgram {
  constructor(server, xvfb, pulse, bus, env = {}) {
    this.home = mkdtempSync(join(tmpdir(), 'parlowind-host-'));
    this.child = new Child(join(BIN_DIR, 'parlowind_host'), [], {
      env: {
        ...process.env,
        ...pulse.env(),
        ...bus.env(),
        DISPLAY: xvfb.display,
        HOME: this.home,
        XDG_CONFIG_HOME: join(this.home, '.config'),
        LIBGL_ALWAYS_SOFTWARE: '1',
        // Leaks are the unit tests' business; here the toolkits' own caches would only add noise.
        ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`,
        PARLOWIND_SERVER: server.url,
        PARLOWIND_AUTOSTART: '1',
        PARLOWIND_NO_SETTINGS: '1',
        PARLOWIND_NO_HOTKEYS: '1',
        PARLOWIND_AUDIO_ALL: '1',
        ...env,
      },
    });
  }

  lines() {
    return this.child.output.split('\n');
  }

  // The values of every line "KEY=value" so far.
  values(key) {
    return this.lines().filter((l) => l.startsWith(`${key}=`)).map((l) => l.slice(key.length + 1));
  }

  // The value of the first line "KEY=value" (after `skip` such lines) that matches `test`.
  async line(key, { test = () => true, skip = 0, timeout } = {}) {
    return waitFor(() => {
      const values = this.values(key).slice(skip);
      const found = values.find(test);
      if (found !== undefined) return found;
      if (!this.child.running) throw new Error(`the host exited:\n${this.child.output.slice(-4000)}`);
      return undefined;
    }, { timeout, what: `${key}= from the host` });
  }

  async marker(text, { timeout } = {}) {
    return waitFor(() => {
      if (this.lines().includes(text)) return true;
      if (!this.child.running) throw new Error(`the host exited:\n${this.child.output.slice(-4000)}`);
      return false;
    }, { timeout, what: `${text} from the host` });
  }

  async exited(timeout) {
    return waitFor(() => !this.child.running && this.child.exited, { timeout, what: 'the host to exit' });
  }

  async stop() {
    const result = await this.child.stop();
    // For a look afterwards: PARLOWIND_E2E_LOGS names a folder that keeps each host's output.
    if (process.env.PARLOWIND_E2E_LOGS) writeFileSync(join(process.env.PARLOWIND_E2E_LOGS, `host-${this.child.proc.pid}.log`), this.child.output);
    rmSync(this.home, { recursive: true, force: true });
    return result;
  }
}
