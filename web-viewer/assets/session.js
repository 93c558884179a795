// One viewer's session with a room: the room check, the login over the signaling
// WebSocket, the answer to each offer of the host, the candidates both ways and the
// "control" data channel. The browser's objects come in through `env`, the page's
// display through `ui`, so the same logic runs against fakes in node.

import {
  answerMessage,
  authErrorView,
  candidateInit,
  candidateMessage,
  chatMessage,
  decodeControl,
  joinMessage,
  laserMessage,
  parseSignal,
  qualityMessage,
  signalingUrl,
} from './messages.js';
import { sessionSas } from './verification.js';

// After a lost signaling connection: one attempt every 2 s, for at most a minute.
export const RECONNECT_EVERY_MS = 2000;
export const RECONNECT_FOR_MS = 60000;

// States shown to the user (ui.state(name, details)).
export const STATES = {
  checking: 'Проверка комнаты…',
  notFound: 'Комната не найдена. Проверьте ссылку или попросите новую.',
  pin: 'Введите PIN-код',
  connecting: 'Подключение…',
  waiting: 'Ожидание видео от хоста…',
  negotiating: 'Устанавливается соединение…',
  live: 'В эфире',
  hostOffline: 'Хост временно недоступен — ждём его возвращения…',
  lost: 'Связь с сервером потеряна, переподключение…',
  p2pLost: 'Связь с хостом прервалась, восстановление…',
  p2pFailed: 'Прямое соединение не установилось: проверьте сеть (NAT/TURN)',
  refused: 'Вход отклонён',
  ended: 'Трансляция завершена',
  unreachable: 'Сервер недоступен',
};

export class ViewerSession {
  // env: { location, fetch, openSocket(url), createPeer(config), now(), setTimeout, clearTimeout }
  // ui: { state(name, details), stream(mediaStream), sas(code|null), paused(bool),
  //       telemetry(t), chat(line), control(open) }
  constructor(roomId, env, ui) {
    this.roomId = roomId;
    this.env = env;
    this.ui = ui;
    this.iceServers = [];
    this.hasPin = false;
    this.pin = null;
    this.socket = null;
    this.joined = false;
    this.finished = false;
    this.peer = null;
    this.control = null;
    this.pending = [];
    this.remoteSet = false;
    this.chain = Promise.resolve();
    this.lostSince = null;
    this.retryTimer = null;
    this.state = null;
    // The server said the host is gone and it has not offered anything since: what its old
    // connection does then (it fails a few seconds later) is no news to the viewer.
    this.hostAway = false;
  }

  show(name, details = {}) {
    this.state = name;
    this.ui.state(name, { text: STATES[name], ...details });
  }

  // Checks the room and either asks for the PIN or logs in at once.
  async start() {
    this.show('checking');
    const [config, status] = await Promise.all([this.fetchConfig(), this.fetchStatus()]);
    this.iceServers = config;
    if (status === 'unreachable') return this.show('unreachable', { retry: 'reconnect' });
    if (!status) return this.finish('notFound');
    this.hasPin = status.has_pin === true;
    if (this.hasPin && this.pin === null) return this.show('pin', { message: 'Сессия защищена PIN-кодом' });
    this.connect();
  }

  async fetchConfig() {
    try {
      const res = await this.env.fetch('/api/config');
      const body = await res.json();
      return Array.isArray(body.ice_servers) ? body.ice_servers : [];
    } catch {
      return [];
    }
  }

  // The room's status object, null when the room does not exist, 'unreachable' otherwise.
  async fetchStatus() {
    try {
      const res = await this.env.fetch(`/api/rooms/${encodeURIComponent(this.roomId)}`);
      if (res.status === 404) return null;
      if (res.status !== 200) return 'unreachable';
      return await res.json();
    } catch {
      return 'unreachable';
    }
  }

  submitPin(pin) {
    this.pin = pin;
    if (this.socket && this.socket.readyState === 1 && !this.joined) {
      this.show('connecting');
      this.socket.send(joinMessage(pin));
    } else {
      this.connect();
    }
  }

  // A fresh try after a refusal that allows one (busy, locked, time-out).
  // The PIN is asked for again: the one that was refused may be the wrong one.
  retry() {
    if (this.finished) return;
    this.cancelRetry();
    this.closeSocket();
    this.pin = null;
    this.start();
  }

  connect() {
    this.closeSocket();
    this.show('connecting');
    const socket = this.env.openSocket(signalingUrl(this.env.location, this.roomId));
    this.socket = socket;
    this.joined = false;
    let opened = false;
    socket.onopen = () => {
      if (socket !== this.socket) return;
      opened = true;
      socket.send(joinMessage(this.pin));
    };
    socket.onmessage = (event) => {
      if (socket !== this.socket) return;
      const message = parseSignal(event.data);
      if (message) this.chain = this.chain.then(() => this.handle(message)).catch(() => {});
    };
    socket.onclose = () => {
      if (socket !== this.socket) return;
      this.socket = null;
      this.chain = this.chain.then(() => this.socketClosed(opened)).catch(() => {});
    };
  }

  closeSocket() {
    if (!this.socket) return;
    const old = this.socket;
    this.socket = null;
    try {
      old.close();
    } catch {
      // already closing
    }
  }

  send(text) {
    if (this.socket && this.socket.readyState === 1) this.socket.send(text);
  }

  async handle(message) {
    if (this.finished) return;
    switch (message.type) {
      case 'joined':
        this.joined = true;
        this.lostSince = null;
        if (this.hostAway) this.show('hostOffline');
        else if (!this.peer) this.show('waiting');
        break;
      case 'auth_error':
        this.authError(message);
        break;
      case 'restart_peer':
        this.hostAway = false;
        this.closePeer();
        this.show('negotiating');
        break;
      case 'sdp_offer':
        this.hostAway = false;
        await this.answer(typeof message.sdp === 'string' ? message.sdp : '');
        break;
      case 'ice_candidate':
        this.remoteCandidate(message);
        break;
      case 'host_offline':
        this.hostAway = true;
        this.show('hostOffline');
        break;
      case 'host_left':
        this.finish('ended', { message: 'Хост завершил трансляцию' });
        break;
      case 'kicked':
        this.finish('ended', { message: 'Хост отключил вас от трансляции' });
        break;
      default:
        // "error" and anything unknown: nothing for the viewer to do.
        break;
    }
  }

  authError(message) {
    const view = authErrorView(message.code, message.message);
    if (view.retry === 'pin') {
      this.pin = null;
      this.show('pin', { message: view.text, code: message.code });
    } else if (view.retry === 'reconnect') {
      this.show('refused', { message: view.text, hint: view.hint, code: message.code, retry: 'reconnect' });
    } else {
      this.finish('ended', { message: view.text, code: message.code });
    }
  }

  async socketClosed(opened) {
    if (this.finished) return;
    if (this.state === 'refused' || this.state === 'pin') return;
    if (!opened && !this.joined && this.lostSince === null) {
      // Refused before the upgrade: the status tells why.
      const status = await this.fetchStatus();
      if (status === null) return this.finish('notFound');
      if (status !== 'unreachable' && status.busy) {
        const view = authErrorView('room_busy');
        return this.show('refused', { message: view.text, hint: view.hint, code: 'room_busy', retry: 'reconnect' });
      }
      return this.show('unreachable', { retry: 'reconnect' });
    }
    // A lost connection after the login: come back to the same room with the same PIN.
    if (this.lostSince === null) this.lostSince = this.env.now();
    if (this.env.now() - this.lostSince > RECONNECT_FOR_MS) {
      return this.finish('ended', { message: 'Не удалось восстановить связь с сервером' });
    }
    this.show('lost');
    this.retryTimer = this.env.setTimeout(() => this.reconnectAfterLoss(), RECONNECT_EVERY_MS);
  }

  async reconnectAfterLoss() {
    this.retryTimer = null;
    if (this.finished) return;
    const status = await this.fetchStatus();
    if (status === null) return this.finish('ended', { message: 'Хост завершил трансляцию' });
    this.connect();
  }

  cancelRetry() {
    if (this.retryTimer !== null) this.env.clearTimeout(this.retryTimer);
    this.retryTimer = null;
  }

  // The end: nothing more is tried; the page shows why.
  finish(name, details = {}) {
    this.finished = true;
    this.cancelRetry();
    this.closePeer();
    this.closeSocket();
    this.show(name, { final: true, ...details });
  }

  // A new offer always means a new connection: the host builds one per offer.
  async answer(sdp) {
    this.closePeer(false);
    const peer = this.env.createPeer({ iceServers: this.iceServers });
    this.peer = peer;
    this.remoteSet = false;
    this.show('negotiating');
    peer.onicecandidate = (event) => {
      if (peer === this.peer && event.candidate && event.candidate.candidate) {
        this.send(candidateMessage(event.candidate));
      }
    };
    peer.ontrack = (event) => {
      if (peer !== this.peer) return;
      const stream = event.streams && event.streams[0];
      this.ui.stream(stream ?? null, event.track);
    };
    peer.ondatachannel = (event) => {
      if (peer === this.peer && event.channel.label === 'control') this.attachControl(event.channel);
    };
    peer.onconnectionstatechange = () => {
      if (peer !== this.peer || this.finished || this.hostAway) return;
      const state = peer.connectionState;
      if (state === 'connected') this.show('live');
      else if (state === 'disconnected') this.show('p2pLost');
      else if (state === 'failed') this.show('p2pFailed');
    };
    await peer.setRemoteDescription({ type: 'offer', sdp });
    if (peer !== this.peer) return;
    this.remoteSet = true;
    for (const init of this.pending.splice(0)) peer.addIceCandidate(init).catch(() => {});
    const answer = await peer.createAnswer();
    await peer.setLocalDescription(answer);
    if (peer !== this.peer) return;
    this.send(answerMessage(peer.localDescription.sdp));
    this.ui.sas(sessionSas(peer.localDescription.sdp, peer.remoteDescription.sdp));
  }

  // The host's candidates wait until its offer has been applied.
  remoteCandidate(message) {
    const init = candidateInit(message);
    if (!init) return;
    if (this.peer && this.remoteSet) this.peer.addIceCandidate(init).catch(() => {});
    else this.pending.push(init);
  }

  closePeer(clearPending = true) {
    if (clearPending) this.pending = [];
    const peer = this.peer;
    this.peer = null;
    this.remoteSet = false;
    if (this.control) {
      this.control = null;
      this.ui.control(false);
    }
    if (peer) {
      peer.close();
      this.ui.sas(null);
      this.ui.paused(false);
    }
  }

  attachControl(channel) {
    this.control = channel;
    const opened = () => {
      if (this.control === channel) this.ui.control(true);
    };
    if (channel.readyState === 'open') opened();
    channel.onopen = opened;
    channel.onclose = () => {
      if (this.control === channel) {
        this.control = null;
        this.ui.control(false);
      }
    };
    channel.onmessage = (event) => {
      if (this.control !== channel) return;
      const message = decodeControl(event.data);
      if (!message) return;
      if (message.kind === 'pause') this.ui.paused(message.paused);
      else if (message.kind === 'chat') this.ui.chat({ from: 'host', text: message.text, ts: message.ts });
      else if (message.kind === 'telemetry') this.ui.telemetry(message);
    };
  }

  sendControl(text) {
    if (!this.control || this.control.readyState !== 'open') return false;
    this.control.send(text);
    return true;
  }

  // Returns whether the line went out; the page shows it only then.
  sendChat(text) {
    const ts = this.env.now();
    if (!this.sendControl(chatMessage(text, ts))) return false;
    this.ui.chat({ from: 'viewer', text, ts });
    return true;
  }

  sendLaser(x, y) {
    return this.sendControl(laserMessage(x, y));
  }

  sendQuality(choice) {
    return this.sendControl(qualityMessage(choice));
  }
}
