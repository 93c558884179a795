// The pages in Debian's chromium against the real signaling server: the start page, the
// room checks, every login outcome, the host's comings and goings, and a stream from a
// stand-in host page (the real host program is the end-to-end test's).

import assert from 'node:assert/strict';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { sessionSas } from '../../assets/verification.js';
import { createRoom, launchBrowser, startSignaling, waitFor } from '../support/fixtures.js';
import { enterPin, hostControl, hostSaw, message, pagesOf, playing, state, title, waitState } from '../support/pages.js';

const tmp = mkdtempSync(join(tmpdir(), 'parlowind-pages-'));
const zip = join(tmp, 'parlowind-9.9.9-win64.zip');
writeFileSync(zip, 'zip');

let server;
let browser;
let pages;
before(async () => {
  server = await startSignaling({ PARLOWIND_DOWNLOAD: zip, PARLOWIND_HOST_GRACE_SECS: '2' });
  browser = await launchBrowser();
  pages = pagesOf(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
  rmSync(tmp, { recursive: true, force: true });
});

const newPage = () => pages.newPage();
const openViewer = (roomId) => pages.openViewer(roomId);
const host = (room, options) => pages.host(room, options);

test('start page: opens a pasted link or id, refuses other text, offers only the downloads the server has', async () => {
  const page = await newPage();
  await page.goto(`${server.url}/`);
  await page.locator('#download-zip').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#download-setup').isVisible(), false);
  assert.equal(await page.locator('#version').textContent(), 'Версия 9.9.9');

  await page.fill('#room-input', 'два слова');
  await page.click('#join-form button');
  await page.locator('#join-error').waitFor({ state: 'visible' });

  await page.fill('#room-input', `${server.url}/s/AbCdEf123`);
  await page.click('#join-form button');
  await page.waitForURL(`${server.url}/s/AbCdEf123`);
  await waitState(page, 'notFound');
  assert.deepEqual(page.errors, []);
});

test('licence page lists the components with links to their texts', async () => {
  const page = await newPage();
  await page.goto(`${server.url}/licensing`);
  await page.locator('#licenses').waitFor({ state: 'visible' });
  const href = await page.locator('#licenses-body a').first().getAttribute('href');
  const res = await fetch(`${server.url}${href}`);
  assert.equal(res.status, 200);
  assert.ok((await res.text()).length > 0);
  assert.equal((await fetch(`${server.url}/third-party`)).status, 200);
});

test('a room that does not exist', async () => {
  const page = await openViewer('NoSuchRoom12345');
  await waitState(page, 'notFound');
  assert.match(await title(page), /Комната не найдена/);
  assert.equal(await page.locator('#overlay-home').isVisible(), true);
});

test('PIN: asked first; a wrong one tells the tries left; the right one joins and the host hears of it', async () => {
  const room = await createRoom(server.url, '2468');
  const hostPage = await host(room);
  const page = await openViewer(room.room_id);
  await waitState(page, 'pin');
  await enterPin(page, '1111');
  await waitFor(async () => (await message(page)) === 'Неверный PIN. Осталось попыток: 4', { what: 'pin_invalid' });
  assert.equal(await page.locator('#overlay-message').getAttribute('data-code'), 'pin_invalid');
  await enterPin(page, '2468');
  await waitState(page, 'waiting');
  await hostSaw(hostPage, 'viewer_ready');
  assert.deepEqual(page.errors, []);
});

test('five wrong PINs lock the room; after the host sets a PIN again the viewer gets in', async () => {
  const room = await createRoom(server.url, '1357');
  const hostPage = await host(room);
  const page = await openViewer(room.room_id);
  for (const tries of [4, 3, 2, 1]) {
    await enterPin(page, '0000');
    await waitFor(async () => (await message(page)) === `Неверный PIN. Осталось попыток: ${tries}`, { what: `${tries} tries left` });
  }
  await enterPin(page, '0000');
  await waitState(page, 'refused');
  assert.equal(await title(page), 'Комната заблокирована после 5 неверных PIN-попыток');
  assert.equal(await page.locator('#overlay-message').getAttribute('data-code'), 'room_locked');
  await hostSaw(hostPage, 'room_locked');

  // Even the right PIN is refused while the room is locked.
  await page.click('#retry');
  await enterPin(page, '1357');
  await waitState(page, 'refused');
  assert.equal(await page.locator('#overlay-message').getAttribute('data-code'), 'room_locked');

  await hostPage.evaluate(() => window.standInHost.send({ pin: '9999', type: 'set_pin' }));
  await hostSaw(hostPage, 'pin_updated');
  await page.click('#retry');
  await enterPin(page, '9999');
  await waitState(page, 'waiting');
});

test('a second viewer is told that the room is taken, and may try again', async () => {
  const room = await createRoom(server.url);
  await host(room);
  const first = await openViewer(room.room_id);
  await waitState(first, 'waiting');
  const second = await openViewer(room.room_id);
  await waitState(second, 'refused');
  assert.equal(await title(second), 'В комнате уже есть зритель (топология 1:1)');
  assert.equal(await second.locator('#retry').isVisible(), true);

  // The server frees the place once its side of the first viewer's connection has ended,
  // a moment after the page is gone: wait for that, as a person retrying later would.
  await first.close();
  await waitFor(async () => (await (await fetch(`${server.url}/api/rooms/${room.room_id}`)).json()).busy === false, {
    what: 'the first viewer to leave',
  });
  await second.click('#retry');
  await waitState(second, 'waiting');
});

test('a room closed while the viewer types the PIN', async () => {
  const room = await createRoom(server.url, '4321');
  const hostPage = await host(room);
  const page = await openViewer(room.room_id);
  await enterPin(page, '0000');
  await waitFor(async () => (await message(page)).startsWith('Неверный PIN'), { what: 'pin_invalid' });
  await hostPage.evaluate(() => window.standInHost.send({ type: 'close_room' }));
  await enterPin(page, '4321');
  await waitState(page, 'ended');
  assert.equal(await title(page), 'Хост завершил трансляцию');
  assert.equal(await page.locator('#overlay-message').getAttribute('data-code'), 'room_closed');
});

test('host away and gone: the viewer waits, then is told that the broadcast ended', async () => {
  const room = await createRoom(server.url);
  const hostPage = await host(room);
  const page = await openViewer(room.room_id);
  await waitState(page, 'waiting');
  await hostPage.evaluate(() => window.standInHost.close());
  await waitState(page, 'hostOffline');
  // The server's grace period is 2 s here.
  await waitState(page, 'ended');
  assert.equal(await title(page), 'Хост завершил трансляцию');
});

test('a host that comes back within the grace period finds its viewer still there', async () => {
  const room = await createRoom(server.url);
  const hostPage = await host(room);
  const page = await openViewer(room.room_id);
  await waitState(page, 'waiting');
  await hostPage.evaluate(() => window.standInHost.close());
  await waitState(page, 'hostOffline');
  const back = await host(room);
  await hostSaw(back, 'viewer_ready');
  assert.equal(await state(page), 'hostOffline');
});

test('sent away by the host', async () => {
  const room = await createRoom(server.url);
  const hostPage = await host(room);
  const page = await openViewer(room.room_id);
  await waitState(page, 'waiting');
  await hostPage.evaluate(() => window.standInHost.send({ type: 'kick_viewer' }));
  await waitState(page, 'ended');
  assert.equal(await title(page), 'Хост отключил вас от трансляции');
});

test('a stream: picture, code, chat both ways, pointer, quality and pause', async () => {
  const room = await createRoom(server.url, '1234');
  const hostPage = await host(room, { media: { width: 640, height: 360, color: '#2060c0' } });
  const page = await openViewer(room.room_id);
  await enterPin(page, '1234');
  await waitState(page, 'live');
  await playing(page, 640, 360);

  // The code shown equals the one computed from the host's two descriptions.
  const { local, remote } = await hostPage.evaluate(() => window.standInHost.descriptions());
  const expected = sessionSas(local, remote);
  assert.match(expected, /^[0-9A-F]{4}·[0-9A-F]{4}$/);
  await waitFor(async () => (await page.locator('#sas-code').textContent()) === expected, { what: 'the code' });

  // Chat both ways.
  await waitFor(() => page.locator('#chat-input').isEnabled(), { what: 'chat enabled' });
  await page.fill('#chat-input', 'Привет, хост');
  await page.click('#chat-send');
  await waitFor(async () => (await hostControl(hostPage)).some((m) => m.t === 'chat' && m.text === 'Привет, хост'), { what: 'chat at the host' });
  await hostPage.evaluate(() => window.standInHost.sendControl({ t: 'chat', text: 'Привет, зритель', ts: Date.now() }));
  await waitFor(async () => (await page.locator('#chat-lines').textContent()).includes('Привет, зритель'), { what: 'chat at the viewer' });

  // The pointer: a click at a known place of the picture. The 1280x720 window leaves the
  // video a box whose picture is letterboxed; the point sent is a fraction of the picture.
  const box = await page.locator('#video').boundingBox();
  const scale = Math.min(box.width / 640, box.height / 360);
  const pic = { x: box.x + (box.width - 640 * scale) / 2, y: box.y + (box.height - 360 * scale) / 2, w: 640 * scale, h: 360 * scale };
  await page.mouse.click(pic.x + pic.w * 0.25, pic.y + pic.h * 0.75);
  const laser = await waitFor(async () => (await hostControl(hostPage)).find((m) => m.t === 'laser'), { what: 'laser at the host' });
  assert.ok(Math.abs(laser.x - 0.25) < 0.01 && Math.abs(laser.y - 0.75) < 0.01, JSON.stringify(laser));

  // A drag sends its last position too.
  await page.mouse.move(pic.x + pic.w * 0.5, pic.y + pic.h * 0.5);
  await page.mouse.down();
  await page.mouse.move(pic.x + pic.w * 0.9, pic.y + pic.h * 0.1, { steps: 8 });
  await page.mouse.up();
  await waitFor(async () => {
    const last = (await hostControl(hostPage)).filter((m) => m.t === 'laser').at(-1);
    return Math.abs(last.x - 0.9) < 0.01 && Math.abs(last.y - 0.1) < 0.01;
  }, { what: 'the end of the drag' });

  await page.selectOption('#quality', '20');
  await waitFor(async () => (await hostControl(hostPage)).some((m) => m.t === 'quality' && m.kbps === 20000 && m.auto === false), { what: 'quality at the host' });
  await page.selectOption('#quality', 'auto');
  await waitFor(async () => (await hostControl(hostPage)).some((m) => m.t === 'quality' && m.auto === true), { what: 'auto quality at the host' });

  await hostPage.evaluate(() => window.standInHost.sendControl({ paused: true, t: 'pause' }));
  await page.locator('#paused').waitFor({ state: 'visible' });
  await hostPage.evaluate(() => window.standInHost.sendControl({ paused: false, t: 'pause' }));
  await page.locator('#paused').waitFor({ state: 'hidden' });

  await hostPage.evaluate(() => window.standInHost.sendControl({ bitrate_kbps: 4800, codec: 'H264', encode_ms: 2.5, fps: 30, height: 360, t: 'telemetry', width: 640 }));
  await page.click('#telemetry-toggle');
  await waitFor(async () => (await page.locator('#telemetry-host').textContent()) === 'H.264 · 640×360 · 30 кадр/с · 4,8 Мбит/с', { what: 'telemetry' });

  // Sound: muted autoplay, one click to hear it.
  assert.equal(await page.evaluate(() => document.querySelector('video').muted), true);
  await page.click('#unmute');
  assert.equal(await page.evaluate(() => document.querySelector('video').muted), false);
  assert.deepEqual(page.errors, []);
});
