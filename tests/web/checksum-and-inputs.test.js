import { test } from 'node:test';
import assert from 'node:assert/strict';
import { adler32Hex } from '../../web/js/adler32.js';
import { normalizeCode, isCompleteCode } from '../../web/js/code-input.js';

function naiveAdler(bytes) {
  let a = 1;
  let b = 0;
  for (const x of bytes) {
    a = (a + x) % 65521;
    b = (b + a) % 65521;
  }
  return ((b * 65536 + a) >>> 0).toString(16).padStart(8, '0');
}

test('Adler-32 as the desktop writes it', () => {
  const text = (s) => new TextEncoder().encode(s);
  for (const [input, expected] of [
    [text('abc'), '024d0127'],
    [new Uint8Array(0), '00000001'],
    [text('Wikipedia'), '11e60398'],
    [new Uint8Array([0]), '00010001'],
  ]) assert.equal(adler32Hex(input), expected);
});

test('Adler-32 of long runs of 0xff matches the per-byte definition', () => {
  // Long runs of large bytes are where a too-late reduction would go wrong.
  for (const n of [5551, 5552, 5553, 100_000, 1_048_576]) {
    const bytes = new Uint8Array(n).fill(0xff);
    assert.equal(adler32Hex(bytes), naiveAdler(bytes), `length ${n}`);
  }
});

test('the pairing code keeps only its six digits, however it was typed or pasted', () => {
  for (const [input, expected] of [
    ['123456', '123456'],
    ['123 456', '123456'],
    ['Code: 012-345', '012345'],
    ['１２３４５６', '123456'],
    ['1234567', '123456'],
    ['12a', '12'],
    [null, ''],
  ]) assert.equal(normalizeCode(input), expected, String(input));
  assert.equal(isCompleteCode('012345'), true);
  assert.equal(isCompleteCode('01234'), false);
});
