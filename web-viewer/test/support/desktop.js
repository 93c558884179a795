// A private desktop for the host program: Xvfb on a display it picks itself and a
// PulseAudio daemon with its own runtime folder, a null sink and a tone player.

import { execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

import { Child, waitFor } from './fixtures.js';

const run = promisify(execFile);

export class Xvfb {
  static async start(size = '1280x720') {
    const x = new Xvfb();
    x.child = new Child('Xvfb', ['-displayfd', '3', '-screen', '0', `${size}x24`, '+extension', 'RANDR', '-nolisten', 'tcp', '-noreset'], {
      stdio: ['ignore', 'pipe', 'pipe', 'pipe'],
    });
    let number = '';
    x.child.proc.stdio[3].on('data', (d) => {
      number += d;
    });
    await waitFor(() => {
      if (!x.child.running) throw new Error(`Xvfb exited: ${x.child.output}`);
      return number.includes('\n');
    }, { what: 'the Xvfb display number' });
    x.display = `:${number.trim()}`;
    return x;
  }

  // Paints the whole root window in one colour ("#rrggbb").
  async paint(color) {
    await run('xsetroot', ['-solid', color], { env: { ...process.env, DISPLAY: this.display } });
  }

  // Ctrl+Alt+F-keys reach the programs (a bare X server takes them to switch terminals).
  async freeFunctionKeys() {
    await run('setxkbmap', ['-display', this.display, '-option', 'srvrkeys:none']);
  }

  // Keys and the mouse as a person uses them (xdotool's own command words); its output.
  async xdotool(...args) {
    return (await run('xdotool', args, { env: { ...process.env, DISPLAY: this.display } })).stdout;
  }

  stop() {
    return this.child.stop();
  }
}

// A private D-Bus session bus, as every desktop session has one (the host's tray talks over it).
export class SessionBus {
  static async start() {
    const b = new SessionBus();
    b.child = new Child('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1']);
    b.address = await waitFor(() => {
      if (!b.child.running) throw new Error(`dbus-daemon exited: ${b.child.output}`);
      const line = b.child.output.split('\n').find((l) => l.startsWith('unix:'));
      return line?.trim();
    }, { what: 'the session bus address' });
    return b;
  }

  env() {
    return { DBUS_SESSION_BUS_ADDRESS: this.address };
  }

  stop() {
    return this.child.stop();
  }
}

export class Pulse {
  static async start() {
    const p = new Pulse();
    p.dir = mkdtempSync(join(tmpdir(), 'parlowind-pulse-'));
    const runtime = join(p.dir, 'run');
    const home = join(p.dir, 'home');
    mkdirSync(runtime);
    mkdirSync(home);
    const socket = join(p.dir, 'native');
    p.server = `unix:${socket}`;
    const env = { ...process.env, XDG_RUNTIME_DIR: runtime, HOME: home };
    delete env.PULSE_SERVER;
    delete env.DBUS_SESSION_BUS_ADDRESS;
    p.child = new Child('pulseaudio', [
      '--daemonize=no', '--exit-idle-time=-1', '-n', '--use-pid-file=no', '--disable-shm=yes',
      '--log-target=stderr', '--log-level=error',
      `--load=module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      '--load=module-null-sink sink_name=pw_out rate=48000 sink_properties=device.description=Parlowind-Out',
    ], { env });
    await waitFor(async () => {
      if (!p.child.running) throw new Error(`pulseaudio exited: ${p.child.output}`);
      await p.pactl('info');
      return true;
    }, { what: 'pulseaudio' });
    await p.pactl('set-default-sink', 'pw_out');
    await p.pactl('set-sink-volume', 'pw_out', '100%');
    return p;
  }

  env() {
    return { PULSE_SERVER: this.server };
  }

  async pactl(...args) {
    return (await run('pactl', args, { env: { ...process.env, PULSE_SERVER: this.server } })).stdout;
  }

  // A sine tone played into the null sink until stopped (what the host's system sound hears).
  playTone(seconds = 600) {
    return new Child('sh', ['-c', `ffmpeg -loglevel error -re -f lavfi -i sine=frequency=440:sample_rate=48000:duration=${seconds} -ac 2 -f s16le - | pacat --raw --format=s16le --rate=48000 --channels=2 --device=pw_out`], {
      env: { ...process.env, PULSE_SERVER: this.server },
      detached: true,
    });
  }

  async stop() {
    await this.child.stop();
    rmSync(this.dir, { recursive: true, force: true });
  }
}
