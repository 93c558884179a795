import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { test } from 'node:test';

import { sha256 } from '../../assets/sha256.js';

const reference = (bytes) => createHash('sha256').update(bytes).digest('hex');
const hex = (bytes) => Buffer.from(bytes).toString('hex');

test('agrees with OpenSSL for every length around the block and padding edges', () => {
  // 55/56 and 63/64 bytes decide whether the length fits the last block.
  for (let length = 0; length <= 300; length++) {
    const bytes = randomBytes(length);
    assert.equal(hex(sha256(new Uint8Array(bytes))), reference(bytes), `length ${length}`);
  }
});

test('agrees with OpenSSL on text and on a long input', () => {
  const cases = [
    new TextEncoder().encode('abc'),
    new TextEncoder().encode('Код проверки · ABCDEEABCDEF'),
    new Uint8Array(randomBytes(1 << 20)),
    new Uint8Array(1000).fill(0xff),
  ];
  for (const bytes of cases) assert.equal(hex(sha256(bytes)), reference(bytes));
});

test('returns 32 bytes and leaves its input alone', () => {
  const input = new Uint8Array([1, 2, 3]);
  const digest = sha256(input);
  assert.equal(digest.length, 32);
  assert.deepEqual([...input], [1, 2, 3]);
});
