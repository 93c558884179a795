// Reference signaling relay for the benchmark: the same room and relay protocol, written the
// usual way with Node's `ws` package. Usage: node reference_relay.cjs <port>
// (.cjs: the repository's package.json makes plain .js files ES modules.)
'use strict';
const http = require('http');
const crypto = require('crypto');
const { WebSocketServer } = require('ws');

const ALPHABET = '0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz';
const token = (n) => Array.from(crypto.randomBytes(n), (b) => ALPHABET[b % 62]).join('');
const rooms = new Map();

const server = http.createServer((req, res) => {
  if (req.method === 'POST' && req.url === '/api/rooms') {
    req.resume();
    req.on('end', () => {
      const id = token(22);
      const hostToken = token(32);
      rooms.set(id, { hostToken, host: null, viewer: null });
      res.writeHead(200, { 'content-type': 'application/json' });
      res.end(JSON.stringify({ has_pin: false, host_token: hostToken, room_id: id }));
    });
    return;
  }
  res.writeHead(404);
  res.end();
});

const wss = new WebSocketServer({ noServer: true, maxPayload: 262144, perMessageDeflate: false });

server.on('upgrade', (req, socket, head) => {
  const url = new URL(req.url, 'http://x');
  const m = url.pathname.match(/^\/ws\/([^/]+)$/);
  const room = m && rooms.get(decodeURIComponent(m[1]));
  const refuse = (status, body) => {
    socket.end(`HTTP/1.1 ${status} X\r\ncontent-type: text/plain; charset=utf-8\r\ncontent-length: ${body.length}\r\n\r\n${body}`);
  };
  if (!room) return refuse(404, 'room_not_found');
  const role = url.searchParams.get('role');
  if (role === 'host') {
    if (url.searchParams.get('token') !== room.hostToken) return refuse(403, 'bad_token');
    if (room.host) return refuse(409, 'host_already_connected');
  } else if (role === 'viewer') {
    if (room.viewer) return refuse(409, 'room_busy');
  } else {
    return refuse(400, 'bad_role');
  }
  wss.handleUpgrade(req, socket, head, (ws) => (role === 'host' ? hostSession(ws, room, m[1]) : viewerSession(ws, room)));
});

function hostSession(ws, room, id) {
  room.host = ws;
  ws.send(JSON.stringify({ role: 'host', room_id: id, type: 'joined' }));
  if (room.viewer) ws.send('{"type":"viewer_ready"}');
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    if (msg && msg.type === 'close_room') { rooms.delete(id); return; }
    if (room.viewer) room.viewer.send(text);
  });
  ws.on('close', () => { if (room.host === ws) room.host = null; });
}

function viewerSession(ws, room) {
  let admitted = false;
  ws.on('message', (data, isBinary) => {
    if (isBinary) return;
    const text = data.toString();
    if (admitted) {
      if (room.viewer === ws && room.host) room.host.send(text);
      return;
    }
    let msg;
    try { msg = JSON.parse(text); } catch { return; }
    if (!msg || msg.type !== 'viewer_join') return;
    if (room.viewer) { ws.close(); return; }
    room.viewer = ws;
    admitted = true;
    if (room.host) room.host.send('{"type":"viewer_ready"}');
    ws.send('{"role":"viewer","type":"joined"}');
  });
  ws.on('close', () => {
    if (room.viewer === ws) {
      room.viewer = null;
      if (room.host) room.host.send('{"type":"viewer_left"}');
    }
  });
}

server.listen(Number(process.argv[2] || 8096), '127.0.0.1', () => console.log('reference relay listening'));
