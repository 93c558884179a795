import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  authErrorView,
  candidateInit,
  candidateMessage,
  chatMessage,
  decodeControl,
  formatTelemetry,
  joinMessage,
  laserMessage,
  parseSignal,
  qualityMessage,
  roomIdFromInput,
  roomIdFromPath,
  signalingUrl,
} from '../../assets/messages.js';

test('every login refusal says what happened and what the user can do', () => {
  const cases = [
    ['pin_required', 'Сессия защищена PIN-кодом', 'pin'],
    ['pin_invalid', 'Неверный PIN. Осталось попыток: 3', 'pin'],
    ['room_locked', 'Комната заблокирована после 5 неверных PIN-попыток', 'reconnect'],
    ['room_busy', 'В комнате уже есть зритель (топология 1:1)', 'reconnect'],
    ['timeout', 'Истекло время ожидания входа', 'reconnect'],
    ['room_closed', 'Хост завершил трансляцию', null],
  ];
  for (const [code, message, retry] of cases) {
    const view = authErrorView(code, message);
    assert.equal(view.text, message, code);
    assert.equal(view.retry, retry, code);
    // Without the server's text the page still has its own.
    assert.ok(authErrorView(code, undefined).text.length > 0, code);
  }
  assert.equal(authErrorView('room_locked').text, 'Комната заблокирована после 5 неверных PIN-попыток');
  assert.deepEqual(authErrorView('something_new', 'Иначе'), { text: 'Иначе', hint: '', retry: 'reconnect' });
});

test('room id from the viewer address', () => {
  const cases = [
    ['/s/AbC123xyz', 'AbC123xyz'],
    ['/s/AbC123xyz/', 'AbC123xyz'],
    ['/s/%D0%BA', 'к'],
    ['/s/', null],
    ['/s/a/b', null],
    ['/', null],
    ['/s/%E0%A4%A', null],
  ];
  for (const [path, expected] of cases) assert.equal(roomIdFromPath(path), expected, path);
});

test('room id from what a person pastes on the start page', () => {
  const cases = [
    ['http://192.168.1.20:8095/s/Q2w3E4r5T6y7U8i9O0pAsD', 'Q2w3E4r5T6y7U8i9O0pAsD'],
    ['  https://example.org/s/abc_DEF-1?x=1#y  ', 'abc_DEF-1'],
    ['Q2w3E4r5T6y7U8i9O0pAsD', 'Q2w3E4r5T6y7U8i9O0pAsD'],
    ['', null],
    ['   ', null],
    ['два слова', null],
    ['http://example.org/', null],
    ['/s/%ZZ', null],
  ];
  for (const [input, expected] of cases) assert.equal(roomIdFromInput(input), expected, input);
});

test('signaling address follows the page: ws on http, wss on https', () => {
  assert.equal(signalingUrl({ protocol: 'http:', host: '127.0.0.1:8095' }, 'abc'), 'ws://127.0.0.1:8095/ws/abc?role=viewer');
  assert.equal(signalingUrl({ protocol: 'https:', host: 'example.org' }, 'a b'), 'wss://example.org/ws/a%20b?role=viewer');
});

test('outgoing signaling messages have their keys in ascending order', () => {
  const sorted = (text) => {
    const keys = Object.keys(JSON.parse(text));
    assert.deepEqual(keys, [...keys].sort(), text);
  };
  assert.equal(joinMessage('1234'), '{"pin":"1234","type":"viewer_join"}');
  assert.equal(joinMessage(null), '{"type":"viewer_join"}');
  sorted(candidateMessage({ candidate: 'candidate:1 1 udp 1 127.0.0.1 5000 typ host', sdpMid: '0', sdpMLineIndex: 0 }));
  assert.equal(
    candidateMessage({ candidate: 'c', sdpMid: null, sdpMLineIndex: null }),
    '{"candidate":"c","sdp_mid":null,"sdp_mline_index":null,"type":"ice_candidate"}',
  );
  sorted(chatMessage('привет', 1));
  sorted(laserMessage(0.5, 0.25));
  sorted(qualityMessage('auto'));
});

test('candidates from the host in the browser\'s form', () => {
  const cases = [
    [{ candidate: 'c', sdp_mid: 'video0', sdp_mline_index: 0 }, { candidate: 'c', sdpMid: 'video0', sdpMLineIndex: 0 }],
    [{ candidate: 'c', sdp_mid: null, sdp_mline_index: 2 }, { candidate: 'c', sdpMid: null, sdpMLineIndex: 2 }],
    [{ candidate: 'c', sdp_mid: 'a' }, { candidate: 'c', sdpMid: 'a', sdpMLineIndex: null }],
    [{ candidate: 'c', sdp_mline_index: -1 }, { candidate: 'c', sdpMid: null, sdpMLineIndex: 0 }],
    [{ candidate: '' }, null],
    [{ candidate: 5 }, null],
    [{}, null],
  ];
  for (const [message, expected] of cases) assert.deepEqual(candidateInit(message), expected, JSON.stringify(message));
});

test('signaling texts that are not objects with a string type are dropped', () => {
  assert.deepEqual(parseSignal('{"type":"joined","role":"viewer"}'), { type: 'joined', role: 'viewer' });
  for (const text of ['', 'not json', '[]', '"joined"', 'null', '{"type":5}', '{}']) assert.equal(parseSignal(text), null, text);
});

test('chat lines are cut to 2000 characters, counted as characters rather than UTF-16 units', () => {
  const long = JSON.parse(chatMessage('я'.repeat(3000), 5));
  assert.equal(long.text.length, 2000);
  const emoji = JSON.parse(chatMessage('😀'.repeat(2001), 5));
  assert.equal([...emoji.text].length, 2000);
  assert.deepEqual(JSON.parse(chatMessage('hi', 42)), { t: 'chat', text: 'hi', ts: 42 });
});

test('quality choice: auto, or a fixed rate in kbit/s', () => {
  assert.deepEqual(JSON.parse(qualityMessage('auto')), { auto: true, kbps: 0, t: 'quality' });
  assert.deepEqual(JSON.parse(qualityMessage('20')), { auto: false, kbps: 20000, t: 'quality' });
  assert.deepEqual(JSON.parse(laserMessage(0.123456, 1)), { t: 'laser', x: 0.1235, y: 1 });
});

test('host control messages: known kinds with defaults for wrong values, the rest dropped', () => {
  const bytes = (text) => new TextEncoder().encode(text);
  const cases = [
    ['{"paused":true,"t":"pause"}', { kind: 'pause', paused: true }],
    ['{"paused":"yes","t":"pause"}', { kind: 'pause', paused: false }],
    ['{"t":"chat","text":"Привет","ts":1700000000000}', { kind: 'chat', text: 'Привет', ts: 1700000000000 }],
    [
      '{"bitrate_kbps":4800,"codec":"H264","encode_ms":3.5,"fps":30,"height":1080,"t":"telemetry","width":1920}',
      { kind: 'telemetry', codec: 'H264', width: 1920, height: 1080, fps: 30, bitrateKbps: 4800, encodeMs: 3.5 },
    ],
    [
      '{"bitrate_kbps":0,"codec":"AV1","encode_ms":null,"fps":0,"height":0,"t":"telemetry","width":0}',
      { kind: 'telemetry', codec: 'AV1', width: 0, height: 0, fps: 0, bitrateKbps: 0, encodeMs: 0 },
    ],
    [bytes('{"paused":false,"t":"pause"}'), { kind: 'pause', paused: false }],
    ['{"t":"CHAT","text":"x"}', null],
    ['{"t":5}', null],
    ['{"t":"laser","x":1,"y":1}', null],
    ['not json', null],
    [bytes('\u0000\u0001'), null],
  ];
  for (const [data, expected] of cases) assert.deepEqual(decodeControl(data), expected, String(data));
  const chat = decodeControl('{"t":"chat","text":7}');
  assert.equal(chat.text, '');
  assert.ok(Number.isInteger(chat.ts));
});

test('telemetry line', () => {
  assert.equal(
    formatTelemetry({ codec: 'H264', width: 1920, height: 1080, fps: 29.6, bitrateKbps: 4860 }),
    'H.264 · 1920×1080 · 30 кадр/с · 4,9 Мбит/с',
  );
  assert.equal(formatTelemetry({ codec: '', width: 0, height: 0, fps: 0, bitrateKbps: 0 }), '— · — · 0 кадр/с · 0,0 Мбит/с');
});
