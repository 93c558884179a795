// What the viewer page says and sends: signaling texts, login refusals, the control
// channel's messages. Plain functions, so that the page and its tests share them.

// Login refusals by code. The server sends its own Russian text with each code; these
// stand in when a message comes without one. `retry`: what the user can do next.
const AUTH_ERRORS = {
  pin_required: { text: 'Сессия защищена PIN-кодом', retry: 'pin' },
  pin_invalid: { text: 'Неверный PIN', retry: 'pin' },
  room_locked: {
    text: 'Комната заблокирована после 5 неверных PIN-попыток',
    hint: 'Попросите хоста задать PIN заново и попробуйте снова.',
    retry: 'reconnect',
  },
  room_busy: {
    text: 'В комнате уже есть зритель (топология 1:1)',
    hint: 'Попробуйте снова, когда место освободится.',
    retry: 'reconnect',
  },
  timeout: { text: 'Истекло время ожидания входа', retry: 'reconnect' },
  room_closed: { text: 'Хост завершил трансляцию', retry: null },
};

// How the page shows one "auth_error": its text, an optional hint and the way to go on
// ('pin': ask for the PIN again, 'reconnect': a button to try again, null: the end).
export function authErrorView(code, message) {
  const known = AUTH_ERRORS[code];
  const text = typeof message === 'string' && message !== '' ? message : (known?.text ?? 'Вход отклонён');
  if (!known) return { text, hint: '', retry: 'reconnect' };
  return { text, hint: known.hint ?? '', retry: known.retry };
}

// The room id of a viewer address "/s/{room_id}", decoded; null when there is none.
export function roomIdFromPath(pathname) {
  const match = /^\/s\/([^/]+)\/?$/.exec(pathname);
  if (!match) return null;
  try {
    return decodeURIComponent(match[1]);
  } catch {
    return null;
  }
}

// What a person pasted into the start page's field: a viewer link or a bare room id.
// Returns the room id, or null when the text holds none.
export function roomIdFromInput(text) {
  const value = String(text).trim();
  if (value === '') return null;
  const link = /\/s\/([^/?#\s]+)/.exec(value);
  const id = link ? link[1] : value;
  let decoded;
  try {
    decoded = decodeURIComponent(id);
  } catch {
    return null;
  }
  // Room ids are letters and digits; anything with spaces or slashes is not one.
  return /^[A-Za-z0-9_-]+$/.test(decoded) ? decoded : null;
}

// The signaling WebSocket address of a room, on the same server as the page.
export function signalingUrl(pageLocation, roomId) {
  const scheme = pageLocation.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${pageLocation.host}/ws/${encodeURIComponent(roomId)}?role=viewer`;
}

// Objects are written with their keys in ascending order, as every party of this system does.
export function joinMessage(pin) {
  return JSON.stringify(pin ? { pin, type: 'viewer_join' } : { type: 'viewer_join' });
}

export function answerMessage(sdp) {
  return JSON.stringify({ sdp, type: 'sdp_answer' });
}

export function candidateMessage(candidate) {
  return JSON.stringify({
    candidate: candidate.candidate,
    sdp_mid: candidate.sdpMid ?? null,
    sdp_mline_index: Number.isInteger(candidate.sdpMLineIndex) ? candidate.sdpMLineIndex : null,
    type: 'ice_candidate',
  });
}

// The browser's form of a candidate relayed from the host; null for an unusable one.
export function candidateInit(message) {
  if (typeof message.candidate !== 'string' || message.candidate === '') return null;
  const init = { candidate: message.candidate };
  init.sdpMid = typeof message.sdp_mid === 'string' ? message.sdp_mid : null;
  const index = message.sdp_mline_index;
  init.sdpMLineIndex = Number.isInteger(index) && index >= 0 ? index : null;
  // Without either the browser cannot place it; the host bundles everything on the first line.
  if (init.sdpMid === null && init.sdpMLineIndex === null) init.sdpMLineIndex = 0;
  return init;
}

// A signaling text as an object with a string "type", or null.
export function parseSignal(text) {
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || Array.isArray(value)) return null;
  return typeof value.type === 'string' ? value : null;
}

// The longest chat text the host keeps, in Unicode scalar values.
export const MAX_CHAT_CHARS = 2000;

export function chatMessage(text, ts) {
  return JSON.stringify({ t: 'chat', text: [...text].slice(0, MAX_CHAT_CHARS).join(''), ts });
}

export function laserMessage(x, y) {
  return JSON.stringify({ t: 'laser', x: round4(x), y: round4(y) });
}

// The quality choice: 'auto' or a fixed rate in Mbit/s.
export function qualityMessage(choice) {
  if (choice === 'auto') return JSON.stringify({ auto: true, kbps: 0, t: 'quality' });
  const mbps = Number(choice);
  return JSON.stringify({ auto: false, kbps: Math.round(mbps * 1000), t: 'quality' });
}

function round4(v) {
  return Math.round(v * 10000) / 10000;
}

// One message of the host on the "control" channel, or null for anything the page does not
// use. Missing values or values of the wrong kind take their defaults.
export function decodeControl(data) {
  let text = data;
  if (typeof data !== 'string') {
    try {
      text = new TextDecoder().decode(data);
    } catch {
      return null;
    }
  }
  let value;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== 'object' || typeof value.t !== 'string') return null;
  const num = (v) => (typeof v === 'number' && Number.isFinite(v) ? v : 0);
  switch (value.t) {
    case 'pause':
      return { kind: 'pause', paused: value.paused === true };
    case 'chat':
      return {
        kind: 'chat',
        text: typeof value.text === 'string' ? value.text : '',
        ts: Number.isInteger(value.ts) ? value.ts : Date.now(),
      };
    case 'telemetry':
      return {
        kind: 'telemetry',
        codec: typeof value.codec === 'string' ? value.codec : '',
        width: num(value.width),
        height: num(value.height),
        fps: num(value.fps),
        bitrateKbps: num(value.bitrate_kbps),
        encodeMs: num(value.encode_ms),
      };
    default:
      return null;
  }
}

const CODEC_NAMES = { H264: 'H.264', AV1: 'AV1' };

// One line of telemetry for the overlay.
export function formatTelemetry(t) {
  const codec = CODEC_NAMES[t.codec] ?? (t.codec || '—');
  const size = t.width > 0 && t.height > 0 ? `${t.width}×${t.height}` : '—';
  const mbps = (t.bitrateKbps / 1000).toFixed(1).replace('.', ',');
  return `${codec} · ${size} · ${Math.round(t.fps)} кадр/с · ${mbps} Мбит/с`;
}

// "14:05" in the reader's local time for a chat line's Unix milliseconds.
export function chatTime(ts) {
  const d = new Date(ts);
  if (Number.isNaN(d.getTime())) return '';
  return `${String(d.getHours()).padStart(2, '0')}:${String(d.getMinutes()).padStart(2, '0')}`;
}
