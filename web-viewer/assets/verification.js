// The session verification code: both people read it aloud to make sure nobody sits between
// them. It is derived from the two SHA-256 DTLS fingerprints of the session descriptions and
// must come out exactly as the host computes it.

import { sha256 } from './sha256.js';

const PREFIX = 'a=fingerprint:sha-256 ';
const encoder = new TextEncoder();

// The first SHA-256 fingerprint of an SDP text, without ":" and upper-cased; null when none.
export function sdpFingerprint(sdp) {
  const lines = String(sdp).split('\n');
  for (let i = 0; i < lines.length; i++) {
    let line = lines[i];
    // A line ended by a line feed loses the carriage return before it; the last line keeps it.
    if (i < lines.length - 1 && line.endsWith('\r')) line = line.slice(0, -1);
    if (!line.startsWith(PREFIX)) continue;
    while (line.startsWith(PREFIX)) line = line.slice(PREFIX.length);
    return line.replaceAll(':', '').toUpperCase();
  }
  return null;
}

// Two upper-case hexadecimal digits per byte.
export function hexUpper(bytes) {
  let out = '';
  for (const b of bytes) out += b.toString(16).toUpperCase().padStart(2, '0');
  return out;
}

// Orders byte strings as unsigned bytes; a prefix comes first.
function compareBytes(a, b) {
  const n = Math.min(a.length, b.length);
  for (let i = 0; i < n; i++) {
    if (a[i] !== b[i]) return a[i] - b[i];
  }
  return a.length - b.length;
}

// "XXXX·XXXX" from the local and remote SDP texts, or null when either has no fingerprint.
// The order of the two fingerprints does not matter, so both sides get the same code.
export function sessionSas(localSdp, remoteSdp) {
  const fa = sdpFingerprint(localSdp ?? '');
  if (fa === null) return null;
  const fb = sdpFingerprint(remoteSdp ?? '');
  if (fb === null) return null;
  const a = encoder.encode(fa);
  const b = encoder.encode(fb);
  const [low, high] = compareBytes(b, a) < 0 ? [b, a] : [a, b];
  const joined = new Uint8Array(low.length + high.length);
  joined.set(low);
  joined.set(high, low.length);
  const hex = hexUpper(sha256(joined).subarray(0, 4));
  return `${hex.slice(0, 4)}\u00B7${hex.slice(4)}`;
}
