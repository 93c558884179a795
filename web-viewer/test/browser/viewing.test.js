// Watching a stream from a stand-in host page in Debian's chromium: the picture is never
// covered by the controls, full screen keeps the chat, and a host that disappears is shown as
// away. PARLOWIND_PAGE_SHOTS=<folder> saves pictures of the page in a window and in full
// screen with the chat open.

import assert from 'node:assert/strict';
import { join } from 'node:path';
import { after, before, test } from 'node:test';

import { pictureRect } from '../../assets/letterbox.js';
import { STATES } from '../../assets/session.js';
import { createRoom, launchBrowser, startSignaling, waitFor } from '../support/fixtures.js';
import { pagesOf, playing, state, waitState } from '../support/pages.js';

// A shared window of 898x588 in a browser of 1366x768, as a laptop shows it.
const SCREEN = { width: 1366, height: 768 };
const MEDIA = { width: 898, height: 588, color: '#2b5c8a', scene: true };
const SHOTS = process.env.PARLOWIND_PAGE_SHOTS;

let server;
let browser;
let pages;
before(async () => {
  // A long grace period: the host's absence lasts longer than its peer connection takes to fail.
  server = await startSignaling({ PARLOWIND_HOST_GRACE_SECS: '300' });
  browser = await launchBrowser();
  pages = pagesOf(browser, server);
});
after(async () => {
  await browser?.close();
  await server?.stop();
});

// A viewer page watching a stand-in host; every state the page has shown is kept in
// window.shownStates.
async function watching() {
  const room = await createRoom(server.url);
  const hostPage = await pages.host(room, { media: MEDIA });
  const page = await pages.newPage(SCREEN);
  await page.addInitScript(() => {
    window.shownStates = [];
    document.addEventListener('DOMContentLoaded', () => {
      new MutationObserver(() => window.shownStates.push(document.body.dataset.state)).observe(document.body, {
        attributes: true,
        attributeFilter: ['data-state'],
      });
    });
  });
  await page.goto(`${server.url}/s/${room.room_id}`);
  await waitState(page, 'live');
  await playing(page, MEDIA.width, MEDIA.height);
  return { page, hostPage };
}

// The picture's rectangle on the page (the video element's box less its bars).
async function picture(page) {
  const box = await page.locator('#video').boundingBox();
  const rect = pictureRect(box.width, box.height, MEDIA.width, MEDIA.height);
  return { x: box.x + rect.x, y: box.y + rect.y, width: rect.width, height: rect.height };
}

// The ids of the topmost elements over the picture's bottom rows, across its width.
async function overBottomRows(page, rows = 26) {
  const pic = await picture(page);
  const points = [];
  for (let row = 1; row <= rows; row += 5) {
    for (let i = 1; i < 10; i += 1) points.push([pic.x + (pic.width * i) / 10, pic.y + pic.height - row]);
  }
  return page.evaluate((pts) => [...new Set(pts.map(([x, y]) => document.elementFromPoint(x, y)?.id ?? '?'))], points);
}

const controlsShown = (page) => page.locator('#controls').evaluate((c) => getComputedStyle(c).visibility === 'visible');

test('in a window the controls sit below the picture and leave its bottom rows visible', async () => {
  const { page } = await watching();
  assert.deepEqual(await overBottomRows(page), ['video']);
  const pic = await picture(page);
  const controls = await page.locator('#controls').boundingBox();
  assert.ok(controls.y >= pic.y + pic.height - 0.5, `controls at ${controls.y}, picture ends at ${pic.y + pic.height}`);
  assert.equal(await page.locator('#fullscreen').isVisible(), true);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'viewer-window.png') });
  assert.deepEqual(page.errors, []);
});

test('full screen: the chat opens over the picture and counts the host\'s lines; idle controls hide', async () => {
  const { page, hostPage } = await watching();
  const windowText = await page.locator('#fullscreen').textContent();
  await page.click('#fullscreen');
  await waitFor(() => page.evaluate(() => document.fullscreenElement !== null), { what: 'full screen' });
  assert.equal(await page.evaluate(() => document.fullscreenElement.contains(document.getElementById('chat'))), true);
  assert.match(await page.locator('#fullscreen').textContent(), /Esc/);

  // Without pointer movement the controls go and the whole picture is seen; a move brings them back.
  const pic = await picture(page);
  await page.mouse.move(pic.x + pic.width / 2, pic.y + pic.height / 2);
  await waitFor(async () => !(await controlsShown(page)), { what: 'the controls to hide' });
  assert.deepEqual(await overBottomRows(page, 53), ['video']);
  await page.mouse.move(pic.x + pic.width / 3, pic.y + pic.height / 3);
  await waitFor(() => controlsShown(page), { what: 'the controls after a move' });
  await waitFor(async () => !(await controlsShown(page)), { what: 'the controls to hide again' });

  // A line from the host: counted on the chat button, which shows itself with it.
  await hostPage.evaluate(() => window.standInHost.sendControl({ t: 'chat', text: 'Видно ли чат?', ts: Date.now() }));
  await waitFor(async () => (await page.locator('#unread').isVisible()) && (await page.locator('#unread').textContent()) === '1', {
    what: 'the unread count',
  });
  await page.click('#chat-toggle');
  await page.locator('#chat').waitFor({ state: 'visible' });
  assert.equal(await page.locator('#unread').isVisible(), false);
  const chat = await page.locator('#chat').boundingBox();
  assert.ok(chat.x < pic.x + pic.width && chat.x + chat.width <= SCREEN.width + 0.5, `chat at ${JSON.stringify(chat)}`);
  const line = page.locator('#chat-lines li', { hasText: 'Видно ли чат?' });
  // Seen, not just laid out: the topmost element at the line's middle is the line.
  assert.equal(await line.evaluate((li) => {
    const r = li.getBoundingClientRect();
    return li.contains(document.elementFromPoint(r.x + r.width / 2, r.y + r.height / 2));
  }), true);
  if (SHOTS) await page.screenshot({ path: join(SHOTS, 'viewer-fullscreen-chat.png') });

  await page.click('#fullscreen');
  await waitFor(() => page.evaluate(() => document.fullscreenElement === null), { what: 'the window again' });
  assert.equal(await page.locator('#fullscreen').textContent(), windowText);
  assert.deepEqual(page.errors, []);
});

test('a host that disappears is shown as away, never as a network fault, over a frozen picture', async () => {
  const { page, hostPage } = await watching();
  // As with kill -9: the host's page process dies; no close reaches the server or the peer.
  const cdp = await hostPage.context().newCDPSession(hostPage);
  cdp.send('Page.crash').catch(() => {});
  await waitState(page, 'hostOffline');
  await waitFor(() => page.evaluate(() => window.parlowindViewer.peer?.connectionState === 'failed'), {
    timeout: 120_000,
    what: 'the viewer\'s peer connection to fail',
  });
  assert.equal(await state(page), 'hostOffline');
  assert.equal(await page.locator('#status-text').textContent(), STATES.hostOffline);
  const shown = await page.evaluate(() => window.shownStates);
  assert.ok(!shown.includes('p2pFailed') && !shown.includes('p2pLost'), shown.join(' '));
  await page.locator('#frozen').waitFor({ state: 'visible' });
  assert.match(await page.locator('#frozen').textContent(), /Изображение остановлено/);
  assert.deepEqual(page.errors, []);
});
