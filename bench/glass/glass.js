// Glass-to-glass latency, as a person watching would feel it: the wall clock painted on a
// private X screen as a time code, read back by the viewer page from every decoded frame.
// Our host (1080p30 H.264, with its default encoder and with OpenH264) and a reference
// GStreamer sender (ximagesrc, x264enc tune=zerolatency, webrtcbin) send the same screen to
// the same page in turn; prints p50/p95 of screen-to-page latency, the time from opening the
// link to the first frame, and the ratios. With --still it then measures a still screen whose
// time code changes once every 2 s: the time from each change on the screen to the first
// frame that shows it. Run through run.sh (a release build).
// Options: --seconds N (measured per side), --still, --still-seconds N (per side, default 30).

import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { HostProgram } from '../../e2e/host.js';
import { Pulse, SessionBus, Xvfb } from '../../web-viewer/test/support/desktop.js';
import { BIN_DIR, Child, launchBrowser, startSignaling, waitFor } from '../../web-viewer/test/support/fixtures.js';

const here = fileURLToPath(new URL('.', import.meta.url));
function option(name) {
  const at = process.argv.indexOf(name);
  return at < 0 ? 0 : Number(process.argv[at + 1] || 0);
}
const seconds = option('--seconds') || 20;
const still = process.argv.includes('--still');
const stillSeconds = option('--still-seconds') || 30;
const HOLD_MS = 2000;
const SCREEN = { width: 1920, height: 1080 };
const BLOCK = 40;
const BITS = 26;
const WARM_UP_MS = 3000;

// Installed in the page: every decoded frame's time code against the page's clock.
// Still: only the first frame that shows a new code counts, from the moment it was painted.
function readTimeCodes({ block, bits, screenWidth, still }) {
  window.glass = { samples: [], unreadable: 0, firstFrameAt: null, frames: 0 };
  let lastCode = null;
  const canvas = document.createElement('canvas');
  const ctx = canvas.getContext('2d', { willReadFrequently: true });
  const video = document.querySelector('video');
  const onFrame = () => {
    const at = Date.now();
    if (window.glass.firstFrameAt === null) window.glass.firstFrameAt = at;
    const scale = video.videoWidth / screenWidth;
    const w = Math.round(block * bits * scale);
    const h = Math.max(1, Math.round(block * scale));
    canvas.width = w;
    canvas.height = h;
    ctx.drawImage(video, 0, video.videoHeight - h, w, h, 0, 0, w, h);
    const row = ctx.getImageData(0, Math.floor(h / 2), w, 1).data;
    let code = 0;
    let clear = true;
    for (let bit = 0; bit < bits; bit += 1) {
      const x = Math.floor((bit + 0.5) * block * scale);
      const level = row[x * 4];
      if (level > 64 && level < 192) clear = false;
      if (level >= 128) code += 2 ** bit;
    }
    window.glass.frames += 1;
    if (clear) {
      const wrap = 2 ** bits;
      const sample = { at, latency: (((at % wrap) - code) % wrap + wrap) % wrap };
      if (!still) window.glass.samples.push(sample);
      else if (lastCode !== null && code !== lastCode) window.glass.samples.push(sample);
      lastCode = code;
    } else {
      window.glass.unreadable += 1;
    }
    video.requestVideoFrameCallback(onFrame);
  };
  video.requestVideoFrameCallback(onFrame);
}

function percentile(sorted, p) {
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

async function watch(browser, server, link, { still: isStill, seconds: span }) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  const opened = Date.now();
  await page.goto(`${server.url}${new URL(link).pathname}`);
  await page.evaluate(readTimeCodes, { block: BLOCK, bits: BITS, screenWidth: SCREEN.width, still: isStill });
  const first = await waitFor(() => page.evaluate(() => window.glass.firstFrameAt), { what: 'the first frame', timeout: 120_000 });
  const warmed = Date.now() + WARM_UP_MS;
  await new Promise((r) => setTimeout(r, WARM_UP_MS + span * 1000));
  const { samples, unreadable, frames } = await page.evaluate(() => window.glass);
  const sampledAt = Date.now();
  // Where the page's share goes: its jitter buffer and its decoder, per frame on average.
  const inbound = await page.evaluate(async () => {
    const report = await window.parlowindViewer.peer.getStats();
    return [...report.values()].find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
  });
  await context.close();
  const measured = samples.filter((s) => s.at >= Math.max(first + WARM_UP_MS, warmed));
  const sorted = measured.map((s) => s.latency).sort((a, b) => a - b);
  return {
    firstFrameMs: first - opened,
    p50: percentile(sorted, 50),
    p95: percentile(sorted, 95),
    fps: frames / ((sampledAt - first) / 1000),
    frames: measured.length,
    unreadable,
    jitterBufferMs: (1000 * inbound.jitterBufferDelay) / inbound.jitterBufferEmittedCount,
    decodeMs: (1000 * inbound.totalDecodeTime) / inbound.framesDecoded,
  };
}

function show(name, r) {
  console.log(`${name.padEnd(10)} first frame ${String(r.firstFrameMs).padStart(5)} ms   latency p50 ${String(r.p50).padStart(4)} ms  p95 ${String(r.p95).padStart(4)} ms   ${r.fps.toFixed(1)} fps (${r.frames} samples, ${r.unreadable} unreadable)   page: jitter buffer ${r.jitterBufferMs.toFixed(0)} ms, decode ${r.decodeMs.toFixed(1)} ms`);
}

const ratio = (a, b) => (a / b).toFixed(2);

// Our host with its default encoder (x264 through ffmpeg here), our host with OpenH264 in
// process, and the reference sender, one after another on the same screen.
const SIDES = [
  { name: 'parlowind', env: {} },
  { name: 'openh264', env: { PARLOWIND_DISABLE_FFMPEG: '1' } },
  { name: 'reference' },
];

async function measureSide(side, mode) {
  if (side.env) {
    // On the still screen our host shares the painter's window (the first window after the
    // one monitor): its own window, which shows the preview, would otherwise change the
    // screen it captures with every picture.
    const source = mode.still ? { PARLOWIND_SOURCE_INDEX: '1' } : {};
    const host = new HostProgram(server, xvfb, pulse, bus, { PARLOWIND_MAX_WIDTH: '1920', PARLOWIND_FPS: '30', ...source, ...side.env });
    try {
      const link = await host.line('ROOM_URL');
      await host.line('LIVE', { test: (v) => v === '1' });
      return await watch(browser, server, link, mode);
    } finally {
      await host.stop();
    }
  }
  const sender = new Child('/usr/bin/python3', [join(here, 'reference_sender.py'), server.url], {
    env: { ...process.env, DISPLAY: xvfb.display },
  });
  try {
    const link = await waitFor(() => /^ROOM_URL=(.*)$/m.exec(sender.output)?.[1], { what: 'the reference sender\'s room' }).catch((error) => {
      throw new Error(`${error.message}\n${sender.output}`);
    });
    return await watch(browser, server, link, mode).catch((error) => {
      throw new Error(`${error.message}\n${sender.output}`);
    });
  } finally {
    await sender.stop();
  }
}

// Every side in one mode, with the painter that mode needs.
async function measureMode(mode) {
  const args = [String(BLOCK), '2'];
  if (mode.still) args.push(String(HOLD_MS));
  const painter = new Child(join(BIN_DIR, 'parlowind_glass_painter'), args, { env: { ...process.env, DISPLAY: xvfb.display } });
  try {
    await waitFor(() => painter.output.includes('PAINTER='), { what: 'the time code painter' });
    const results = {};
    for (const side of SIDES) results[side.name] = await measureSide(side, mode);
    return results;
  } finally {
    await painter.stop();
  }
}

function report(title, results) {
  console.log(title);
  for (const side of SIDES) show(side.name, results[side.name]);
  const ref = results.reference;
  for (const side of SIDES.filter((s) => s.env)) {
    const r = results[side.name];
    console.log(`ratio ${side.name}/reference: latency p50 ${ratio(r.p50, ref.p50)}, p95 ${ratio(r.p95, ref.p95)}, first frame ${ratio(r.firstFrameMs, ref.firstFrameMs)} (below 1: ours is faster)`);
  }
}

const server = await startSignaling();
const xvfb = await Xvfb.start(`${SCREEN.width}x${SCREEN.height}`);
await xvfb.paint('#2060c0');
const pulse = await Pulse.start();
const bus = await SessionBus.start();
const browser = await launchBrowser();
try {
  const moving = await measureMode({ still: false, seconds });
  report(`glass to glass, H.264 1920x1080 at 30 fps, ${seconds} s per side after ${WARM_UP_MS / 1000} s`, moving);
  if (still) {
    const stillResults = await measureMode({ still: true, seconds: stillSeconds });
    report(`still screen, the time code changes every ${HOLD_MS / 1000} s: change on the screen to the first frame showing it, ${stillSeconds} s per side`, stillResults);
    for (const side of SIDES) {
      console.log(`ratio still/moving ${side.name}: p50 ${ratio(stillResults[side.name].p50, moving[side.name].p50)}`);
    }
  }
} finally {
  await browser.close();
  await bus.stop();
  await pulse.stop();
  await xvfb.stop();
  await server.stop();
}
