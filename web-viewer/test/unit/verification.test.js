import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';

import { hexUpper, sdpFingerprint, sessionSas } from '../../assets/verification.js';

// An offer as a browser writes it: session-level lines, then media sections.
function offer(fingerprintLines, eol) {
  return [
    'v=0',
    'o=- 4611731400430051336 2 IN IP4 127.0.0.1',
    's=-',
    't=0 0',
    'a=group:BUNDLE 0 1',
    'a=msid-semantic: WMS',
    'm=video 9 UDP/TLS/RTP/SAVPF 102',
    'c=IN IP4 0.0.0.0',
    'a=ice-ufrag:fYQp',
    'a=ice-pwd:bQzDmXuQ1rWGvhm3UqnU9ZtP',
    '@FP@',
    'a=setup:actpass',
    'a=mid:0',
    'a=rtpmap:102 H264/90000',
    'm=application 9 UDP/DTLS/SCTP webrtc-datachannel',
    'a=mid:1',
  ]
    .map((line) => (line === '@FP@' ? fingerprintLines : line + eol))
    .join('');
}

const FP = 'a=fingerprint:sha-256 4d:0e:59:62:8b:1f:9c:33:aa:10:2f:b8:71:c4:6e:d5:90:3a:28:e7:45:bb:0c:f1:66:d2:89:14:7a:e3:c0:5b';
const FP_NORMALISED = '4D0E59628B1F9C33AA102FB871C46ED5903A28E745BB0CF166D289147AE3C05B';

// The digest as the system's sha256sum computes it, as the host's own tests check theirs.
function sha256ByTool(text) {
  const dir = mkdtempSync(join(tmpdir(), 'parlowind-sas-'));
  try {
    const file = join(dir, 'input');
    writeFileSync(file, text);
    return execFileSync('sha256sum', [file], { encoding: 'utf8' }).slice(0, 64).toUpperCase();
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}
const codeOf = (joined) => {
  const digest = sha256ByTool(joined);
  return `${digest.slice(0, 4)}\u00B7${digest.slice(4, 8)}`;
};

test('reads CRLF and LF descriptions alike', () => {
  const crlf = sdpFingerprint(offer(`${FP}\r\n`, '\r\n'));
  assert.equal(crlf, FP_NORMALISED);
  assert.equal(sdpFingerprint(offer(`${FP}\n`, '\n')), crlf);
});

test('fingerprint lines: the same answers as the host', () => {
  const cases = [
    ['first of several lines wins', offer('a=fingerprint:sha-256 AA:BB\r\na=fingerprint:sha-256 CC:DD\r\n', '\r\n'), 'AABB'],
    ['sha-1 line skipped for a later sha-256 one', offer('a=fingerprint:sha-1 11:22\r\na=fingerprint:sha-256 ab:cd\r\n', '\r\n'), 'ABCD'],
    ['only sha-1', offer('a=fingerprint:sha-1 11:22:33\r\n', '\r\n'), null],
    ['hash name in capitals', offer('a=fingerprint:SHA-256 AB:CD\r\n', '\r\n'), null],
    ['no fingerprint', offer('', '\r\n'), null],
    ['empty description', '', null],
    ['prefix without value is too short', 'a=fingerprint:sha-256\r\n', null],
    ['repeated prefix removed', 'a=fingerprint:sha-256 a=fingerprint:sha-256 ab:01\n', 'AB01'],
    ['last line keeps its carriage return', 'v=0\na=fingerprint:sha-256 ab:cd\r', 'ABCD\r'],
    ['nothing else checked', 'a=fingerprint:sha-256 zz:1 x\n', 'ZZ1 X'],
    ['non-ASCII upper-cased', 'a=fingerprint:sha-256 é:ab\n', 'ÉAB'],
  ];
  for (const [name, sdp, expected] of cases) assert.equal(sdpFingerprint(sdp), expected, name);
});

test('hex digits: two upper-case digits per byte', () => {
  assert.equal(hexUpper(new Uint8Array([0x00, 0x0f, 0xa0, 0xff])), '000FA0FF');
});

test('orders the fingerprints, so both sides get the same code', () => {
  // ABCDEE sorts before ABCDEF, so the digest is over "ABCDEEABCDEF" either way round.
  const local = offer('a=fingerprint:sha-256 ab:cd:ef\r\n', '\r\n');
  const remote = offer('a=fingerprint:sha-256 AB:CD:EE\n', '\n');
  const code = sessionSas(local, remote);
  assert.equal(code, codeOf('ABCDEEABCDEF'));
  assert.equal(sessionSas(remote, local), code);
});

test('order rule: unsigned bytes of the UTF-8 text, then length', () => {
  const cases = [
    ['Z0', 'É0', 'Z0É0'], // É starts with byte 0xC3, after 'Z' (and after '~' too)
    ['~', 'É', '~É'], // UTF-16 order would agree here; the next case tells them apart
    ['\uFFFD', '\u{1F600}', '\uFFFD\u{1F600}'], // UTF-16 would put the emoji's surrogate (0xD83D) first
    ['ABCD', 'ABC', 'ABCABCD'], // a prefix comes first
    ['AB', 'AB', 'ABAB'], // equal
  ];
  for (const [a, b, joined] of cases) {
    const la = `a=fingerprint:sha-256 ${a}\n`;
    const lb = `a=fingerprint:sha-256 ${b}\n`;
    assert.equal(sessionSas(la, lb), codeOf(joined), joined);
    assert.equal(sessionSas(lb, la), codeOf(joined), joined);
  }
});

test('code shape: four digits, a middle dot, four digits', () => {
  const code = sessionSas(offer(`${FP}\r\n`, '\r\n'), offer('a=fingerprint:sha-256 01:02\n', '\n'));
  assert.match(code, /^[0-9A-F]{4}\u00B7[0-9A-F]{4}$/);
  assert.equal(new TextEncoder().encode(code).length, 10);
});

test('no code without both fingerprints', () => {
  const withFp = offer(`${FP}\r\n`, '\r\n');
  const sha1Only = offer('a=fingerprint:sha-1 11:22\r\n', '\r\n');
  assert.equal(sessionSas(withFp, ''), null);
  assert.equal(sessionSas('', withFp), null);
  assert.equal(sessionSas(withFp, sha1Only), null);
  assert.equal(sessionSas(null, undefined), null);
});
