// The "encrypted_message" envelope in which every application message travels.
import { envelopeNonce } from './crypto.js';

export function sealEnvelope(box, identity, message, timestamp) {
  const { ciphertext, iv } = box.seal(JSON.stringify(message));
  return {
    type: 'encrypted_message',
    ciphertext,
    iv,
    signature: identity.sign(ciphertext),
    senderId: identity.deviceId,
    timestamp,
    nonce: envelopeNonce(),
  };
}

// The application message inside an envelope, or null. A payload that is the JSON text of
// a JSON text is read once more.
export function openEnvelope(box, envelope) {
  if (typeof envelope?.ciphertext !== 'string' || typeof envelope?.iv !== 'string') return null;
  const text = box.openText(envelope.ciphertext, envelope.iv);
  if (text === null) return null;
  try {
    let value = JSON.parse(text);
    if (typeof value === 'string') value = JSON.parse(value);
    return value && typeof value === 'object' && !Array.isArray(value) ? value : null;
  } catch {
    return null;
  }
}
