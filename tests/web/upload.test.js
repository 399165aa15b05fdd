import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { ready, loadIdentity } from '../../web/js/crypto.js';
import { Upload, ANNOUNCE_TIMEOUT_MS } from '../../web/js/upload.js';
import { adler32Hex } from '../../web/js/adler32.js';
import { FakeDesktop, MemoryStorage } from './fake-desktop.js';

before(() => ready);

const tick = () => new Promise((r) => setImmediate(r));
async function settle() {
  for (let i = 0; i < 20; i++) await tick();
}

// The link an upload talks through, and the desktop that receives the file on it.
function rig({ size = 2500, chunkSize = 1000, windowSize = 3 } = {}) {
  const identity = loadIdentity(new MemoryStorage());
  const desktop = new FakeDesktop();
  desktop.learn({ publicKey: identity.publicKey, signingPublicKey: identity.signingPublicKey });
  const box = identity.sessionWith(desktop.publicKey);
  const bytes = new Uint8Array(size).map((_, i) => (i * 7919) % 251);
  const file = new File([bytes], 'photo 1.jpg');
  const r = {
    online: true, sealed: [], clear: [], now: 0, maxInFlight: 0, received: new Map(),
    file, bytes, desktop,
  };
  const link = {
    ready: () => r.online,
    ids: () => ({ senderId: identity.deviceId, receiverId: desktop.id }),
    isoNow: () => new Date(r.now).toISOString(),
    box: () => box,
    sendSealed: (m) => r.sealed.push(m),
    sendClear: (m) => r.clear.push(m),
  };
  r.upload = new Upload(file, link, { chunkSize, windowSize, now: () => r.now, onChunkSize: (n) => { r.learned = n; } });
  r.ack = (extra = {}) => r.upload.handle({ type: 'file_info_ack', transferId: r.upload.transferId, accepted: true, supportedChunkSize: chunkSize, ...extra });
  // Opens the chunks sent since the last call, as the desktop would.
  r.take = () => {
    const got = r.clear.splice(0);
    for (const c of got) {
      c.plain = desktop.openBytes(c.ciphertext, c.iv);
      assert.equal(adler32Hex(c.plain), c.checksum);
      assert.equal(c.plain.length, c.chunkSize);
    }
    return got;
  };
  r.confirm = (c, ok = true, errorMessage) => {
    if (ok) r.received.set(c.chunkIndex, c.plain);
    r.upload.handle({ type: 'chunk_received', transferId: c.transferId, chunkIndex: c.chunkIndex, checksumMatch: ok, ...(ok ? {} : { errorMessage }) });
  };
  r.assembled = () => Buffer.concat([...r.received.keys()].sort((a, b) => a - b).map((i) => r.received.get(i)));
  return r;
}

test('a file goes as file_info, then sealed chunks within the window, until confirmed', async () => {
  const r = rig({ size: 4500, chunkSize: 1000 });
  r.upload.start();
  const [info] = r.sealed;
  assert.deepEqual(
    { ...info, transferId: 'x', senderId: 'x', receiverId: 'x', timestamp: 'x' },
    { type: 'file_info', transferId: 'x', filename: 'photo 1.jpg', size: 4500, totalChunks: 5, chunkSize: 1000, senderId: 'x', receiverId: 'x', timestamp: 'x' });
  assert.match(info.transferId, /^[0-9a-f]{32}$/);
  await settle();
  assert.equal(r.clear.length, 0, 'no chunk before the desktop accepted');

  r.ack();
  await settle();
  let batch = r.take();
  assert.deepEqual(batch.map((c) => c.chunkIndex), [0, 1, 2]);
  assert.deepEqual(batch.map((c) => [c.offset, c.isLast]), [[0, false], [1000, false], [2000, false]]);
  while (batch.length) {
    r.now += 500;
    for (const c of batch) r.confirm(c);
    await settle();
    batch = r.take();
    assert.ok(batch.length <= 3);
  }
  assert.equal(r.upload.state, 'confirming');
  assert.equal(r.upload.progress, 1);
  assert.ok(r.upload.speed > 0);
  assert.deepEqual(r.assembled(), Buffer.from(r.bytes));
  r.upload.handle({ type: 'transfer_confirmed', transferId: r.upload.transferId, success: true, filePath: '/x/photo 1.jpg', encrypted: true });
  assert.equal(r.upload.state, 'done');
});

test('a refused or unanswered chunk is sent again; the file arrives whole', async () => {
  const r = rig({ size: 2500, chunkSize: 1000 });
  r.upload.start();
  r.ack();
  await settle();
  const [c0, c1, c2] = r.take();
  r.confirm(c0);
  r.confirm(c1, false, '校验和不匹配');
  await settle();
  const again = r.take();
  assert.deepEqual(again.map((c) => c.chunkIndex), [1]);
  assert.notEqual(again[0].iv, c1.iv, 'every sealing takes a fresh nonce');
  r.confirm(again[0]);
  // Chunk 2 is never answered.
  r.now += 29999;
  r.upload.tick();
  await settle();
  assert.equal(r.take().length, 0);
  r.now += 1;
  r.upload.tick();
  await settle();
  const late = r.take();
  assert.deepEqual(late.map((c) => c.chunkIndex), [2]);
  r.confirm(late[0]);
  assert.deepEqual(r.assembled(), Buffer.from(r.bytes));
  assert.equal(r.upload.state, 'confirming');
  void c2;
});

test('a chunk refused too often fails the upload', async () => {
  const r = rig({ size: 500, chunkSize: 1000 });
  r.upload.start();
  r.ack();
  for (let i = 0; i < 6; i++) {
    await settle();
    r.confirm(r.take()[0], false, '解密失败');
  }
  assert.equal(r.upload.state, 'failed');
  assert.equal(r.upload.error, '解密失败');
});

test('a different chunk size from the desktop restarts the file in that size', async () => {
  const r = rig({ size: 2500, chunkSize: 1000 });
  r.upload.start();
  const first = r.upload.transferId;
  r.ack({ supportedChunkSize: 2048 });
  assert.equal(r.learned, 2048);
  const [, cancel, info] = r.sealed;
  assert.deepEqual([cancel.type, cancel.transferId], ['cancel_transfer', first]);
  assert.deepEqual([info.type, info.chunkSize, info.totalChunks], ['file_info', 2048, 2]);
  assert.notEqual(info.transferId, first);
});

test('after a lost connection the same transfer goes on; if the desktop forgot it, it starts over', async () => {
  const r = rig({ size: 5000, chunkSize: 1000 });
  r.upload.start();
  r.ack();
  await settle();
  const [c0] = r.take();
  r.confirm(c0);
  r.online = false;
  r.upload.connectionLost();
  assert.equal(r.upload.state, 'paused');
  await settle();
  r.take();
  r.online = true;
  r.upload.connectionReady();
  await settle();
  const resumed = r.take();
  assert.deepEqual(resumed.map((c) => c.chunkIndex), [1, 2, 3]);
  assert.equal(resumed[0].transferId, c0.transferId);

  r.confirm(resumed[0], false, '找不到传输任务');
  const info = r.sealed.at(-1);
  assert.equal(info.type, 'file_info');
  assert.notEqual(info.transferId, c0.transferId);
  assert.equal(r.upload.state, 'announcing');
  assert.equal(r.upload.bytesConfirmed, 0);
});

test('offline before the desktop accepted: the file is announced again once back', async () => {
  const r = rig();
  r.online = false;
  r.upload.start();
  assert.equal(r.upload.state, 'waiting');
  assert.equal(r.sealed.length, 0);
  r.online = true;
  r.upload.connectionReady();
  assert.equal(r.sealed[0].type, 'file_info');
  r.now += ANNOUNCE_TIMEOUT_MS;
  r.upload.tick();
  assert.equal(r.upload.state, 'failed');
});

test('cancelling tells the desktop and sends nothing more; the desktop may cancel too', async () => {
  const r = rig({ size: 5000, chunkSize: 1000 });
  r.upload.start();
  r.ack();
  await settle();
  const batch = r.take();
  r.upload.cancel();
  r.confirm(batch[0]);
  await settle();
  assert.equal(r.take().length, 0);
  assert.equal(r.upload.state, 'cancelled');
  assert.deepEqual(r.sealed.at(-1).type, 'cancel_transfer');

  const t = rig();
  t.upload.start();
  t.ack();
  t.upload.handle({ type: 'cancel_transfer', transferId: t.upload.transferId, reason: 'timeout' });
  assert.deepEqual([t.upload.state, t.upload.error], ['failed', 'timeout']);
  t.upload.handle({ type: 'chunk_received', transferId: 'someone else', chunkIndex: 0, checksumMatch: true });
});

test('an empty file needs no chunk; a failed completion is reported', async () => {
  const r = rig({ size: 0 });
  r.upload.start();
  assert.equal(r.sealed[0].totalChunks, 0);
  r.ack();
  assert.equal(r.upload.state, 'confirming');
  r.upload.handle({ type: 'transfer_confirmed', transferId: r.upload.transferId, success: false, errorMessage: '加密文件接收失败: photo 1.jpg' });
  assert.deepEqual([r.upload.state, r.upload.error], ['failed', '加密文件接收失败: photo 1.jpg']);
});

test('a 4 GiB file is only ever read one chunk at a time', async () => {
  const MiB = 1048576;
  const size = 4 * 1024 * MiB + 1;
  const reads = [];
  const huge = {
    name: 'disk.img',
    size,
    slice(start, end) {
      assert.ok(end - start <= MiB, `read of ${end - start} bytes`);
      reads.push(start);
      return { arrayBuffer: async () => new ArrayBuffer(end - start) };
    },
  };
  const r = rig();
  const upload = new Upload(huge, r.upload.link, { chunkSize: MiB, now: () => 0 });
  upload.start();
  assert.equal(r.sealed.at(-1).totalChunks, 4097);
  upload.handle({ type: 'file_info_ack', transferId: upload.transferId, supportedChunkSize: MiB });
  await settle();
  assert.deepEqual(reads, [0, MiB, 2 * MiB]);
  const sentLast = [];
  // Jump to the end: confirm everything but the last chunk directly in the window.
  for (let i = 0; i < 4096; i++) upload.window.confirm(i);
  upload.handle({ type: 'chunk_received', transferId: upload.transferId, chunkIndex: 0, checksumMatch: true });
  await settle();
  sentLast.push(...r.clear.filter((c) => c.chunkIndex === 4096));
  assert.equal(sentLast.length, 1);
  assert.deepEqual([sentLast[0].offset, sentLast[0].chunkSize, sentLast[0].isLast], [4 * 1024 * MiB, 1, true]);
});
