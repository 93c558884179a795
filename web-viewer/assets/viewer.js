// The viewer page: wires the session to the page's elements.

import { pictureFraction, pictureRect } from './letterbox.js';
import { chatTime, formatTelemetry, roomIdFromPath } from './messages.js';
import { ViewerSession } from './session.js';

const $ = (id) => document.getElementById(id);

const el = {
  body: document.body,
  layout: $('layout'),
  statusText: $('status-text'),
  sas: $('sas'),
  sasCode: $('sas-code'),
  video: $('video'),
  laserDot: $('laser-dot'),
  paused: $('paused'),
  frozen: $('frozen'),
  frozenTitle: $('frozen-title'),
  frozenReason: $('frozen-reason'),
  overlay: $('overlay'),
  spinner: $('spinner'),
  overlayTitle: $('overlay-title'),
  overlayMessage: $('overlay-message'),
  pinForm: $('pin-form'),
  pinInput: $('pin-input'),
  overlayActions: $('overlay-actions'),
  retry: $('retry'),
  overlayHome: $('overlay-home'),
  unmute: $('unmute'),
  telemetry: $('telemetry'),
  telemetryHost: $('telemetry-host'),
  telemetryLocal: $('telemetry-local'),
  telemetryToggle: $('telemetry-toggle'),
  quality: $('quality'),
  controls: $('controls'),
  chat: $('chat'),
  chatToggle: $('chat-toggle'),
  unread: $('unread'),
  chatLines: $('chat-lines'),
  chatForm: $('chat-form'),
  chatInput: $('chat-input'),
  chatSend: $('chat-send'),
  fullscreen: $('fullscreen'),
};

// States in which the picture is hidden behind the overlay card.
const COVERING = new Set([
  'checking', 'notFound', 'pin', 'connecting', 'waiting', 'negotiating', 'refused', 'ended', 'unreachable', 'lost',
]);
const BUSY = new Set(['checking', 'connecting', 'waiting', 'negotiating', 'lost']);
// States that stop the picture left on screen: said over it, not only in the status pill. (A lost
// server connection alone does not: the picture comes straight from the host.)
const FROZEN = new Set(['negotiating', 'hostOffline', 'p2pLost', 'p2pFailed']);
const FROZEN_TITLE = 'Изображение остановлено';
const LOST_TITLE = 'Изображение потеряно';

let hasPicture = false;
let unread = 0;

const ui = {
  state(name, details) {
    el.body.dataset.state = name;
    const title = details.message && name !== 'pin' ? details.message : details.text;
    el.statusText.textContent = title;
    const covered = COVERING.has(name) && !(hasPicture && (name === 'negotiating' || name === 'lost'));
    el.overlay.hidden = !covered;
    el.frozen.hidden = covered || !hasPicture || !FROZEN.has(name);
    el.frozenTitle.textContent = name === 'p2pFailed' ? LOST_TITLE : FROZEN_TITLE;
    el.frozenReason.textContent = title;
    el.spinner.hidden = !BUSY.has(name);
    el.overlayTitle.textContent = name === 'pin' ? 'Введите PIN-код' : title;
    el.overlayMessage.textContent = name === 'pin' ? (details.message ?? '') : (details.hint ?? '');
    el.overlayMessage.dataset.code = details.code ?? '';
    el.pinForm.hidden = name !== 'pin';
    el.overlayActions.hidden = details.retry !== 'reconnect';
    el.overlayHome.hidden = !details.final;
    if (name === 'pin') {
      el.pinInput.value = '';
      el.pinInput.focus();
    }
    if (details.final) {
      el.video.srcObject = null;
      hasPicture = false;
      el.unmute.hidden = true;
      el.frozen.hidden = true;
    }
  },
  stream(stream, track) {
    if (!stream) {
      const current = el.video.srcObject instanceof MediaStream ? el.video.srcObject : new MediaStream();
      current.addTrack(track);
      stream = current;
    }
    if (el.video.srcObject !== stream) el.video.srcObject = stream;
    hasPicture = true;
    el.video.play().catch(() => {});
    if (el.video.muted) el.unmute.hidden = false;
  },
  sas(code) {
    el.sas.hidden = !code;
    el.sasCode.textContent = code ?? '';
  },
  paused(paused) {
    el.paused.hidden = !paused;
  },
  telemetry(t) {
    el.telemetryHost.textContent = formatTelemetry(t);
  },
  chat(line) {
    const item = document.createElement('li');
    if (line.from === 'viewer') item.className = 'mine';
    const meta = document.createElement('span');
    meta.className = 'meta';
    meta.textContent = `${line.from === 'viewer' ? 'Вы' : 'Хост'} · ${chatTime(line.ts)}`;
    item.append(meta, document.createTextNode(line.text));
    el.chatLines.append(item);
    el.chatLines.scrollTop = el.chatLines.scrollHeight;
    if (line.from !== 'viewer' && el.chat.classList.contains('closed')) {
      unread += 1;
      el.unread.textContent = String(unread);
      el.unread.hidden = false;
      showControls(); // in full screen the count would otherwise wait for the pointer
    }
  },
  control(open) {
    el.chatInput.disabled = !open;
    el.chatSend.disabled = !open;
    el.chatInput.placeholder = open ? 'Сообщение хосту' : 'Чат доступен, когда идёт трансляция';
    if (open && el.quality.value !== 'auto') session.sendQuality(el.quality.value);
  },
};

const roomId = roomIdFromPath(location.pathname);
const session = new ViewerSession(
  roomId ?? '',
  {
    location,
    fetch: (url) => fetch(url, { cache: 'no-store' }),
    openSocket: (url) => new WebSocket(url),
    createPeer: (config) => new RTCPeerConnection(config),
    now: () => Date.now(),
    setTimeout: (fn, ms) => window.setTimeout(fn, ms),
    clearTimeout: (id) => window.clearTimeout(id),
  },
  ui,
);
// For the browser's console and the page's own tests.
window.parlowindViewer = session;

if (roomId === null) session.finish('notFound');
else session.start();

el.pinForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const pin = el.pinInput.value.trim();
  if (!/^[0-9]{4}$/.test(pin)) {
    el.overlayMessage.textContent = 'PIN-код — это 4 цифры';
    return;
  }
  session.submitPin(pin);
});

el.retry.addEventListener('click', () => session.retry());

// Sound: autoplay works only muted; one click turns it on.
el.unmute.addEventListener('click', () => {
  el.video.muted = false;
  el.video.play().catch(() => {});
  el.unmute.hidden = true;
});

// Full screen takes the picture and the chat: the chat then opens over the picture, closed at
// first; the controls float over the picture's bottom and go after a few idle seconds.
const FULLSCREEN_TEXT = 'Во весь экран';
const LEAVE_FULLSCREEN_TEXT = 'Выйти из полноэкранного режима (Esc)';
const IDLE_MS = 3000;
let idleTimer = null;
let chatClosedInWindow = false;

function setChatClosed(closed) {
  el.chat.classList.toggle('closed', closed);
  el.chatToggle.setAttribute('aria-pressed', String(!closed));
  if (!closed) {
    unread = 0;
    el.unread.hidden = true;
  }
}

function showControls() {
  el.layout.classList.remove('idle');
  window.clearTimeout(idleTimer);
  if (document.fullscreenElement === el.layout) idleTimer = window.setTimeout(hideControls, IDLE_MS);
}

function hideControls() {
  // Not from under the pointer: someone is about to use them.
  if (el.controls.matches(':hover')) showControls();
  else el.layout.classList.add('idle');
}

el.fullscreen.addEventListener('click', () => {
  if (document.fullscreenElement) {
    document.exitFullscreen().catch(() => {});
  } else if (el.layout.requestFullscreen) {
    el.layout.requestFullscreen().catch(() => {});
  } else if (el.video.webkitEnterFullscreen) {
    el.video.webkitEnterFullscreen();
  }
});

document.addEventListener('fullscreenchange', () => {
  const full = document.fullscreenElement === el.layout;
  el.fullscreen.textContent = full ? LEAVE_FULLSCREEN_TEXT : FULLSCREEN_TEXT;
  el.fullscreen.title = full ? LEAVE_FULLSCREEN_TEXT : FULLSCREEN_TEXT;
  if (full) {
    chatClosedInWindow = el.chat.classList.contains('closed');
    setChatClosed(true);
  } else {
    setChatClosed(chatClosedInWindow);
  }
  showControls();
});
el.layout.addEventListener('pointermove', showControls);
el.layout.addEventListener('pointerdown', showControls);

el.quality.addEventListener('change', () => session.sendQuality(el.quality.value));

// Statistics on demand: the host's figures and what this browser receives.
let statsTimer = null;
let lastBytes = null;
async function refreshLocalStats() {
  const peer = session.peer;
  if (!peer) {
    el.telemetryLocal.textContent = '';
    return;
  }
  const report = await peer.getStats();
  for (const entry of report.values()) {
    if (entry.type !== 'inbound-rtp' || entry.kind !== 'video') continue;
    let kbps = 0;
    if (lastBytes && entry.timestamp > lastBytes.timestamp) {
      kbps = ((entry.bytesReceived - lastBytes.bytes) * 8) / (entry.timestamp - lastBytes.timestamp);
    }
    lastBytes = { bytes: entry.bytesReceived, timestamp: entry.timestamp };
    const size = entry.frameWidth ? `${entry.frameWidth}×${entry.frameHeight}` : '—';
    const fps = entry.framesPerSecond ?? 0;
    el.telemetryLocal.textContent = `Приём: ${size} · ${Math.round(fps)} кадр/с · ${(kbps / 1000).toFixed(1).replace('.', ',')} Мбит/с`;
  }
}
el.telemetryToggle.addEventListener('click', () => {
  const on = el.telemetry.hidden;
  el.telemetry.hidden = !on;
  el.telemetryToggle.setAttribute('aria-pressed', String(on));
  if (on) {
    lastBytes = null;
    refreshLocalStats().catch(() => {});
    statsTimer = window.setInterval(() => refreshLocalStats().catch(() => {}), 1000);
  } else {
    window.clearInterval(statsTimer);
  }
});

// Chat: open beside the picture on wide screens, behind a button on phones.
setChatClosed(window.matchMedia('(max-width: 760px)').matches);
el.chatToggle.addEventListener('click', () => {
  const closed = !el.chat.classList.contains('closed');
  setChatClosed(closed);
  if (!closed) el.chatInput.focus();
});
el.chatForm.addEventListener('submit', (event) => {
  event.preventDefault();
  const text = el.chatInput.value;
  if (text.trim() === '') return;
  if (session.sendChat(text)) el.chatInput.value = '';
});

// The laser pointer: clicks and drags on the picture, as fractions of the picture shown.
const LASER_EVERY_MS = 33;
let pointerDown = false;
let lastLaserAt = 0;
let laserPending = null;
let laserTimer = null;
let dotTimer = null;

function pictureFractionOf(event) {
  const box = el.video.getBoundingClientRect();
  const rect = pictureRect(box.width, box.height, el.video.videoWidth, el.video.videoHeight);
  return { point: pictureFraction(event.clientX - box.left, event.clientY - box.top, rect), box };
}

function flushLaser() {
  laserTimer = null;
  if (!laserPending) return;
  session.sendLaser(laserPending.x, laserPending.y);
  laserPending = null;
  lastLaserAt = performance.now();
}

function laserAt(event) {
  const { point, box } = pictureFractionOf(event);
  if (!point) return;
  el.laserDot.style.left = `${event.clientX - box.left}px`;
  el.laserDot.style.top = `${event.clientY - box.top}px`;
  el.laserDot.hidden = false;
  window.clearTimeout(dotTimer);
  dotTimer = window.setTimeout(() => {
    el.laserDot.hidden = true;
  }, 1500);
  laserPending = point;
  // At most one message per frame time; the last position of a drag is never lost.
  const wait = LASER_EVERY_MS - (performance.now() - lastLaserAt);
  if (wait <= 0) flushLaser();
  else if (laserTimer === null) laserTimer = window.setTimeout(flushLaser, wait);
}

el.video.addEventListener('pointerdown', (event) => {
  if (!hasPicture) return;
  pointerDown = true;
  el.video.setPointerCapture?.(event.pointerId);
  laserAt(event);
});
el.video.addEventListener('pointermove', (event) => {
  if (pointerDown) laserAt(event);
});
const stopPointer = () => {
  pointerDown = false;
};
el.video.addEventListener('pointerup', stopPointer);
el.video.addEventListener('pointercancel', stopPointer);
