// The desktop's side of the wire for tests, built on tweetnacl so that our libsodium code
// is checked against an independent NaCl implementation.
import nacl from 'tweetnacl';

export const b64 = (bytes) => Buffer.from(bytes).toString('base64');
export const unb64 = (text) => new Uint8Array(Buffer.from(text, 'base64'));
const utf8 = (text) => new TextEncoder().encode(text);

export class FakeDesktop {
  constructor(id = 'server_0f1e2d3c-4b5a-4697-8877-665544332211') {
    this.id = id;
    this.box = nacl.box.keyPair();
    this.sign = nacl.sign.keyPair();
  }

  get publicKey() { return b64(this.box.publicKey); }

  keyExchange(timestamp = '2025-01-01T10:00:00.000') {
    return {
      type: 'key_exchange', senderId: this.id, publicKey: this.publicKey,
      signingPublicKey: b64(this.sign.publicKey), timestamp, nonce: 'AAAAAAAAAAAAAAAAAAAAAA==',
    };
  }

  // Learns the browser's keys from its handshake.
  learn(handshake) {
    this.peerBox = unb64(handshake.publicKey);
    this.peerSign = unb64(handshake.signingPublicKey);
    this.shared = nacl.box.before(this.peerBox, this.box.secretKey);
  }

  openBytes(ciphertext, iv) {
    return nacl.box.open.after(unb64(ciphertext), unb64(iv), this.shared);
  }

  open(envelope) {
    const bytes = this.openBytes(envelope.ciphertext, envelope.iv);
    return bytes && JSON.parse(new TextDecoder().decode(bytes));
  }

  verifies(text, signature) {
    return nacl.sign.detached.verify(utf8(text), unb64(signature), this.peerSign);
  }

  seal(message, timestamp = new Date().toISOString()) {
    const nonce = nacl.randomBytes(24);
    const ciphertext = b64(nacl.box.after(utf8(JSON.stringify(message)), nonce, this.shared));
    return {
      type: 'encrypted_message', senderId: this.id, ciphertext, iv: b64(nonce),
      signature: b64(nacl.sign.detached(utf8(ciphertext), this.sign.secretKey)), timestamp,
    };
  }
}

// A WebSocket stand-in: records what the page sends, lets the test play the desktop.
export class FakeSocket {
  static all = [];

  constructor(url) {
    this.url = url;
    this.readyState = 0;
    this.sent = [];
    this.bufferedAmount = 0;
    FakeSocket.all.push(this);
  }

  open() {
    this.readyState = 1;
    this.onopen?.();
  }

  send(text) {
    this.sent.push(JSON.parse(text));
  }

  deliver(message) {
    this.onmessage?.({ data: JSON.stringify(message) });
  }

  close() {
    this.readyState = 3;
  }

  // The desktop or the network ends the socket.
  end(reason = '') {
    this.readyState = 3;
    this.onclose?.({ code: reason ? 1000 : 1006, reason });
  }

  ofType(type) {
    return this.sent.filter((m) => m.type === type);
  }
}

// Timers that run only when the test says so.
export class FakeTimers {
  constructor() {
    this.now = 1_700_000_000_000;
    this._next = 1;
    this._timers = new Map();
  }

  setTimeout(fn, ms) { return this._add(fn, ms, 0); }
  setInterval(fn, ms) { return this._add(fn, ms, ms); }
  clearTimeout(id) { this._timers.delete(id); }
  clearInterval(id) { this._timers.delete(id); }

  _add(fn, ms, every) {
    const id = this._next++;
    this._timers.set(id, { fn, at: this.now + ms, every });
    return id;
  }

  get pending() { return [...this._timers.values()]; }

  advance(ms) {
    const end = this.now + ms;
    for (;;) {
      const due = [...this._timers].filter(([, t]) => t.at <= end).sort((a, b) => a[1].at - b[1].at)[0];
      if (!due) break;
      const [id, t] = due;
      this.now = t.at;
      if (t.every) t.at += t.every;
      else this._timers.delete(id);
      t.fn();
    }
    this.now = end;
  }
}

// An in-memory Storage.
export class MemoryStorage {
  constructor() { this.map = new Map(); }
  getItem(k) { return this.map.has(k) ? this.map.get(k) : null; }
  setItem(k, v) { this.map.set(k, String(v)); }
  removeItem(k) { this.map.delete(k); }
}
