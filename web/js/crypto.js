// Keys and sealing with libsodium: NaCl box (X25519 + XSalsa20-Poly1305) and Ed25519,
// byte-compatible with the desktop.
import sodium from 'libsodium-wrappers';

export const ready = sodium.ready;

export const toBase64 = (bytes) => sodium.to_base64(bytes, sodium.base64_variants.ORIGINAL);
export const fromBase64 = (text) => sodium.from_base64(text, sodium.base64_variants.ORIGINAL);
export const randomBytes = (n) => sodium.randombytes_buf(n);

// 32 lower-case hex digits shaped like a UUID v4 without hyphens (randomUUID is not
// available to pages served over plain HTTP).
export function newTransferId() {
  const b = randomBytes(16);
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  return sodium.to_hex(b);
}

// Replay-protection nonce of an envelope: 16 random bytes, URL-safe Base64 with padding.
export function envelopeNonce() {
  return sodium.to_base64(randomBytes(16), sodium.base64_variants.URLSAFE);
}

// The stored identity holds only secrets; the public halves are derived on load.
export function createIdentityRecord() {
  return {
    deviceId: `web_${sodium.to_hex(randomBytes(16))}`,
    boxSecret: toBase64(randomBytes(32)),
    signSeed: toBase64(randomBytes(32)),
  };
}

export class Identity {
  constructor(record) {
    this.record = record;
    this.deviceId = record.deviceId;
    this.boxSecret = fromBase64(record.boxSecret);
    this.boxPublic = sodium.crypto_scalarmult_base(this.boxSecret);
    const sign = sodium.crypto_sign_seed_keypair(fromBase64(record.signSeed));
    this.signPublic = sign.publicKey;
    this._signSecret = sign.privateKey;
  }

  get publicKey() { return toBase64(this.boxPublic); }
  get signingPublicKey() { return toBase64(this.signPublic); }

  // Detached Ed25519 signature of the UTF-8 bytes of `text`, in Base64.
  sign(text) {
    return toBase64(sodium.crypto_sign_detached(sodium.from_string(text), this._signSecret));
  }

  sessionWith(peerPublicKeyBase64) {
    return new SessionBox(fromBase64(peerPublicKeyBase64), this.boxSecret);
  }
}

function isValidRecord(r) {
  try {
    return typeof r?.deviceId === 'string' && r.deviceId.startsWith('web_')
      && fromBase64(r.boxSecret).length === 32 && fromBase64(r.signSeed).length === 32;
  } catch {
    return false;
  }
}

const STORAGE_KEY = 'tessaly.identity';

// Loads the identity from storage, creating and saving one when none (or a broken one) is
// there. The desktop recognises a trusted browser by this device id and signing key.
export function loadIdentity(storage) {
  let record = null;
  try {
    record = JSON.parse(storage.getItem(STORAGE_KEY));
  } catch {
    record = null;
  }
  if (!isValidRecord(record)) {
    record = createIdentityRecord();
    try {
      storage.setItem(STORAGE_KEY, JSON.stringify(record));
    } catch {
      // Private modes may refuse storage: this visit still works, the next one pairs again.
    }
  }
  return new Identity(record);
}

// The shared key of us and the desktop, computed once per desktop key.
export class SessionBox {
  constructor(peerPublic, ownSecret) {
    if (peerPublic.length !== 32) throw new Error(`peer key has ${peerPublic.length} bytes`);
    this._key = sodium.crypto_box_beforenm(peerPublic, ownSecret);
  }

  // Seals bytes or a text: {ciphertext, iv} in Base64, the tag in front of the ciphertext.
  seal(data) {
    const bytes = typeof data === 'string' ? sodium.from_string(data) : data;
    const nonce = randomBytes(24);
    const sealed = sodium.crypto_box_easy_afternm(bytes, nonce, this._key);
    return { ciphertext: toBase64(sealed), iv: toBase64(nonce) };
  }

  // The opened bytes, or null when anything does not fit.
  open(ciphertext, iv) {
    try {
      const nonce = fromBase64(iv);
      const sealed = fromBase64(ciphertext);
      if (nonce.length !== 24 || sealed.length < 16) return null;
      return sodium.crypto_box_open_easy_afternm(sealed, nonce, this._key);
    } catch {
      return null;
    }
  }

  openText(ciphertext, iv) {
    const bytes = this.open(ciphertext, iv);
    if (!bytes) return null;
    try {
      return new TextDecoder('utf-8', { fatal: true }).decode(bytes);
    } catch {
      return null;
    }
  }
}
