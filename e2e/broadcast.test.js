// End to end: the real signaling server, the real host program on a private X screen with a
// private sound server, and the viewer page in Debian's chromium, all on loopback.

import assert from 'node:assert/strict';
import { existsSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { Pulse, SessionBus, Xvfb } from '../web-viewer/test/support/desktop.js';
import { BIN_DIR, LONG, launchBrowser, startSignaling, waitFor } from '../web-viewer/test/support/fixtures.js';
import { HostProgram } from './host.js';

const SCREEN = { width: 1920, height: 1080 };
const COLOUR = [0x20, 0x60, 0xc0];
const PIN = '2468';

let server;
let xvfb;
let pulse;
let bus;
let tone;
let browser;
const hosts = [];

before(async () => {
  assert.ok(existsSync(join(BIN_DIR, 'parlowind_host')), `parlowind_host is not built in ${BIN_DIR}`);
  server = await startSignaling();
  xvfb = await Xvfb.start(`${SCREEN.width}x${SCREEN.height}`);
  await xvfb.paint(`#${COLOUR.map((c) => c.toString(16).padStart(2, '0')).join('')}`);
  await xvfb.freeFunctionKeys();
  pulse = await Pulse.start();
  bus = await SessionBus.start();
  tone = pulse.playTone();
  browser = await launchBrowser();
});

after(async () => {
  for (const h of hosts) await h.stop();
  await browser?.close();
  await tone?.stop();
  await pulse?.stop();
  await bus?.stop();
  await xvfb?.stop();
  await server?.stop();
  if (process.env.PARLOWIND_E2E_LOGS && server) writeFileSync(join(process.env.PARLOWIND_E2E_LOGS, `server-${server.child.proc.pid}.log`), server.child.output);
});

function startHost(env) {
  const host = new HostProgram(server, xvfb, pulse, bus, env);
  hosts.push(host);
  return host;
}

async function openViewer(link) {
  // The host publishes its link with the machine's LAN address; the page is opened on loopback.
  const path = new URL(link).pathname;
  const context = await browser.newContext({ viewport: { width: 1280, height: 720 } });
  const page = await context.newPage();
  page.setDefaultTimeout(LONG);
  page.errors = [];
  page.on('pageerror', (error) => page.errors.push(error.message));
  await page.goto(`${server.url}${path}`);
  return page;
}

const state = (page) => page.evaluate(() => document.body.dataset.state);
async function waitState(page, name, timeout) {
  let seen;
  try {
    await waitFor(async () => (seen = await state(page)) === name, { what: `page state ${name}`, timeout });
  } catch (error) {
    const message = await page.locator('#overlay-message').textContent().catch(() => '');
    throw new Error(`${error.message} (the page is in "${seen}": "${message}")`);
  }
}

async function enterPin(page, pin) {
  await page.locator('#pin-form').waitFor({ state: 'visible' });
  await page.fill('#pin-input', pin);
  await page.click('#pin-submit');
}

// What the page's connection receives, from the browser's own statistics.
function receiving(page) {
  return page.evaluate(async () => {
    const peer = window.parlowindViewer.peer;
    if (!peer) return null;
    const out = { video: null, audio: null, codecs: {} };
    const report = await peer.getStats();
    for (const s of report.values()) if (s.type === 'codec') out.codecs[s.id] = s.mimeType;
    for (const s of report.values()) {
      if (s.type !== 'inbound-rtp') continue;
      const entry = { ...s, mimeType: out.codecs[s.codecId] };
      if (s.kind === 'video') out.video = entry;
      if (s.kind === 'audio') out.audio = entry;
    }
    return out;
  });
}

// The colours at the four corners of the decoded picture (the host's window sits elsewhere).
function cornerColours(page) {
  return page.evaluate(() => {
    const video = document.querySelector('video');
    const canvas = document.createElement('canvas');
    canvas.width = video.videoWidth;
    canvas.height = video.videoHeight;
    const ctx = canvas.getContext('2d');
    ctx.drawImage(video, 0, 0);
    const inset = (n) => Math.round(n * 0.03);
    const points = [
      [inset(canvas.width), inset(canvas.height)],
      [canvas.width - inset(canvas.width), inset(canvas.height)],
      [inset(canvas.width), canvas.height - inset(canvas.height)],
      [canvas.width - inset(canvas.width), canvas.height - inset(canvas.height)],
    ];
    return points.map(([x, y]) => [...ctx.getImageData(x, y, 1, 1).data.slice(0, 3)]);
  });
}

const near = (a, b) => a.every((v, i) => Math.abs(v - b[i]) <= 40);

// The rate the page decodes at over a few seconds, beside the rate the host's encoder reported
// over the same seconds (its TELEMETRY=codec:WxH:Nfps:... lines).
async function frameRates(page, host, seconds = 5) {
  const first = (await receiving(page)).video;
  const seen = host.values('TELEMETRY').length;
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const second = (await receiving(page)).video;
  const sent = host.values('TELEMETRY').slice(seen).map((v) => Number(/:(\d+)fps:/.exec(v)?.[1] ?? NaN)).filter((n) => n >= 0);
  return {
    page: (second.framesDecoded - first.framesDecoded) / ((second.timestamp - first.timestamp) / 1000),
    host: sent.length ? sent.reduce((a, b) => a + b, 0) / sent.length : NaN,
  };
}

async function picturePoint(page, fx, fy) {
  const box = await page.locator('#video').boundingBox();
  const [w, h] = await page.evaluate(() => [document.querySelector('video').videoWidth, document.querySelector('video').videoHeight]);
  const scale = Math.min(box.width / w, box.height / h);
  return [box.x + (box.width - w * scale) / 2 + w * scale * fx, box.y + (box.height - h * scale) / 2 + h * scale * fy];
}

// The host's window on the X screen: { x, y, width, height }.
async function hostWindow() {
  const id = await waitFor(async () => (await xvfb.xdotool('search', '--onlyvisible', '--name', '^Parlowind ').catch(() => '')).split('\n')[0], {
    what: 'the host window',
  });
  const shell = await xvfb.xdotool('getwindowgeometry', '--shell', id);
  const value = (key) => Number(new RegExp(`^${key}=(\\d+)$`, 'm').exec(shell)[1]);
  return { x: value('X'), y: value('Y'), width: value('WIDTH'), height: value('HEIGHT') };
}

// Types a chat line into the host window's chat (its drawer open on the chat) and sends it
// with the "→" button. The row is the drawer's bottom one, above the window's bottom bar
// (58 px): 12 px from the drawer's edges and 30 px high, the button at its right end. A click
// is never lost on a slow frame, a key's press and release inside one frame can be. (xdotool
// types letters outside the keyboard's layout unreliably: plain Latin text here.)
async function hostSaysInChat(text) {
  const w = await hostWindow();
  const row = String(w.y + w.height - 58 - 27);
  await xvfb.xdotool('mousemove', '--sync', String(w.x + 700), row, 'click', '1');
  await xvfb.xdotool('type', '--delay', '40', text);
  await xvfb.xdotool('mousemove', '--sync', String(w.x + w.width - 29), row, 'click', '1');
}

const chatFromHost = (page) =>
  page.evaluate(() => [...document.querySelectorAll('#chat-lines li:not(.mine)')].map((li) => li.lastChild.textContent));

async function watching(page) {
  await waitState(page, 'live');
  await waitFor(async () => {
    const r = await receiving(page);
    return r?.video?.framesDecoded > 0 && r.video.frameWidth > 0;
  }, { what: 'decoded video frames' });
}

test('a broadcast watched in the browser: PIN, offer, picture, sound, code, chat both ways, pointer, quality, pause, a second viewer, stop', async () => {
  // The host is driven as its user drives it: its chat drawer open, pause and Stop on the
  // global hotkeys (Ctrl+Alt+F10, Ctrl+Alt+F9).
  const host = startHost({ PARLOWIND_PIN: PIN, PARLOWIND_MAX_WIDTH: '1920', PARLOWIND_FPS: '30', PARLOWIND_DRAWER: 'chat', PARLOWIND_NO_HOTKEYS: '0' });
  const link = await host.line('ROOM_URL');
  await host.line('LIVE', { test: (v) => v === '1' });
  const page = await openViewer(link);

  // A wrong PIN first, then the right one.
  await enterPin(page, '0000');
  await waitFor(async () => (await page.locator('#overlay-message').textContent()) === 'Неверный PIN. Осталось попыток: 4', { what: 'the wrong PIN refused' });
  await enterPin(page, PIN);
  await watching(page);
  await host.line('VIEWER', { test: (v) => v === '1' });

  // The offer: one video codec (H.264, 102), Opus (111), the host's track and stream ids.
  const offer = await page.evaluate(() => window.parlowindViewer.peer.remoteDescription.sdp);
  assert.match(offer, /a=rtpmap:102 H264\/90000/);
  assert.match(offer, /a=rtpmap:111 OPUS\/48000\/2/i);
  assert.doesNotMatch(offer, /AV1\/90000/);
  assert.match(offer, /a=msid:parlowind-stream parlowind-video/);
  assert.match(offer, /a=msid:parlowind-stream parlowind-audio/);
  assert.match(offer, /webrtc-datachannel/);

  // The picture: the screen's size, the rate the host sends, the colour painted on the screen.
  const { video } = await receiving(page);
  assert.equal(video.mimeType, 'video/H264');
  assert.deepEqual([video.frameWidth, video.frameHeight], [SCREEN.width, SCREEN.height]);
  // The rate itself is the machine's (a loaded one encodes and decodes a few frames a second;
  // the benchmark measures it): here the picture must keep moving, second after second.
  const rates = await frameRates(page, host);
  test.diagnostic?.(`frames per second: page ${rates.page.toFixed(1)}, host ${rates.host.toFixed(1)}`);
  assert.ok(rates.page >= 1, `frames per second: page ${rates.page}, host ${rates.host}`);
  const corners = await cornerColours(page);
  assert.ok(corners.some((c) => near(c, COLOUR)), `corner colours ${JSON.stringify(corners)}`);

  // The sound: muted at first (autoplay), heard after one click; the tone played into the
  // host's sink comes out (the browser reports no level for a muted element).
  assert.equal(await page.evaluate(() => document.querySelector('video').muted), true);
  await page.click('#unmute');
  let heard;
  await waitFor(async () => {
    heard = (await receiving(page)).audio;
    return heard && heard.mimeType?.toLowerCase() === 'audio/opus' && heard.totalAudioEnergy > 0 && heard.audioLevel > 0.01;
  }, { what: 'the tone in the page' }).catch((error) => {
    throw new Error(`${error.message}: ${JSON.stringify(heard)}`);
  });

  // The same verification code on both sides.
  const code = await waitFor(async () => (await page.locator('#sas-code').textContent()) || undefined, { what: 'the page\'s code' });
  await host.line('SAS', { test: (v) => v === code });

  // Chat both ways, pointer and quality.
  await waitFor(() => page.locator('#chat-input').isEnabled(), { what: 'chat enabled' });
  await page.fill('#chat-input', 'Привет из браузера');
  await page.click('#chat-send');
  await host.line('CHAT_FROM', { test: (v) => v === 'viewer:Привет из браузера' });
  await hostSaysInChat('Hello from the host, can you see it?');
  await waitFor(async () => (await chatFromHost(page)).includes('Hello from the host, can you see it?'), { what: 'the host\'s chat line in the page' }).catch(async (error) => {
    throw new Error(`${error.message}: ${JSON.stringify(await chatFromHost(page))}`);
  });
  const [px, py] = await picturePoint(page, 0.25, 0.75);
  await page.mouse.click(px, py);
  await host.line('LASER', { test: (v) => v === '0.250,0.750' });
  await page.selectOption('#quality', '20');
  await host.line('VIEWER_QUALITY', { test: (v) => v === '20000 auto=false' });

  // Pause and resume from the host: the page shows the pause sign, then hides it.
  await xvfb.xdotool('key', 'ctrl+alt+F10');
  await host.line('PAUSED', { test: (v) => v === '1' });
  await page.locator('#paused').waitFor({ state: 'visible' });
  // Held longer than a viewer may stay silent: a paused viewer gets no media at all, keeps
  // reporting, and is not taken for lost.
  await new Promise((resolve) => setTimeout(resolve, 20000));
  assert.doesNotMatch(host.child.output, /STATUS=(Связь со зрителем потеряна|P2P не установилось)/);
  await xvfb.xdotool('key', 'ctrl+alt+F10');
  await host.line('PAUSED', { test: (v) => v === '0' });
  await page.locator('#paused').waitFor({ state: 'hidden' });
  assert.deepEqual(page.errors, []);

  // The first viewer leaves; a second one gets in with the PIN.
  await page.context().close();
  await host.line('VIEWER', { test: (v) => v === '0' });
  const second = await openViewer(link);
  await enterPin(second, PIN);
  await watching(second);

  // Stop: the viewer is told that the broadcast has ended; the program then closes cleanly.
  await xvfb.xdotool('key', 'ctrl+alt+F9');
  await host.line('LIVE', { test: (v) => v === '0' });
  await waitState(second, 'ended');
  assert.equal(await second.locator('#overlay-title').textContent(), 'Хост завершил трансляцию');
  host.child.signal('SIGTERM');
  await host.exited(LONG);
  assert.equal(host.child.proc.exitCode, 0, host.child.output.slice(-3000));
});

test('the signaling connection drops and comes back without losing the viewer', async () => {
  const host = startHost({ PARLOWIND_DROP_WS_AFTER: '12', PARLOWIND_EXIT_AFTER: '600' });
  const link = await host.line('ROOM_URL');
  const page = await openViewer(link);
  await watching(page);
  assert.equal(await page.evaluate(() => (window.firstPeer = window.parlowindViewer.peer) !== null), true);
  await host.marker('WS_DROP_TEST');
  await host.marker('SIGNALING_LOST');
  await host.marker('SIGNALING_RECONNECTED');
  // The host offers a new connection to the viewer still in the room.
  await host.line('VIEWER', { test: (v) => v === '1', skip: 1 });
  await waitFor(() => page.evaluate(() => ![null, window.firstPeer].includes(window.parlowindViewer.peer)), { what: 'a new connection in the page' });
  await watching(page);
  const decoded = (await receiving(page)).video.framesDecoded;
  await waitFor(async () => (await receiving(page)).video.framesDecoded > decoded + 10, { what: 'frames after the reconnection' });
  assert.deepEqual(page.errors, []);
  await host.stop();
});

test('AV1 when this machine can encode it, H.264 otherwise', async () => {
  const host = startHost({ PARLOWIND_CODEC: 'av1', PARLOWIND_EXIT_AFTER: '600' });
  const link = await host.line('ROOM_URL');
  const page = await openViewer(link);
  await watching(page).catch(async (error) => {
    const sdp = await page.evaluate(() => window.parlowindViewer.peer?.remoteDescription?.sdp ?? '').catch(() => '');
    throw new Error(`${error.message}; the offer's video: ${sdp.split('\r\n').filter((l) => /^m=video|^a=rtpmap/.test(l)).join(' | ')}`);
  });
  const offer = await page.evaluate(() => window.parlowindViewer.peer.remoteDescription.sdp);
  const av1 = /a=rtpmap:104 AV1\/90000/.test(offer);
  assert.equal(/H264\/90000/.test(offer), !av1, 'one video codec per connection');
  const { video } = await receiving(page);
  assert.equal(video.mimeType, av1 ? 'video/AV1' : 'video/H264');
  const decoded = video.framesDecoded;
  await waitFor(async () => (await receiving(page)).video.framesDecoded > decoded + 10, { what: 'frames keep coming' });
  test.diagnostic?.(`video codec: ${av1 ? 'AV1' : 'H.264 (no AV1 encoder here)'}`);
  await host.stop();
});

// The host's threads and open descriptors right now.
function hostCounts(host) {
  const pid = host.child.proc.pid;
  return { threads: readdirSync(`/proc/${pid}/task`).length, descriptors: readdirSync(`/proc/${pid}/fd`).length };
}

test('twenty viewers one after another leave the host no threads or descriptors', async () => {
  // Each viewer as a browser with default settings connects: its addresses hidden behind
  // mDNS names. Every closed connection must give back its ICE agent, threads and sockets.
  const host = startHost({ PARLOWIND_EXIT_AFTER: '900' });
  const link = await host.line('ROOM_URL');
  await host.line('LIVE', { test: (v) => v === '1' });
  const viewerLeft = (n) => host.values('VIEWER').filter((v) => v === '0').length >= n;
  const session = async (n) => {
    const page = await openViewer(link);
    await watching(page);
    assert.deepEqual(page.errors, []);
    await page.context().close();
    await waitFor(() => viewerLeft(n), { what: `viewer ${n} gone at the host` });
  };
  await session(1);
  // After the first viewer the engine's lasting threads exist; the first viewer's own
  // connection has been let go once the count stops falling.
  let first = hostCounts(host);
  await waitFor(async () => {
    await new Promise((r) => setTimeout(r, 1000));
    const now = hostCounts(host);
    const steady = now.threads >= first.threads && now.descriptors >= first.descriptors;
    first = now;
    return steady;
  }, { what: 'the host to settle after the first viewer' });
  for (let n = 2; n <= 20; n += 1) await session(n);
  // A few descriptors and threads of the process's own come and go (connection caches, pools),
  // so the counts may differ by that much; anything a closed connection kept would show nineteen
  // times over (a kept ICE agent was two threads and a dozen descriptors each).
  const slack = { threads: 2, descriptors: 5 };
  let last;
  try {
    await waitFor(() => {
      last = hostCounts(host);
      return last.threads <= first.threads + slack.threads && last.descriptors <= first.descriptors + slack.descriptors;
    }, { what: 'the host back to its counts after the first viewer' });
  } catch (error) {
    throw new Error(`${error.message}: after one viewer ${JSON.stringify(first)}, after twenty ${JSON.stringify(last)}`);
  }
  await host.stop();
});
