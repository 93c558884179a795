// What ./run.sh starts, run against the build the tests use (its start step, --no-build):
// on a machine without a display the server and a hint on starting the host elsewhere; with a
// display (a private Xvfb) the server and a host window connected to it. The script's process
// group is checked to be empty after the script was told to stop, and killed by its id if not.

import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { test } from 'node:test';

import { Pulse, SessionBus, Xvfb } from '../../web-viewer/test/support/desktop.js';
import { BIN_DIR, Child, LONG, SOURCE_ROOT, freePort, waitFor } from '../../web-viewer/test/support/fixtures.js';

// The script, leading a process group of its own, on a free port of the loopback address.
async function startScript(env) {
  const port = await freePort();
  const script = new Child('bash', [join(SOURCE_ROOT, 'run.sh'), '--no-build', dirname(BIN_DIR)], {
    env: { ...env, HOST: '127.0.0.1', PORT: String(port) },
    detached: true,
  });
  return { script, port, url: `http://127.0.0.1:${port}` };
}

// Processes of the group led by `leader`, with their command names.
function groupMembers(leader) {
  const members = [];
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[2]) === leader) members.push(name);
    } catch {
      // gone meanwhile
    }
  }
  return members;
}

const answers = async (url) => {
  try {
    return (await fetch(`${url}/api/config`)).ok;
  } catch {
    return false;
  }
};

// SIGTERM to the script alone: it stops what it started and ends; nothing of its group is left.
async function stopScript(script) {
  const leader = script.proc.pid;
  try {
    script.proc.kill('SIGTERM');
    await waitFor(() => !script.running, { what: 'run.sh to end' });
    await waitFor(() => groupMembers(leader).length === 0, { what: 'the programs run.sh started to end' });
  } finally {
    if (groupMembers(leader).length > 0) script.signal('SIGKILL');
    await script.stop();
  }
}

test('without a display: the server runs and the hint tells how to start the host elsewhere', async () => {
  const env = { ...process.env };
  delete env.DISPLAY;
  const { script, url, port } = await startScript(env);
  try {
    await waitFor(() => {
      if (!script.running) throw new Error(`run.sh ended:\n${script.output}`);
      return script.output.includes(`PARLOWIND_SERVER=http://<this machine's address>:${port} `);
    }, { what: 'the hint' });
    assert.equal(await answers(url), true);
    assert.match(script.output, new RegExp(`${BIN_DIR}/parlowind_host`));
    assert.deepEqual(groupMembers(script.proc.pid).filter((n) => n.startsWith('parlowind_h')), []);
  } finally {
    await stopScript(script);
  }
  assert.equal(await answers(url), false, 'the server stopped with the script');
});

test('with a display: the server runs and the host window comes up connected to it', async () => {
  const xvfb = await Xvfb.start();
  const bus = await SessionBus.start();
  const pulse = await Pulse.start();
  const home = mkdtempSync(join(tmpdir(), 'parlowind-run-sh-'));
  let started;
  try {
    started = await startScript({
      ...process.env,
      ...pulse.env(),
      ...bus.env(),
      DISPLAY: xvfb.display,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      LIBGL_ALWAYS_SOFTWARE: '1',
      ASAN_OPTIONS: `${process.env.ASAN_OPTIONS ?? ''}:detect_leaks=0`,
      PARLOWIND_NO_SETTINGS: '1',
      PARLOWIND_NO_HOTKEYS: '1',
      // The host goes live at once: its room on this server shows that it is pointed at it.
      PARLOWIND_AUTOSTART: '1',
    });
    const { script, url } = started;
    const roomUrl = await waitFor(() => {
      if (!script.running) throw new Error(`run.sh ended:\n${script.output}`);
      return script.output.split('\n').find((l) => l.startsWith('ROOM_URL='));
    }, { what: 'the host\'s room', timeout: 2 * LONG });
    const roomId = roomUrl.split('/s/')[1];
    const room = await (await fetch(`${url}/api/rooms/${roomId}`)).json();
    assert.equal(room.exists, true);
    const windows = await waitFor(async () => (await xvfb.xdotool('search', '--name', '^Parlowind 0\\.2\\.0$').catch(() => '')).trim(), {
      what: 'the host window',
    });
    assert.ok(windows.length > 0);
    assert.match(script.output, /Host window on display/);
  } finally {
    if (started) await stopScript(started.script);
    await pulse.stop();
    await bus.stop();
    await xvfb.stop();
    rmSync(home, { recursive: true, force: true });
  }
});
