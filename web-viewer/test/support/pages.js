// Pages of one browser against one server for the browser tests: viewer pages, stand-in
// host pages and the waits on them.

import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

import { LONG, waitFor } from './fixtures.js';

const STAND_IN_HOST = join(dirname(fileURLToPath(import.meta.url)), '../browser/stand-in-host.js');

export const state = (page) => page.evaluate(() => document.body.dataset.state);
export const waitState = (page, name) => waitFor(async () => (await state(page)) === name, { what: `state ${name}` });
export const title = (page) => page.locator('#overlay-title').textContent();
export const message = (page) => page.locator('#overlay-message').textContent();
export const hostTypes = (page) => page.evaluate(() => window.standInHost.types());
export const hostSaw = (page, type) => waitFor(async () => (await hostTypes(page)).includes(type), { what: `host message ${type}` });
export const hostControl = (page) => page.evaluate(() => window.standInHost.control);

export function pagesOf(browser, server) {
  async function newPage(viewport = { width: 1280, height: 720 }) {
    const context = await browser.newContext({ viewport });
    const page = await context.newPage();
    page.setDefaultTimeout(LONG);
    page.errors = [];
    page.on('pageerror', (error) => page.errors.push(error.message));
    return page;
  }

  async function openViewer(roomId, viewport) {
    const page = await newPage(viewport);
    await page.goto(`${server.url}/s/${roomId}`);
    return page;
  }

  // A page of the server's origin playing the host's part (see stand-in-host.js).
  async function host(room, options) {
    const page = await newPage();
    await page.goto(`${server.url}/licensing`);
    await page.addScriptTag({ path: STAND_IN_HOST });
    await page.evaluate(([id, token, opts]) => window.standInHost.connect(id, token, opts), [room.room_id, room.host_token, options]);
    return page;
  }

  return { newPage, openViewer, host };
}

// Waits until the viewer's <video> plays a picture of width x height.
export function playing(page, width, height) {
  return waitFor(() => page.evaluate(([w, h]) => {
    const v = document.querySelector('video');
    return v.videoWidth === w && v.videoHeight === h && v.currentTime > 0;
  }, [width, height]), { what: `video playing at ${width}x${height}` });
}

export async function enterPin(page, pin) {
  await page.locator('#pin-form').waitFor({ state: 'visible' });
  await page.fill('#pin-input', pin);
  await page.click('#pin-submit');
}
