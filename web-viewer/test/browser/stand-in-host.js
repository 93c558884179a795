// A stand-in for the host program inside a browser page: the host's side of the signaling
// WebSocket and, when asked, a real peer connection with a painted canvas, a tone and the
// "control" data channel, offered the way the host offers it. Loaded into a page of the
// server's origin by the browser tests.
window.standInHost = {
  messages: [],
  control: [],
  ws: null,
  pc: null,
  channel: null,
  media: null,

  connect(roomId, token, { media = false } = {}) {
    this.media = media;
    return new Promise((ok, fail) => {
      const ws = new WebSocket(`ws://${window.location.host}/ws/${roomId}?role=host&token=${token}`);
      this.ws = ws;
      ws.onmessage = (event) => {
        const message = JSON.parse(event.data);
        this.messages.push(message);
        this.handle(message);
      };
      ws.onopen = () => ok();
      ws.onerror = () => fail(new Error('host socket failed'));
    });
  },

  send(message) {
    this.ws.send(JSON.stringify(message));
  },

  close() {
    this.ws.close();
  },

  types() {
    return this.messages.map((m) => m.type);
  },

  async handle(message) {
    if (message.type === 'viewer_ready' && this.media) await this.offer();
    else if (message.type === 'sdp_answer' && this.pc) await this.pc.setRemoteDescription({ type: 'answer', sdp: message.sdp });
    else if (message.type === 'ice_candidate' && this.pc && message.candidate) {
      await this.pc.addIceCandidate({ candidate: message.candidate, sdpMid: message.sdp_mid, sdpMLineIndex: message.sdp_mline_index }).catch(() => {});
    }
  },

  canvasStream() {
    const { width, height, color } = this.media;
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d');
    let frame = 0;
    const paint = () => {
      ctx.fillStyle = color;
      ctx.fillRect(0, 0, width, height);
      if (this.media.scene) this.paintScene(ctx, width, height);
      ctx.fillStyle = frame % 2 ? '#ffffff' : '#000000';
      ctx.fillRect(0, 0, 8, 8); // a changing corner keeps frames coming
      frame += 1;
    };
    paint();
    this.painter = window.setInterval(paint, 33);
    const stream = canvas.captureStream(30);
    const audio = new AudioContext();
    const tone = audio.createOscillator();
    tone.frequency.value = 440;
    const out = audio.createMediaStreamDestination();
    tone.connect(out);
    tone.start();
    stream.addTrack(out.stream.getAudioTracks()[0]);
    return stream;
  },

  // Something like a desktop: a window with a title bar and lines of text, and a taskbar
  // along the bottom edge (the rows a covering control bar would hide).
  paintScene(ctx, width, height) {
    const u = height / 100;
    ctx.fillStyle = '#e8ecf4';
    ctx.fillRect(width * 0.12, 12 * u, width * 0.62, 64 * u);
    ctx.fillStyle = '#3a4a6a';
    ctx.fillRect(width * 0.12, 12 * u, width * 0.62, 6 * u);
    ctx.fillStyle = '#9aa4b8';
    for (let i = 0; i < 7; i += 1) ctx.fillRect(width * 0.16, (24 + i * 7) * u, width * (0.3 + ((i * 37) % 20) / 100), 3 * u);
    ctx.fillStyle = '#f0b429';
    ctx.fillRect(0, height - 6 * u, width, 6 * u);
  },

  async offer() {
    if (this.pc) this.pc.close();
    const pc = new RTCPeerConnection({ iceServers: [] });
    this.pc = pc;
    const stream = this.canvasStream();
    for (const track of stream.getTracks()) pc.addTrack(track, stream);
    const channel = pc.createDataChannel('control');
    this.channel = channel;
    channel.onmessage = (event) => this.control.push(JSON.parse(event.data));
    pc.onicecandidate = (event) => {
      if (event.candidate && event.candidate.candidate) {
        this.send({ candidate: event.candidate.candidate, sdp_mid: event.candidate.sdpMid, sdp_mline_index: event.candidate.sdpMLineIndex, type: 'ice_candidate' });
      }
    };
    await pc.setLocalDescription(await pc.createOffer());
    this.send({ type: 'restart_peer' });
    this.send({ sdp: pc.localDescription.sdp, type: 'sdp_offer' });
  },

  sendControl(message) {
    this.channel.send(JSON.stringify(message));
  },

  descriptions() {
    return { local: this.pc?.localDescription?.sdp ?? '', remote: this.pc?.remoteDescription?.sdp ?? '' };
  },
};
