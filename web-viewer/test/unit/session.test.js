import assert from 'node:assert/strict';
import { test } from 'node:test';

import { ViewerSession } from '../../assets/session.js';
import { sessionSas } from '../../assets/verification.js';

// Stand-ins for the browser's WebSocket and RTCPeerConnection that record what the
// session does with them; the browser tests run the same session against the real ones.
class FakeSocket {
  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  close() {
    this.readyState = 3;
  }
  open() {
    this.readyState = 1;
    this.onopen?.();
  }
  receive(message) {
    this.onmessage?.({ data: typeof message === 'string' ? message : JSON.stringify(message) });
  }
  drop() {
    this.readyState = 3;
    this.onclose?.();
  }
}

const OFFER_SDP = 'v=0\r\na=fingerprint:sha-256 AA:BB:CC\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n';
const ANSWER_SDP = 'v=0\r\na=fingerprint:sha-256 11:22:33\r\nm=video 9 UDP/TLS/RTP/SAVPF 102\r\n';

class FakePeer {
  constructor(config) {
    this.config = config;
    this.added = [];
    this.closed = false;
    this.remoteDescription = null;
    this.localDescription = null;
  }
  async setRemoteDescription(description) {
    await null;
    this.remoteDescription = description;
  }
  async createAnswer() {
    return { type: 'answer', sdp: ANSWER_SDP };
  }
  async setLocalDescription(description) {
    this.localDescription = description;
  }
  async addIceCandidate(init) {
    assert.ok(this.remoteDescription, 'a candidate before the offer was applied');
    this.added.push(init);
  }
  close() {
    this.closed = true;
  }
}

class FakeChannel {
  constructor() {
    this.label = 'control';
    this.readyState = 'connecting';
    this.sent = [];
  }
  send(text) {
    this.sent.push(JSON.parse(text));
  }
  open() {
    this.readyState = 'open';
    this.onopen?.();
  }
}

// A room as the server reports it, a clock and timers the test moves by hand.
function setup({ room = { busy: false, exists: true, has_pin: false }, iceServers = [{ urls: ['stun:stun.example:19302'] }] } = {}) {
  const calls = { sockets: [], peers: [], states: [], sas: [], streams: [], paused: [], telemetry: [], chat: [], control: [] };
  const timers = [];
  let now = 1_000_000;
  const status = { value: room };
  const env = {
    location: { protocol: 'http:', host: '127.0.0.1:8095' },
    fetch: async (url) => {
      if (url === '/api/config') return { status: 200, json: async () => ({ ice_servers: iceServers }) };
      if (status.value === null) return { status: 404, json: async () => ({ exists: false }) };
      return { status: 200, json: async () => status.value };
    },
    openSocket: (url) => {
      const socket = new FakeSocket(url);
      calls.sockets.push(socket);
      return socket;
    },
    createPeer: (config) => {
      const peer = new FakePeer(config);
      calls.peers.push(peer);
      return peer;
    },
    now: () => now,
    setTimeout: (fn, ms) => timers.push({ fn, at: now + ms }),
    clearTimeout: () => timers.splice(0),
  };
  const ui = {
    state: (name, details) => calls.states.push({ name, ...details }),
    stream: (stream) => calls.streams.push(stream),
    sas: (code) => calls.sas.push(code),
    paused: (p) => calls.paused.push(p),
    telemetry: (t) => calls.telemetry.push(t),
    chat: (line) => calls.chat.push(line),
    control: (open) => calls.control.push(open),
  };
  const session = new ViewerSession('room1', env, ui);
  const advance = async (ms) => {
    now += ms;
    for (const t of timers.splice(0)) {
      if (t.at <= now) t.fn();
      else timers.push(t);
    }
    await settle();
  };
  return { session, calls, status, advance, lastState: () => calls.states.at(-1) };
}

const settle = () => new Promise((resolve) => setTimeout(resolve, 0));

async function joined(room) {
  const s = setup(room);
  await s.session.start();
  const socket = s.calls.sockets[0];
  socket.open();
  socket.receive({ role: 'viewer', type: 'joined' });
  await settle();
  return { ...s, socket };
}

test('a room that does not exist is said so, and no connection is tried', async () => {
  const { session, calls, lastState } = setup({ room: null });
  await session.start();
  assert.equal(lastState().name, 'notFound');
  assert.equal(lastState().final, true);
  assert.equal(calls.sockets.length, 0);
});

test('a room without PIN: joins at once over the viewer address', async () => {
  const { socket, lastState } = await joined();
  assert.equal(socket.url, 'ws://127.0.0.1:8095/ws/room1?role=viewer');
  assert.deepEqual(socket.sent, [{ type: 'viewer_join' }]);
  assert.equal(lastState().name, 'waiting');
});

test('a room with PIN: asks first, then joins with it; a wrong PIN asks again on the same connection', async () => {
  const { session, calls, lastState } = setup({ room: { busy: false, exists: true, has_pin: true } });
  await session.start();
  assert.equal(lastState().name, 'pin');
  assert.equal(calls.sockets.length, 0);

  session.submitPin('1111');
  const socket = calls.sockets[0];
  socket.open();
  assert.deepEqual(socket.sent, [{ pin: '1111', type: 'viewer_join' }]);
  socket.receive({ code: 'pin_invalid', message: 'Неверный PIN. Осталось попыток: 4', type: 'auth_error' });
  await settle();
  assert.equal(lastState().name, 'pin');
  assert.equal(lastState().message, 'Неверный PIN. Осталось попыток: 4');

  session.submitPin('1234');
  assert.equal(calls.sockets.length, 1);
  assert.deepEqual(socket.sent.at(-1), { pin: '1234', type: 'viewer_join' });
  socket.receive({ role: 'viewer', type: 'joined' });
  await settle();
  assert.equal(lastState().name, 'waiting');
});

test('refusals: each code ends up where the user can act on it', async () => {
  const cases = [
    ['pin_required', 'pin', undefined],
    ['room_locked', 'refused', 'reconnect'],
    ['room_busy', 'refused', 'reconnect'],
    ['timeout', 'refused', 'reconnect'],
    ['room_closed', 'ended', undefined],
  ];
  for (const [code, state, retry] of cases) {
    const s = setup();
    await s.session.start();
    const socket = s.calls.sockets[0];
    socket.open();
    socket.receive({ code, message: `текст ${code}`, type: 'auth_error' });
    socket.drop(); // the server closes after a refusal
    await settle();
    const last = s.lastState();
    assert.equal(last.name, state, code);
    assert.equal(last.retry, retry, code);
    if (state !== 'pin') assert.equal(last.message, `текст ${code}`, code);
    assert.equal(s.calls.sockets.length, 1, `${code}: no reconnection on its own`);
  }
});

test('a retry after a refusal checks the room again and asks for the PIN anew', async () => {
  const s = setup({ room: { busy: false, exists: true, has_pin: true } });
  await s.session.start();
  s.session.submitPin('0000');
  s.calls.sockets[0].open();
  s.calls.sockets[0].receive({ code: 'room_locked', message: 'заблокировано', type: 'auth_error' });
  await settle();
  s.session.retry();
  await settle();
  // The refused PIN is not sent again on its own.
  assert.equal(s.lastState().name, 'pin');
  assert.equal(s.calls.sockets.length, 1);
  s.session.submitPin('1234');
  s.calls.sockets[1].open();
  assert.deepEqual(s.calls.sockets[1].sent, [{ pin: '1234', type: 'viewer_join' }]);
});

test('a connection refused before the upgrade is explained by the room status', async () => {
  const cases = [
    [null, 'notFound'],
    [{ busy: true, exists: true, has_pin: false }, 'refused'],
  ];
  for (const [roomAfter, state] of cases) {
    const s = setup();
    await s.session.start();
    s.status.value = roomAfter;
    s.calls.sockets[0].drop();
    await settle();
    await settle();
    assert.equal(s.lastState().name, state);
  }
});

test('an offer is answered; candidates wait for it and the code matches the two descriptions', async () => {
  const { calls, socket, lastState } = await joined();
  // A candidate that arrives first waits for the offer.
  socket.receive({ candidate: 'candidate:early', sdp_mid: 'video0', sdp_mline_index: 0, type: 'ice_candidate' });
  socket.receive({ type: 'restart_peer' });
  socket.receive({ candidate: 'candidate:between', sdp_mid: 'video0', sdp_mline_index: 0, type: 'ice_candidate' });
  socket.receive({ sdp: OFFER_SDP, type: 'sdp_offer' });
  socket.receive({ candidate: 'candidate:late', sdp_mid: null, sdp_mline_index: 0, type: 'ice_candidate' });
  await settle();
  await settle();
  const peer = calls.peers[0];
  assert.deepEqual(peer.config, { iceServers: [{ urls: ['stun:stun.example:19302'] }] });
  assert.deepEqual(peer.remoteDescription, { type: 'offer', sdp: OFFER_SDP });
  // The restart dropped the candidate of the connection before it.
  assert.deepEqual(peer.added.map((c) => c.candidate), ['candidate:between', 'candidate:late']);
  assert.deepEqual(socket.sent.at(-1), { sdp: ANSWER_SDP, type: 'sdp_answer' });
  assert.equal(calls.sas.at(-1), sessionSas(ANSWER_SDP, OFFER_SDP));
  assert.equal(lastState().name, 'negotiating');

  // Our own candidates go to the host in the wire's form.
  peer.onicecandidate({ candidate: { candidate: 'candidate:mine', sdpMid: '0', sdpMLineIndex: 0 } });
  peer.onicecandidate({ candidate: null });
  assert.deepEqual(socket.sent.at(-1), { candidate: 'candidate:mine', sdp_mid: '0', sdp_mline_index: 0, type: 'ice_candidate' });
  peer.connectionState = 'connected';
  peer.onconnectionstatechange();
  assert.equal(lastState().name, 'live');
});

test('every new offer gets a new connection; the old one is closed and forgotten', async () => {
  const { calls, socket } = await joined();
  socket.receive({ sdp: OFFER_SDP, type: 'sdp_offer' });
  await settle();
  socket.receive({ type: 'restart_peer' });
  socket.receive({ sdp: OFFER_SDP, type: 'sdp_offer' });
  await settle();
  await settle();
  assert.equal(calls.peers.length, 2);
  assert.equal(calls.peers[0].closed, true);
  assert.equal(calls.peers[1].closed, false);
  // Late events of the old connection change nothing.
  const before = socket.sent.length;
  calls.peers[0].onicecandidate({ candidate: { candidate: 'old', sdpMid: '0', sdpMLineIndex: 0 } });
  assert.equal(socket.sent.length, before);
  assert.equal(calls.sas.filter((c) => c === null).length, 1, 'the code is cleared with the old connection');
});

test('host away, back, gone; and being sent away', async () => {
  const cases = [
    [{ type: 'host_offline' }, 'hostOffline', false],
    [{ type: 'host_left' }, 'ended', true],
    [{ type: 'kicked' }, 'ended', true],
  ];
  for (const [message, state, final] of cases) {
    const { socket, lastState, calls } = await joined();
    socket.receive({ sdp: OFFER_SDP, type: 'sdp_offer' });
    await settle();
    socket.receive(message);
    await settle();
    assert.equal(lastState().name, state, message.type);
    assert.equal(Boolean(lastState().final), final, message.type);
    assert.equal(calls.peers[0].closed, final, message.type);
  }
});

test('a lost signaling connection is rebuilt with the same PIN, without a new login prompt', async () => {
  const s = setup({ room: { busy: false, exists: true, has_pin: true } });
  await s.session.start();
  s.session.submitPin('4321');
  const first = s.calls.sockets[0];
  first.open();
  first.receive({ role: 'viewer', type: 'joined' });
  await settle();
  first.drop();
  await settle();
  assert.equal(s.lastState().name, 'lost');
  await s.advance(2000);
  assert.equal(s.calls.sockets.length, 2);
  s.calls.sockets[1].open();
  assert.deepEqual(s.calls.sockets[1].sent, [{ pin: '4321', type: 'viewer_join' }]);
});

test('a lost connection to a room that has ended ends the page', async () => {
  const s = await joined();
  s.socket.drop();
  await settle();
  s.status.value = null;
  await s.advance(2000);
  assert.equal(s.lastState().name, 'ended');
  assert.equal(s.calls.sockets.length, 1);
});

test('the control channel: pause, chat and telemetry from the host; chat, laser and quality to it', async () => {
  const { session, calls, socket } = await joined();
  socket.receive({ sdp: OFFER_SDP, type: 'sdp_offer' });
  await settle();
  const channel = new FakeChannel();
  calls.peers[0].ondatachannel({ channel });
  assert.equal(session.sendChat('рано'), false, 'nothing is sent before the channel opens');
  channel.open();
  assert.deepEqual(calls.control, [true]);

  channel.onmessage({ data: '{"paused":true,"t":"pause"}' });
  channel.onmessage({ data: '{"t":"chat","text":"Привет","ts":5}' });
  channel.onmessage({ data: '{"bitrate_kbps":1,"codec":"AV1","encode_ms":1.5,"fps":2,"height":3,"t":"telemetry","width":4}' });
  channel.onmessage({ data: 'garbage' });
  assert.deepEqual(calls.paused, [true]);
  assert.deepEqual(calls.chat, [{ from: 'host', text: 'Привет', ts: 5 }]);
  assert.equal(calls.telemetry[0].codec, 'AV1');

  assert.equal(session.sendChat('Здравствуйте'), true);
  session.sendLaser(0.25, 0.75);
  session.sendQuality('10');
  assert.deepEqual(channel.sent, [
    { t: 'chat', text: 'Здравствуйте', ts: 1_000_000 },
    { t: 'laser', x: 0.25, y: 0.75 },
    { auto: false, kbps: 10000, t: 'quality' },
  ]);
  assert.deepEqual(calls.chat.at(-1), { from: 'viewer', text: 'Здравствуйте', ts: 1_000_000 });

  // A restart takes the pause notice and the channel with the old connection.
  socket.receive({ type: 'restart_peer' });
  await settle();
  assert.deepEqual(calls.paused, [true, false]);
  assert.deepEqual(calls.control, [true, false]);
  assert.equal(session.sendChat('после'), false);
});

test('while the host is away its state stays shown, whatever its old connection does', async () => {
  const { socket, calls, lastState, advance } = await joined();
  socket.receive({ sdp: OFFER_SDP, type: 'sdp_offer' });
  await settle();
  const peer = calls.peers[0];
  peer.connectionState = 'connected';
  peer.onconnectionstatechange();
  socket.receive({ type: 'host_offline' });
  await settle();
  for (const change of ['disconnected', 'failed', 'connected', 'failed']) {
    peer.connectionState = change;
    peer.onconnectionstatechange();
    assert.equal(lastState().name, 'hostOffline', change);
  }
  // A login again after a lost server connection does not make the host present.
  socket.drop();
  await settle();
  await advance(2000);
  const again = calls.sockets.at(-1);
  assert.notEqual(again, socket);
  again.open();
  again.receive({ role: 'viewer', type: 'joined' });
  await settle();
  assert.equal(lastState().name, 'hostOffline');

  // The host back: its new offer and connection are shown again, and so are their faults.
  again.receive({ type: 'restart_peer' });
  again.receive({ sdp: OFFER_SDP, type: 'sdp_offer' });
  await settle();
  await settle();
  const next = calls.peers.at(-1);
  assert.notEqual(next, peer);
  for (const [change, shown] of [['connected', 'live'], ['disconnected', 'p2pLost'], ['failed', 'p2pFailed']]) {
    next.connectionState = change;
    next.onconnectionstatechange();
    assert.equal(lastState().name, shown, change);
  }
});
