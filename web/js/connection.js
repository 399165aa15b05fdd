// One conversation with the desktop over a WebSocket: keys handshake, pairing (code or
// trust challenge), the sealed channel, heartbeats and reconnection.
import { sealEnvelope, openEnvelope } from './envelope.js';
import { afterClose, Backoff } from './reconnect.js';
import { DesktopClock } from './clock.js';
import { envelopeNonce } from './crypto.js';

export const HEARTBEAT_MS = 20000;
export const KEY_WAIT_MS = 5000;
export const PROBE_MS = 5000;
export const MAX_CODE_ATTEMPTS = 3;
const RECENT_TEXT_MS = 15000;

// What the desktop answers to a code, by the text it sends.
const CODE_ANSWERS = {
  '验证成功': 'codeOk',
  '验证失败：验证码不匹配': 'codeMismatch',
  '验证失败：验证码已过期': 'codeExpired',
  '验证失败：无效的验证请求': 'codeInvalid',
  'Verification processing error': 'codeError',
};

export function codeAnswerKey(message) {
  return CODE_ANSWERS[message] ?? null;
}

export class Connection {
  constructor({
    url, identity, deviceInfo, WebSocket = globalThis.WebSocket, timers = globalThis,
    now = () => Date.now(), backoff = new Backoff(), log = () => {},
  }) {
    Object.assign(this, { url, identity, deviceInfo, WebSocketImpl: WebSocket, timers, log });
    this._now = now;
    this.backoff = backoff;
    this.clock = new DesktopClock(now);
    this._listeners = new Map();
    this._outbox = [];
    this._recentTexts = [];
    this._ws = null;
    this._retryTimer = null;
    this.state = 'idle';
    this.desktop = { id: null, name: null };
  }

  on(event, fn) {
    if (!this._listeners.has(event)) this._listeners.set(event, []);
    this._listeners.get(event).push(fn);
    return this;
  }

  _emit(event, data) {
    for (const fn of this._listeners.get(event) ?? []) fn(data);
  }

  _setState(state) {
    if (this.state === state) return;
    this.state = state;
    this._emit('state', state);
  }

  ready() {
    return this.state === 'ready';
  }

  // The session box of the current connection (for file chunks), or null.
  box() {
    return this._session?.box ?? null;
  }

  ids() {
    return { senderId: this.identity.deviceId, receiverId: this.desktop.id };
  }

  isoNow() {
    return this.clock.isoNow();
  }

  connect() {
    this._clearRetry();
    this._dropSocket();
    this._session = {
      admitted: false, box: null, verificationId: null, attempts: 0, reason: null,
      lastReceivedAt: 0, lastHeartbeatAt: 0, keyTimer: null, heartbeat: null, probe: null,
    };
    this._setState('connecting');
    let ws;
    try {
      ws = new this.WebSocketImpl(this.url);
    } catch (e) {
      this.log('socket failed', e);
      this._ended({});
      return;
    }
    this._ws = ws;
    ws.onopen = () => ws === this._ws && this._opened();
    ws.onmessage = (ev) => ws === this._ws && this._received(ev.data);
    ws.onclose = (ev) => ws === this._ws && this._ended({ closeReason: ev.reason });
    ws.onerror = () => {};
  }

  // Reconnect now if we are waiting to (the network came back, the page became visible).
  // A socket that looks open after the page slept may be dead: ask the desktop at once
  // instead of waiting for the next heartbeat.
  nudge() {
    if (this.state === 'offline') this.connect();
    else if (this.ready()) this._beat(this._session, { now: true });
  }

  // A fresh pairing attempt after the code expired or the request was forgotten.
  renew() {
    this.connect();
  }

  close() {
    this._clearRetry();
    this._dropSocket();
    this._setState('closed');
  }

  submitCode(code) {
    const s = this._session;
    if (!s?.verificationId) return false;
    this._sendRaw({ type: 'verification_code', code, verificationId: s.verificationId });
    return true;
  }

  // Application messages go sealed; until the channel is ready they wait in order.
  sendSealed(message) {
    if (!this.ready()) {
      this._outbox.push(message);
      return;
    }
    this._seal(message);
  }

  sendClear(message) {
    this._sendRaw(message);
  }

  get bufferedAmount() {
    return this._ws?.bufferedAmount ?? 0;
  }

  _seal(message) {
    const envelope = sealEnvelope(this._session.box, this.identity, message, this.isoNow());
    this._sendRaw(envelope);
    if (message.type === 'text') {
      const now = this._now();
      this._recentTexts = this._recentTexts.filter((t) => now - t.at < RECENT_TEXT_MS);
      this._recentTexts.push({ message, at: now });
    }
  }

  _sendRaw(message) {
    if (this._ws?.readyState !== 1) return false;
    this._ws.send(JSON.stringify(message));
    return true;
  }

  _keyMessage(type) {
    return {
      type,
      senderId: this.identity.deviceId,
      publicKey: this.identity.publicKey,
      signingPublicKey: this.identity.signingPublicKey,
      timestamp: this.isoNow(),
      nonce: envelopeNonce(),
    };
  }

  _opened() {
    // The handshake goes first: a trust challenge is checked with the key it carries.
    this._sendRaw(this._keyMessage('handshake'));
    this._sendRaw({
      type: 'device_info',
      ...this.deviceInfo,
      senderId: this.identity.deviceId,
      timestamp: this.isoNow(),
    });
  }

  _received(data) {
    if (typeof data !== 'string') return;
    let msg;
    try {
      msg = JSON.parse(data);
    } catch {
      return;
    }
    if (!msg || typeof msg !== 'object') return;
    const s = this._session;
    s.lastReceivedAt = this._now();
    if (typeof msg.timestamp === 'string') this.clock.observe(msg.timestamp);
    switch (msg.type) {
      case 'key_exchange':
      case 'handshake':
        return this._desktopKeys(msg);
      case 'verification_required':
        s.verificationId = msg.verificationId;
        this._setState('pairing');
        return this._emit('pairing', { verificationId: msg.verificationId, timeout: msg.timeout });
      case 'verification_response':
        return this._codeAnswer(msg);
      case 'trust_challenge':
        if (typeof msg.challenge === 'string') {
          this._sendRaw({
            type: 'trust_response', challenge: msg.challenge,
            signature: this.identity.sign(msg.challenge),
          });
        }
        return undefined;
      case 'device_info':
        this.desktop = { id: msg.id ?? msg.senderId ?? this.desktop.id, name: msg.name ?? this.desktop.name };
        this._emit('desktop', this.desktop);
        return this._admitted();
      case 'disconnect':
        s.reason = msg.reason ?? null;
        return undefined;
      case 'error':
        if (msg.code === 'ENCRYPTION_REQUIRED') {
          this._emit('notice', 'encryptionRequired');
          this._sendRaw(this._keyMessage('handshake'));
        }
        return undefined;
      case 'encrypted_message':
        return this._envelope(msg);
      default:
        return undefined;
    }
  }

  _desktopKeys(msg) {
    const s = this._session;
    if (typeof msg.publicKey !== 'string') return;
    try {
      s.box = this.identity.sessionWith(msg.publicKey);
    } catch (e) {
      this.log('bad desktop key', e);
      return;
    }
    if (msg.senderId) this.desktop = { ...this.desktop, id: msg.senderId };
    this.timers.clearTimeout(s.keyTimer);
    if (msg.type === 'handshake') {
      // The desktop asks for our keys (it could not open something we sent): answer without
      // asking back, and repeat the texts that may have been lost; it drops duplicates.
      this._sendRaw(this._keyMessage('key_exchange'));
      if (this.ready()) for (const t of this._recentTexts) this._seal(t.message);
    }
    this._maybeReady();
  }

  _codeAnswer(msg) {
    const s = this._session;
    const key = codeAnswerKey(msg.message);
    if (msg.success === true) {
      if (msg.device_info?.id) this.desktop = { id: msg.device_info.id, name: msg.device_info.name ?? null };
      this._emit('code', { ok: true, key: 'codeOk' });
      this._admitted();
      return;
    }
    if (key === 'codeMismatch') s.attempts += 1;
    this._emit('code', {
      ok: false,
      key,
      message: msg.message ?? '',
      attemptsLeft: Math.max(0, MAX_CODE_ATTEMPTS - s.attempts),
      // The request is gone on the desktop: only a new connection brings a new one.
      renew: key === 'codeExpired' || key === 'codeInvalid',
    });
  }

  _admitted() {
    const s = this._session;
    if (s.admitted) return;
    s.admitted = true;
    if (!s.box) {
      this._setState('securing');
      // Our handshake should have brought the desktop's keys by now; ask again.
      s.keyTimer = this.timers.setTimeout(() => {
        if (!s.box && this._session === s) this._sendRaw(this._keyMessage('handshake'));
      }, KEY_WAIT_MS);
    }
    this._maybeReady();
  }

  _maybeReady() {
    const s = this._session;
    if (!s.admitted || !s.box || this.state === 'ready') return;
    this._setState('ready');
    this.backoff.reset();
    s.heartbeat = this.timers.setInterval(() => this._beat(s), HEARTBEAT_MS);
    this._emit('ready', this.desktop);
    // Texts sent just before the socket died may never have arrived; the desktop drops
    // the copies of those that did (same id).
    const recent = this._lostRecent ? this._recentTexts.map((t) => t.message) : [];
    this._lostRecent = false;
    this._recentTexts = [];
    const waiting = [...recent, ...this._outbox];
    this._outbox = [];
    for (const message of waiting) this._seal(message);
  }

  _beat(s, { now = false } = {}) {
    if (this._session !== s || !this.ready()) return;
    if (now) {
      this.timers.clearTimeout(s.probe);
      s.probe = this.timers.setTimeout(() => this._beat(s), PROBE_MS);
    } else if (s.lastHeartbeatAt && s.lastReceivedAt < s.lastHeartbeatAt) {
      // Nothing heard since the last heartbeat: the network is gone without telling us.
      this.log('heartbeat unanswered');
      this._dropSocket();
      this._ended({});
      return;
    }
    s.lastHeartbeatAt = this._now();
    this._seal({
      type: 'heartbeat', senderId: this.identity.deviceId, receiverId: this.desktop.id,
      timestamp: this.isoNow(),
    });
  }

  _envelope(msg) {
    const s = this._session;
    if (!s.box) return;
    const inner = openEnvelope(s.box, msg);
    if (!inner) {
      this.log('envelope could not be opened');
      return;
    }
    if (typeof inner.timestamp === 'string') this.clock.observe(inner.timestamp);
    if (inner.type === 'heartbeat_reply') return;
    if (inner.type === 'background_mode_status') {
      this._emit('background', inner);
      return;
    }
    this._emit('message', inner);
  }

  _ended({ closeReason = '' }) {
    const s = this._session;
    this._clearSessionTimers();
    this._ws = null;
    const decision = afterClose({ reason: s?.reason ?? null, closeReason });
    const now = this._now();
    this._recentTexts = this._recentTexts.filter((t) => now - t.at < RECENT_TEXT_MS);
    this._lostRecent = this._recentTexts.length > 0;
    if (decision.auto) {
      const delay = this.backoff.next();
      this._setState('offline');
      this._retryTimer = this.timers.setTimeout(() => {
        this._retryTimer = null;
        this.connect();
      }, delay);
      this._emit('closed', { auto: true, delay, reason: null });
    } else {
      this._setState('closed');
      this._emit('closed', { auto: false, reason: decision.reason });
    }
  }

  _clearSessionTimers() {
    const s = this._session;
    if (!s) return;
    this.timers.clearTimeout(s.keyTimer);
    this.timers.clearTimeout(s.probe);
    this.timers.clearInterval(s.heartbeat);
  }

  _dropSocket() {
    this._clearSessionTimers();
    const ws = this._ws;
    this._ws = null;
    if (!ws) return;
    ws.onopen = ws.onmessage = ws.onclose = ws.onerror = null;
    try {
      ws.close();
    } catch {
      // already closed
    }
  }

  _clearRetry() {
    if (this._retryTimer !== null) this.timers.clearTimeout(this._retryTimer);
    this._retryTimer = null;
  }
}
