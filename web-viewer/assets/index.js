// The start page: opens a room from a pasted link or id; offers the host program's downloads.

import { roomIdFromInput } from './messages.js';

const form = document.getElementById('join-form');
const input = document.getElementById('room-input');
const error = document.getElementById('join-error');

form.addEventListener('submit', (event) => {
  event.preventDefault();
  const id = roomIdFromInput(input.value);
  error.hidden = id !== null;
  if (id !== null) location.assign(`/s/${encodeURIComponent(id)}`);
});
input.addEventListener('input', () => {
  error.hidden = true;
});

async function showDownloads() {
  const res = await fetch('/api/config', { cache: 'no-store' });
  const config = await res.json();
  const setup = config.update_url === '/download/setup';
  const zip = config.download === true;
  document.getElementById('download-setup').hidden = !setup;
  document.getElementById('download-zip').hidden = !zip;
  document.getElementById('downloads').hidden = !(setup || zip);
  if (typeof config.latest_version === 'string' && config.latest_version !== '') {
    document.getElementById('version').textContent = `Версия ${config.latest_version}`;
  }
}
showDownloads().catch(() => {});
