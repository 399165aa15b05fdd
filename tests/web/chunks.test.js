import { test } from 'node:test';
import assert from 'node:assert/strict';
import { chunkCount, chunkAt, ChunkWindow, RateMeter } from '../../web/js/chunks.js';

const MiB = 1048576;

test('a file is cut into chunks of the announced size, the last one shorter', () => {
  for (const [size, chunk, count, last] of [
    [0, MiB, 0, null],
    [1, MiB, 1, { index: 0, offset: 0, length: 1, isLast: true }],
    [MiB, MiB, 1, { index: 0, offset: 0, length: MiB, isLast: true }],
    [2 * MiB + 1, MiB, 3, { index: 2, offset: 2 * MiB, length: 1, isLast: true }],
    [4 * 1024 * MiB + 1, MiB, 4097, { index: 4096, offset: 4 * 1024 * MiB, length: 1, isLast: true }],
  ]) {
    assert.equal(chunkCount(size, chunk), count);
    if (last) assert.deepEqual(chunkAt(count - 1, size, chunk), last);
  }
  assert.equal(chunkAt(0, 2 * MiB + 1, MiB).isLast, false);
  assert.throws(() => chunkCount(10, 0));
});

function drain(w, now = 0) {
  const sent = [];
  for (let i; (i = w.nextToSend()) !== null;) {
    w.markSent(i, now);
    sent.push(i);
  }
  return sent;
}

test('the window keeps at most its size unconfirmed and refills as chunks are confirmed', () => {
  const w = new ChunkWindow(5, { windowSize: 3 });
  assert.deepEqual(drain(w), [0, 1, 2]);
  assert.equal(w.confirm(1), 'confirmed');
  assert.deepEqual(drain(w), [3]);
  assert.equal(w.confirm(1), 'duplicate');
  assert.deepEqual(drain(w), []);
  for (const i of [0, 2, 3]) w.confirm(i);
  assert.deepEqual(drain(w), [4]);
  w.confirm(4);
  assert.ok(w.done);
  assert.equal(w.confirm(7), 'ignored');
});

test('refused and late chunks go again before new ones; a late confirmation still counts', () => {
  const w = new ChunkWindow(6, { windowSize: 3, ackTimeoutMs: 1000 });
  drain(w, 0);
  assert.equal(w.reject(1), 'retry');
  w.confirm(0);
  assert.deepEqual(drain(w, 500), [1, 3]);
  const { late, failed } = w.expire(1000);
  assert.deepEqual([late, failed], [[2], false]);
  assert.deepEqual(drain(w, 1000), [2]);
  // The first copy of 2 is confirmed after all: nothing is sent twice more.
  assert.equal(w.confirm(2), 'confirmed');
  assert.equal(w.reject(2), 'ignored');
  assert.deepEqual(drain(w, 1000), [4]);
});

test('a chunk refused more often than allowed fails; a lost connection is not a refusal', () => {
  const w = new ChunkWindow(2, { windowSize: 2, maxRetries: 2 });
  drain(w);
  w.requeueInFlight();
  w.requeueInFlight();
  assert.deepEqual(drain(w), [0, 1]);
  assert.equal(w.reject(0), 'retry');
  drain(w);
  assert.equal(w.reject(0), 'retry');
  drain(w);
  assert.equal(w.reject(0), 'failed');
});

test('speed is measured over the recent samples and gives the time left', () => {
  const m = new RateMeter(5000);
  assert.equal(m.speed, 0);
  assert.equal(m.remaining(100), null);
  m.sample(0, 0);
  m.sample(1_000_000, 1000);
  assert.equal(m.speed, 1_000_000);
  assert.equal(m.remaining(3_000_000), 3);
  // An old slow start is forgotten.
  for (let t = 2000; t <= 20000; t += 1000) m.sample(1_000_000 + (t - 1000) * 10_000, t);
  assert.equal(Math.round(m.speed), 10_000_000);
});
