import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import nacl from 'tweetnacl';
import { ready, loadIdentity, newTransferId, envelopeNonce } from '../../web/js/crypto.js';
import { sealEnvelope, openEnvelope } from '../../web/js/envelope.js';
import { FakeDesktop, MemoryStorage, unb64 } from './fake-desktop.js';

before(() => ready);

function paired() {
  const identity = loadIdentity(new MemoryStorage());
  const desktop = new FakeDesktop();
  desktop.learn({ publicKey: identity.publicKey, signingPublicKey: identity.signingPublicKey });
  return { identity, desktop, box: identity.sessionWith(desktop.publicKey) };
}

test('the identity is created once and kept; a damaged record is replaced', () => {
  const storage = new MemoryStorage();
  const first = loadIdentity(storage);
  const again = loadIdentity(storage);
  assert.match(first.deviceId, /^web_[0-9a-f]{32}$/);
  assert.equal(again.deviceId, first.deviceId);
  assert.equal(again.publicKey, first.publicKey);
  assert.equal(again.signingPublicKey, first.signingPublicKey);
  assert.equal(unb64(first.publicKey).length, 32);
  assert.equal(unb64(first.signingPublicKey).length, 32);

  for (const broken of ['not json', '{"deviceId":"web_1","boxSecret":"AAAA","signSeed":"AAAA"}', 'null']) {
    storage.setItem('tessaly.identity', broken);
    const fresh = loadIdentity(storage);
    assert.notEqual(fresh.deviceId, first.deviceId);
    assert.equal(loadIdentity(storage).deviceId, fresh.deviceId, 'the replacement is saved');
  }
});

test('sealed bytes open with standard NaCl on the other side, and the other way round', () => {
  const { desktop, box } = paired();
  const message = new TextEncoder().encode('héllo 👋 '.repeat(1000));
  const sealed = box.seal(message);
  assert.equal(unb64(sealed.iv).length, 24);
  assert.equal(unb64(sealed.ciphertext).length, message.length + 16, 'tag in front, no padding');
  assert.deepEqual(desktop.openBytes(sealed.ciphertext, sealed.iv), message);

  const fromDesktop = desktop.seal({ type: 'text', content: '你好' });
  assert.deepEqual(JSON.parse(box.openText(fromDesktop.ciphertext, fromDesktop.iv)),
    { type: 'text', content: '你好' });
});

test('opening refuses tampered, truncated or malformed input', () => {
  const { box } = paired();
  const { ciphertext, iv } = box.seal('secret');
  const flipped = unb64(ciphertext);
  flipped[20] ^= 1;
  for (const [c, n] of [
    [Buffer.from(flipped).toString('base64'), iv],
    [ciphertext, Buffer.alloc(23).toString('base64')],
    [Buffer.alloc(15).toString('base64'), iv],
    ['***', iv],
  ]) assert.equal(box.open(c, n), null);
});

test('an envelope carries the sealed message, a signature of its ciphertext text and a fresh nonce', () => {
  const { identity, desktop, box } = paired();
  const message = { type: 'text', id: '1', content: 'hi' };
  const env = sealEnvelope(box, identity, message, '2025-01-01T00:00:00.000Z');
  assert.deepEqual(Object.keys(env), ['type', 'ciphertext', 'iv', 'signature', 'senderId', 'timestamp', 'nonce']);
  assert.equal(env.type, 'encrypted_message');
  assert.equal(env.senderId, identity.deviceId);
  assert.deepEqual(desktop.open(env), message);
  assert.ok(desktop.verifies(env.ciphertext, env.signature));
  assert.match(env.nonce, /^[A-Za-z0-9_-]{22}==$/);
  assert.notEqual(sealEnvelope(box, identity, message, 't').nonce, env.nonce);
});

test('an envelope from the desktop opens, also when its payload is a JSON text of JSON', () => {
  const { desktop, box } = paired();
  const inner = { type: 'text', content: 'x' };
  assert.deepEqual(openEnvelope(box, desktop.seal(inner)), inner);
  assert.deepEqual(openEnvelope(box, desktop.seal(JSON.stringify(inner))), inner);
  assert.equal(openEnvelope(box, desktop.seal([1, 2])), null);
  assert.equal(openEnvelope(box, { type: 'encrypted_message' }), null);
});

test('trust challenge signatures verify with the signing key sent in the handshake', () => {
  const { identity } = paired();
  const challenge = 'challenge_1718000000000_1718000000000123';
  const signature = unb64(identity.sign(challenge));
  assert.equal(signature.length, 64);
  assert.ok(nacl.sign.detached.verify(new TextEncoder().encode(challenge), signature, unb64(identity.signingPublicKey)));
});

test('transfer ids are 32 lower-case hex digits of a version 4 UUID', () => {
  const ids = new Set(Array.from({ length: 50 }, newTransferId));
  assert.equal(ids.size, 50);
  for (const id of ids) assert.match(id, /^[0-9a-f]{12}4[0-9a-f]{3}[89ab][0-9a-f]{15}$/);
  assert.equal(unb64(envelopeNonce().replace(/-/g, '+').replace(/_/g, '/')).length, 16);
});
