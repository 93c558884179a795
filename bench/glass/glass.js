// Glass-to-glass latency, as a person watching would feel it: the wall clock painted on a
// private X screen as a time code, read back by the viewer page from every decoded frame.
// Our host (1080p30 H.264) and a reference GStreamer sender (ximagesrc, x264enc
// tune=zerolatency, webrtcbin) send the same screen to the same page in turn; prints p50/p95
// of screen-to-page latency, the time from opening the link to the first frame, and the
// ratios. Run through run.sh (a release build). Options: --seconds N (measured per side).

import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { HostProgram } from '../../e2e/host.js';
import { Pulse, SessionBus, Xvfb } from '../../web-viewer/test/support/desktop.js';
import { BIN_DIR, Child, launchBrowser, startSignaling, waitFor } from '../../web-viewer/test/support/fixtures.js';

const here = fileURLToPath(new URL('.', import.meta.url));
const seconds = Number(process.argv[process.argv.indexOf('--seconds') + 1] || 0) || 20;
const SCREEN = { width: 1920, height: 1080 };
const BLOCK = 40;
const BITS = 26;
const WARM_UP_MS = 3000;

// Installed in the page: every decoded frame's time code against the page's clock.
function readTimeCodes({ block, bits, screenWidth }) {
  window.glass = { samples: [], unreadable: 0, firstFrameAt: null };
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
    if (clear) {
      const wrap = 2 ** bits;
      window.glass.samples.push({ at, latency: (((at % wrap) - code) % wrap + wrap) % wrap });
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

async function watch(browser, server, link) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  const opened = Date.now();
  await page.goto(`${server.url}${new URL(link).pathname}`);
  await page.evaluate(readTimeCodes, { block: BLOCK, bits: BITS, screenWidth: SCREEN.width });
  const first = await waitFor(() => page.evaluate(() => window.glass.firstFrameAt), { what: 'the first frame', timeout: 120_000 });
  await new Promise((r) => setTimeout(r, WARM_UP_MS + seconds * 1000));
  const { samples, unreadable } = await page.evaluate(() => window.glass);
  // Where the page's share goes: its jitter buffer and its decoder, per frame on average.
  const inbound = await page.evaluate(async () => {
    const report = await window.parlowindViewer.peer.getStats();
    return [...report.values()].find((s) => s.type === 'inbound-rtp' && s.kind === 'video');
  });
  await context.close();
  const measured = samples.filter((s) => s.at >= first + WARM_UP_MS);
  const sorted = measured.map((s) => s.latency).sort((a, b) => a - b);
  const span = measured.length > 1 ? (measured.at(-1).at - measured[0].at) / 1000 : NaN;
  return {
    firstFrameMs: first - opened,
    p50: percentile(sorted, 50),
    p95: percentile(sorted, 95),
    fps: measured.length / span,
    frames: measured.length,
    unreadable,
    jitterBufferMs: (1000 * inbound.jitterBufferDelay) / inbound.jitterBufferEmittedCount,
    decodeMs: (1000 * inbound.totalDecodeTime) / inbound.framesDecoded,
  };
}

function show(name, r) {
  console.log(`${name.padEnd(10)} first frame ${String(r.firstFrameMs).padStart(5)} ms   latency p50 ${String(r.p50).padStart(4)} ms  p95 ${String(r.p95).padStart(4)} ms   ${r.fps.toFixed(1)} fps (${r.frames} frames, ${r.unreadable} unreadable)   page: jitter buffer ${r.jitterBufferMs.toFixed(0)} ms, decode ${r.decodeMs.toFixed(1)} ms`);
}

const server = await startSignaling();
const xvfb = await Xvfb.start(`${SCREEN.width}x${SCREEN.height}`);
await xvfb.paint('#2060c0');
const pulse = await Pulse.start();
const bus = await SessionBus.start();
const painter = new Child(join(BIN_DIR, 'parlowind_glass_painter'), [String(BLOCK)], { env: { ...process.env, DISPLAY: xvfb.display } });
const browser = await launchBrowser();
let ours;
let reference;
try {
  await waitFor(() => painter.output.includes('PAINTER='), { what: 'the time code painter' });

  const host = new HostProgram(server, xvfb, pulse, bus, { PARLOWIND_MAX_WIDTH: '1920', PARLOWIND_FPS: '30' });
  try {
    const link = await host.line('ROOM_URL');
    await host.line('LIVE', { test: (v) => v === '1' });
    ours = await watch(browser, server, link);
  } finally {
    await host.stop();
  }

  const sender = new Child('/usr/bin/python3', [join(here, 'reference_sender.py'), server.url], {
    env: { ...process.env, DISPLAY: xvfb.display },
  });
  try {
    const link = await waitFor(() => /^ROOM_URL=(.*)$/m.exec(sender.output)?.[1], { what: 'the reference sender\'s room' }).catch((error) => {
      throw new Error(`${error.message}\n${sender.output}`);
    });
    reference = await watch(browser, server, link).catch((error) => {
      throw new Error(`${error.message}\n${sender.output}`);
    });
  } finally {
    await sender.stop();
  }

  console.log(`glass to glass, H.264 1920x1080 at 30 fps, ${seconds} s per side after ${WARM_UP_MS / 1000} s`);
  show('parlowind', ours);
  show('reference', reference);
  console.log(`ratio parlowind/reference: latency p50 ${(ours.p50 / reference.p50).toFixed(2)}, p95 ${(ours.p95 / reference.p95).toFixed(2)}, first frame ${(ours.firstFrameMs / reference.firstFrameMs).toFixed(2)} (below 1: ours is faster)`);
} finally {
  await browser.close();
  await painter.stop();
  await bus.stop();
  await pulse.stop();
  await xvfb.stop();
  await server.stop();
}
