// When to reconnect after a socket ends.
//
// The desktop names its reason in a "disconnect" message (and as the close reason): those
// ends are decisions, and reconnecting by ourselves would undo them. In particular a newer
// connection from the same address replaces ours with "server_disconnect"; reconnecting at
// once would replace that one in turn, and two tabs would push each other out forever.
// Every other end is a lost network or a restarting desktop: try again with back-off.

export const DISCONNECT_REASONS = [
  'server_disconnect',
  'verification_failed',
  'verification_rejected',
  'verification_timeout',
];

export function isKnownReason(reason) {
  return DISCONNECT_REASONS.includes(reason);
}

// {auto: true} to reconnect by ourselves; {auto: false, reason} to wait for the user.
export function afterClose({ reason = null, closeReason = '' } = {}) {
  const named = reason ?? (isKnownReason(closeReason) ? closeReason : null);
  if (named) return { auto: false, reason: named };
  return { auto: true, reason: null };
}

// Exponential back-off with jitter: 1 s, 2 s, 4 s ... up to 30 s.
export class Backoff {
  constructor({ base = 1000, max = 30000, factor = 2, jitter = 0.2, random = Math.random } = {}) {
    Object.assign(this, { base, max, factor, jitter, random });
    this.attempt = 0;
  }

  next() {
    const raw = Math.min(this.max, this.base * this.factor ** this.attempt);
    this.attempt += 1;
    const spread = raw * this.jitter * (2 * this.random() - 1);
    return Math.max(this.base / 2, Math.round(raw + spread));
  }

  reset() {
    this.attempt = 0;
  }
}
