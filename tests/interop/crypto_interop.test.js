// The desktop's CryptoService against an independent NaCl implementation (tweetnacl-js):
// what one side seals the other opens, and signatures check both ways. The desktop side runs
// in tessaly_crypto_tool, driven one JSON line at a time.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { existsSync } from 'node:fs';
import { createInterface } from 'node:readline';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import nacl from 'tweetnacl';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const toolPath = process.env.TESSALY_CRYPTO_TOOL || path.join(root, 'build/tests/tools/tessaly_crypto_tool');
const skip = existsSync(toolPath)
  ? false
  : `tessaly_crypto_tool not found at ${toolPath}; build it or set TESSALY_CRYPTO_TOOL`;

const b64 = (bytes) => Buffer.from(bytes).toString('base64');
const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
const utf8 = (text) => new TextEncoder().encode(text);

let tool;
let lines;
async function call(command) {
  tool.stdin.write(`${JSON.stringify(command)}\n`);
  const { value, done } = await lines.next();
  assert.ok(!done, 'the crypto tool ended early');
  return JSON.parse(value);
}

// A browser-like device: its own box and signing keys, known to the desktop as `deviceId`.
function makeDevice(deviceId) {
  return { deviceId, box: nacl.box.keyPair(), sign: nacl.sign.keyPair.fromSeed(nacl.randomBytes(32)) };
}

let desktop;
let device;

before(async () => {
  if (skip) return;
  tool = spawn(toolPath, [], { stdio: ['pipe', 'pipe', 'ignore'] });
  lines = createInterface({ input: tool.stdout })[Symbol.asyncIterator]();
  desktop = await call({ cmd: 'keys' });
  device = makeDevice('web_interop');
  const stored = await call({
    cmd: 'storePeer', deviceId: device.deviceId,
    publicKey: b64(device.box.publicKey), signingPublicKey: b64(device.sign.publicKey),
  });
  assert.equal(stored.ok, true);
});

after(() => tool?.stdin.end());

test('the desktop publishes 32-byte keys and an 8-byte fingerprint', { skip }, () => {
  assert.equal(unb64(desktop.publicKey).length, 32);
  assert.equal(unb64(desktop.signingPublicKey).length, 32);
  assert.equal(desktop.fingerprint, b64(unb64(desktop.publicKey).subarray(0, 8)));
});

test('tweetnacl opens what the desktop sealed, text and binary', { skip }, async () => {
  const desktopKey = unb64(desktop.publicKey);
  for (const text of ['hello', '', 'ünïcödé ✓ 你好', 'x'.repeat(70000)]) {
    const sealed = await call({ cmd: 'seal', deviceId: device.deviceId, text });
    const nonce = unb64(sealed.iv);
    assert.equal(nonce.length, nacl.box.nonceLength);
    const opened = nacl.box.open(unb64(sealed.ciphertext), nonce, desktopKey, device.box.secretKey);
    assert.ok(opened, `tweetnacl could not open a sealed text of ${text.length} characters`);
    assert.equal(new TextDecoder().decode(opened), text);
  }
  const data = nacl.randomBytes(1024 * 1024);
  const sealed = await call({ cmd: 'sealBinary', deviceId: device.deviceId, data: b64(data) });
  const opened = nacl.box.open(unb64(sealed.ciphertext), unb64(sealed.iv), desktopKey, device.box.secretKey);
  assert.deepEqual(opened, data);
});

test('the desktop opens what tweetnacl sealed and refuses it altered', { skip }, async () => {
  const shared = nacl.box.before(unb64(desktop.publicKey), device.box.secretKey);
  const text = 'from the browser ✓';
  const nonce = nacl.randomBytes(24);
  const ciphertext = nacl.box.after(utf8(text), nonce, shared);
  const opened = await call({ cmd: 'open', deviceId: device.deviceId, ciphertext: b64(ciphertext), iv: b64(nonce) });
  assert.equal(opened.text, text);

  const tampered = Uint8Array.from(ciphertext);
  tampered[tampered.length - 1] ^= 1;
  const refused = await call({ cmd: 'open', deviceId: device.deviceId, ciphertext: b64(tampered), iv: b64(nonce) });
  assert.equal(refused.text, null);

  const data = nacl.randomBytes(300 * 1024);
  const binNonce = nacl.randomBytes(24);
  const bin = await call({
    cmd: 'openBinary', deviceId: device.deviceId, ciphertext: b64(nacl.box.after(data, binNonce, shared)), iv: b64(binNonce),
  });
  assert.deepEqual(unb64(bin.data), data);
});

test('signatures check both ways', { skip }, async () => {
  const text = 'challenge_1718000000000_1718000000000123';
  const ours = await call({ cmd: 'sign', text });
  assert.ok(nacl.sign.detached.verify(utf8(text), unb64(ours.signature), unb64(desktop.signingPublicKey)));
  assert.ok(!nacl.sign.detached.verify(utf8(`${text}x`), unb64(ours.signature), unb64(desktop.signingPublicKey)));

  const theirs = b64(nacl.sign.detached(utf8(text), device.sign.secretKey));
  assert.equal((await call({ cmd: 'verify', deviceId: device.deviceId, text, signature: theirs })).valid, true);
  assert.equal((await call({ cmd: 'verify', deviceId: device.deviceId, text: `${text}x`, signature: theirs })).valid, false);
  const other = makeDevice('web_other');
  const foreign = b64(nacl.sign.detached(utf8(text), other.sign.secretKey));
  assert.equal((await call({ cmd: 'verify', deviceId: device.deviceId, text, signature: foreign })).valid, false);
});

test('a handshake and sealed envelopes both ways', { skip }, async () => {
  const browser = makeDevice('web_envelope');
  const connectionId = 'web_127_0_0_1_1';
  const { reply } = await call({
    cmd: 'handshake', connectionId, admitted: false,
    message: {
      type: 'handshake', senderId: browser.deviceId,
      publicKey: b64(browser.box.publicKey), signingPublicKey: b64(browser.sign.publicKey),
    },
  });
  const exchange = JSON.parse(reply);
  assert.equal(exchange.type, 'key_exchange');
  const shared = nacl.box.before(unb64(exchange.publicKey), browser.box.secretKey);

  // Browser to desktop.
  const message = { type: 'text', id: 'm1', content: 'hi ✓', senderId: browser.deviceId };
  const nonce = nacl.randomBytes(24);
  const ciphertext = b64(nacl.box.after(utf8(JSON.stringify(message)), nonce, shared));
  const frame = {
    type: 'encrypted_message', ciphertext, iv: b64(nonce),
    signature: b64(nacl.sign.detached(utf8(ciphertext), browser.sign.secretKey)),
    senderId: browser.deviceId, timestamp: new Date().toISOString(),
    nonce: Buffer.from(nacl.randomBytes(16)).toString('base64url') + '==',
  };
  const opened = await call({ cmd: 'openEnvelope', connectionId, admitted: true, frame });
  assert.deepEqual(opened.message, message);
  const replayed = await call({ cmd: 'openEnvelope', connectionId, admitted: true, frame });
  assert.equal(replayed.message, null);

  // Desktop to browser.
  const sent = await call({ cmd: 'sealEnvelope', deviceId: browser.deviceId, message: { type: 'heartbeat_reply' } });
  assert.equal(sent.status, 'sealed');
  const envelope = JSON.parse(sent.text);
  assert.ok(nacl.sign.detached.verify(utf8(envelope.ciphertext), unb64(envelope.signature),
    unb64(exchange.signingPublicKey)));
  const plain = nacl.box.open.after(unb64(envelope.ciphertext), unb64(envelope.iv), shared);
  assert.deepEqual(JSON.parse(new TextDecoder().decode(plain)), { type: 'heartbeat_reply' });
});
