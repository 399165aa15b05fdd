import { test, before } from 'node:test';
import assert from 'node:assert/strict';
import { ready, loadIdentity } from '../../web/js/crypto.js';
import { Connection, HEARTBEAT_MS, PROBE_MS } from '../../web/js/connection.js';
import { Backoff } from '../../web/js/reconnect.js';
import { FakeDesktop, FakeSocket, FakeTimers, MemoryStorage } from './fake-desktop.js';

before(() => ready);

function setup() {
  FakeSocket.all = [];
  const timers = new FakeTimers();
  const identity = loadIdentity(new MemoryStorage());
  const conn = new Connection({
    url: 'ws://127.0.0.1:5151/ws', identity,
    deviceInfo: { id: identity.deviceId, name: 'Chrome', platform: 'Android', deviceType: 'Android phone', isWebDevice: true },
    WebSocket: FakeSocket, timers, now: () => timers.now,
    backoff: new Backoff({ random: () => 0.5 }),
  });
  const events = [];
  for (const e of ['state', 'pairing', 'code', 'ready', 'closed', 'message', 'background', 'notice']) {
    conn.on(e, (data) => events.push([e, data]));
  }
  const desktop = new FakeDesktop();
  conn.connect();
  const ws = FakeSocket.all.at(-1);
  ws.open();
  desktop.learn(ws.sent[0]);
  return { conn, ws, desktop, timers, identity, events };
}

const seen = (events, name) => events.filter(([e]) => e === name).map(([, d]) => d);

test('the handshake goes first, then device_info; a code pairs, and waiting messages follow sealed', () => {
  const { conn, ws, desktop, identity, events } = setup();
  assert.deepEqual(ws.sent.map((m) => m.type), ['handshake', 'device_info']);
  assert.equal(ws.sent[0].senderId, identity.deviceId);
  assert.equal(ws.sent[1].id, identity.deviceId);

  conn.sendSealed({ type: 'text', id: '1', senderId: identity.deviceId, content: 'early' });
  ws.deliver({ type: 'verification_required', verificationId: 'web_127_0_0_1_1', codeLength: 6, timeout: 60000, timestamp: new Date().toISOString() });
  ws.deliver(desktop.keyExchange());
  assert.equal(conn.state, 'pairing');

  conn.submitCode('111111');
  assert.deepEqual(ws.sent.at(-1), { type: 'verification_code', code: '111111', verificationId: 'web_127_0_0_1_1' });
  ws.deliver({ type: 'verification_response', success: false, message: '验证失败：验证码不匹配' });
  assert.deepEqual(seen(events, 'code').at(-1), { ok: false, key: 'codeMismatch', message: '验证失败：验证码不匹配', attemptsLeft: 2, renew: false });
  assert.equal(ws.ofType('encrypted_message').length, 0, 'nothing sealed before admission');

  conn.submitCode('222222');
  ws.deliver({ type: 'verification_response', success: true, message: '验证成功', auto_trust: true, device_info: { id: desktop.id, name: 'DESK', type: 'Server', ip: '' } });
  ws.deliver({ type: 'device_info', id: desktop.id, name: 'DESK', nickname: 'Server', isConnected: true });
  assert.equal(conn.state, 'ready');
  assert.deepEqual(seen(events, 'ready'), [{ id: desktop.id, name: 'DESK' }]);
  const sealed = ws.ofType('encrypted_message');
  assert.equal(sealed.length, 1);
  assert.equal(desktop.open(sealed[0]).content, 'early');
  assert.deepEqual(conn.ids(), { senderId: identity.deviceId, receiverId: desktop.id });
});

test('an expired or forgotten code asks for a new request', () => {
  const { conn, ws, events } = setup();
  ws.deliver({ type: 'verification_required', verificationId: 'v1' });
  conn.submitCode('123456');
  ws.deliver({ type: 'verification_response', success: false, message: '验证失败：验证码已过期' });
  ws.deliver({ type: 'verification_response', success: false, message: '验证失败：无效的验证请求' });
  ws.deliver({ type: 'verification_response', success: false, message: 'something new' });
  assert.deepEqual(seen(events, 'code').map((c) => [c.key, c.renew, c.attemptsLeft]),
    [['codeExpired', true, 3], ['codeInvalid', true, 3], [null, false, 3]]);
});

test('a trusted browser answers the challenge silently, even before the desktop keys arrive', () => {
  const { conn, ws, desktop, events } = setup();
  ws.deliver({ type: 'trust_challenge', challenge: 'challenge_1_2', senderId: desktop.id });
  const [response] = ws.ofType('trust_response');
  assert.equal(response.challenge, 'challenge_1_2');
  assert.ok(desktop.verifies('challenge_1_2', response.signature));
  ws.deliver({ type: 'device_info', id: desktop.id, name: 'DESK' });
  assert.equal(conn.state, 'securing', 'admitted, but nothing can be sealed yet');
  ws.deliver(desktop.keyExchange());
  assert.equal(conn.state, 'ready');
  assert.equal(seen(events, 'pairing').length, 0);
});

test('admitted without the desktop keys, the handshake is sent again', () => {
  const { ws, desktop, timers } = setup();
  ws.deliver({ type: 'device_info', id: desktop.id, name: 'DESK' });
  timers.advance(5000);
  assert.equal(ws.ofType('handshake').length, 2);
});

function readySetup() {
  const s = setup();
  s.ws.deliver(s.desktop.keyExchange());
  s.ws.deliver({ type: 'device_info', id: s.desktop.id, name: 'DESK' });
  assert.equal(s.conn.state, 'ready');
  return s;
}

test('sealed messages from the desktop are opened and routed by type', () => {
  const { ws, desktop, events } = readySetup();
  const text = { id: '1718000000000', senderId: desktop.id, receiverId: 'x', content: '长文本 🎉'.repeat(500), type: 'text', timestamp: '2025-01-01T10:00:00.000', status: 'sending' };
  ws.deliver(desktop.seal(text));
  ws.deliver(desktop.seal({ type: 'background_mode_status', isBackground: true, maxConcurrentChunks: 2, transferTimeout: 60000 }));
  ws.deliver(desktop.seal({ type: 'heartbeat_reply' }));
  const bad = desktop.seal({ type: 'text' });
  bad.ciphertext = bad.ciphertext.replace(/^./, (c) => (c === 'A' ? 'B' : 'A'));
  ws.deliver(bad);
  assert.deepEqual(seen(events, 'message'), [text]);
  assert.equal(seen(events, 'background')[0].maxConcurrentChunks, 2);
});

test('a disconnect with a reason is explained and not retried; a silent drop is retried with back-off', () => {
  const { ws, timers, events } = readySetup();
  ws.deliver({ type: 'disconnect', reason: 'server_disconnect', timestamp: new Date().toISOString() });
  ws.end('server_disconnect');
  assert.deepEqual(seen(events, 'closed'), [{ auto: false, reason: 'server_disconnect' }]);
  timers.advance(120000);
  assert.equal(FakeSocket.all.length, 1, 'no reconnect after being replaced');

  const b = readySetup();
  b.ws.end();
  assert.deepEqual(seen(b.events, 'closed'), [{ auto: true, delay: 1000, reason: null }]);
  b.timers.advance(999);
  assert.equal(FakeSocket.all.length, 1);
  b.timers.advance(1);
  assert.equal(FakeSocket.all.length, 2);
  FakeSocket.all[1].end();
  assert.equal(seen(b.events, 'closed').at(-1).delay, 2000);
  // Coming back online does not wait for the timer.
  b.conn.nudge();
  assert.equal(FakeSocket.all.length, 3);
});

test('heartbeats go sealed; one left unanswered ends the socket and reconnects', () => {
  const { ws, desktop, timers, events } = readySetup();
  timers.advance(HEARTBEAT_MS);
  const [beat] = ws.ofType('encrypted_message').map((e) => desktop.open(e));
  assert.equal(beat.type, 'heartbeat');
  assert.equal(beat.receiverId, desktop.id);
  ws.deliver(desktop.seal({ type: 'heartbeat_reply' }));
  timers.advance(HEARTBEAT_MS);
  assert.equal(ws.ofType('encrypted_message').length, 2, 'answered: next heartbeat');
  timers.advance(HEARTBEAT_MS);
  assert.equal(ws.readyState, 3);
  assert.deepEqual(seen(events, 'closed'), [{ auto: true, delay: 1000, reason: null }]);
});

test('when the desktop asks for our keys, we answer without asking back and repeat recent texts', () => {
  const { conn, ws, desktop, identity } = readySetup();
  conn.sendSealed({ type: 'text', id: '42', senderId: identity.deviceId, content: 'maybe lost' });
  ws.deliver({ type: 'handshake', senderId: desktop.id, publicKey: desktop.publicKey, timestamp: '2025-01-01T00:00:00' });
  assert.equal(ws.ofType('key_exchange').length, 1);
  const texts = ws.ofType('encrypted_message').map((e) => desktop.open(e)).filter((m) => m.id === '42');
  assert.equal(texts.length, 2);
});

test('our stamps follow the desktop clock when it is far off ours', () => {
  const { conn, ws, desktop, timers } = readySetup();
  const ahead = new Date(timers.now + 10 * 60000).toISOString().replace('Z', '123Z');
  ws.deliver(desktop.seal({ type: 'heartbeat_reply' }, ahead));
  conn.sendSealed({ type: 'text', id: '1', content: 'x' });
  const env = ws.ofType('encrypted_message').at(-1);
  // Six fraction digits: the microseconds are dropped, not read as milliseconds.
  assert.equal(Date.parse(env.timestamp) - timers.now, 10 * 60000);
});

test('ENCRYPTION_REQUIRED is reported and the keys are offered again', () => {
  const { ws, events } = readySetup();
  ws.deliver({ type: 'error', code: 'ENCRYPTION_REQUIRED', message: 'All messages must be encrypted after handshake completion' });
  assert.deepEqual(seen(events, 'notice'), ['encryptionRequired']);
  assert.equal(ws.ofType('handshake').length, 2);
});

test('back on the page, a socket that only looks open is tested at once', () => {
  const { conn, ws, desktop, timers, events } = readySetup();
  conn.nudge();
  assert.equal(desktop.open(ws.ofType('encrypted_message')[0]).type, 'heartbeat');
  ws.deliver(desktop.seal({ type: 'heartbeat_reply' }));
  timers.advance(PROBE_MS);
  assert.equal(ws.readyState, 1, 'answered: still connected');
  conn.nudge();
  timers.advance(PROBE_MS);
  assert.equal(ws.readyState, 3);
  assert.equal(seen(events, 'closed').length, 1);
});

test('texts sent just before the socket died go again after reconnecting; older ones do not', () => {
  const { conn, ws, desktop, timers, identity } = readySetup();
  conn.sendSealed({ type: 'text', id: 'old', senderId: identity.deviceId, content: 'long ago' });
  timers.advance(16000);
  ws.deliver(desktop.seal({ type: 'heartbeat_reply' }));
  conn.sendSealed({ type: 'text', id: 'fresh', senderId: identity.deviceId, content: 'just now' });
  ws.end();
  conn.sendSealed({ type: 'text', id: 'offline', senderId: identity.deviceId, content: 'typed offline' });
  timers.advance(1000);
  const again = FakeSocket.all.at(-1);
  again.open();
  again.deliver(desktop.keyExchange());
  again.deliver({ type: 'device_info', id: desktop.id, name: 'DESK' });
  const ids = again.ofType('encrypted_message').map((e) => desktop.open(e)).filter((m) => m.type === 'text').map((m) => m.id);
  assert.deepEqual(ids, ['fresh', 'offline']);
});
