// Cutting a file into chunks and keeping a window of them in flight.

export const DEFAULT_CHUNK_SIZE = 1048576;

export function chunkCount(size, chunkSize) {
  if (!(chunkSize > 0)) throw new RangeError('chunk size must be positive');
  return Math.ceil(size / chunkSize);
}

export function chunkAt(index, size, chunkSize) {
  const offset = index * chunkSize;
  const length = Math.min(chunkSize, size - offset);
  return { index, offset, length, isLast: offset + length >= size };
}

// Which chunk to send next: re-sends first (lowest index first), then new ones, never more
// than `windowSize` unconfirmed at once. A chunk that failed or timed out more than
// `maxRetries` times fails the transfer.
export class ChunkWindow {
  constructor(totalChunks, { windowSize = 3, ackTimeoutMs = 30000, maxRetries = 5 } = {}) {
    this.totalChunks = totalChunks;
    this.windowSize = windowSize;
    this.ackTimeoutMs = ackTimeoutMs;
    this.maxRetries = maxRetries;
    this._nextFresh = 0;
    this._resend = [];
    this._inFlight = new Map();
    this._confirmed = new Set();
    this._retries = new Map();
  }

  get confirmedCount() { return this._confirmed.size; }
  get inFlightCount() { return this._inFlight.size; }
  get done() { return this._confirmed.size >= this.totalChunks; }

  nextToSend() {
    if (this._inFlight.size >= this.windowSize) return null;
    if (this._resend.length) return this._resend.shift();
    while (this._confirmed.has(this._nextFresh)) this._nextFresh += 1;
    if (this._nextFresh < this.totalChunks) return this._nextFresh++;
    return null;
  }

  markSent(index, now) {
    this._inFlight.set(index, now);
  }

  // 'confirmed' the first time, 'duplicate' afterwards.
  confirm(index) {
    if (!(index >= 0 && index < this.totalChunks)) return 'ignored';
    this._inFlight.delete(index);
    this._dropResend(index);
    if (this._confirmed.has(index)) return 'duplicate';
    this._confirmed.add(index);
    return 'confirmed';
  }

  // The receiver refused the chunk: 'retry', or 'failed' past the retry limit.
  reject(index) {
    if (!(index >= 0 && index < this.totalChunks) || this._confirmed.has(index)) return 'ignored';
    this._inFlight.delete(index);
    const retries = (this._retries.get(index) ?? 0) + 1;
    this._retries.set(index, retries);
    if (retries > this.maxRetries) return 'failed';
    if (!this._resend.includes(index)) {
      this._resend.push(index);
      this._resend.sort((a, b) => a - b);
    }
    return 'retry';
  }

  // Chunks unconfirmed for longer than the time-out count as refused.
  expire(now) {
    const late = [...this._inFlight].filter(([, sentAt]) => now - sentAt >= this.ackTimeoutMs)
      .map(([index]) => index);
    let failed = false;
    for (const index of late) failed = this.reject(index) === 'failed' || failed;
    return { late, failed };
  }

  // After a lost connection whatever was in flight goes again, without counting as a retry.
  requeueInFlight() {
    for (const index of this._inFlight.keys()) {
      if (!this._resend.includes(index)) this._resend.push(index);
    }
    this._inFlight.clear();
    this._resend.sort((a, b) => a - b);
  }

  _dropResend(index) {
    const at = this._resend.indexOf(index);
    if (at >= 0) this._resend.splice(at, 1);
  }
}

// Speed over the last few seconds and the time left at that speed.
export class RateMeter {
  constructor(spanMs = 5000) {
    this.spanMs = spanMs;
    this._samples = [];
  }

  sample(bytes, now) {
    this._samples.push([now, bytes]);
    while (this._samples.length > 2 && now - this._samples[1][0] >= this.spanMs) this._samples.shift();
  }

  // Bytes per second, 0 until two samples lie apart in time.
  get speed() {
    if (this._samples.length < 2) return 0;
    const [t0, b0] = this._samples[0];
    const [t1, b1] = this._samples[this._samples.length - 1];
    return t1 > t0 ? ((b1 - b0) * 1000) / (t1 - t0) : 0;
  }

  // Seconds, or null while the speed is unknown.
  remaining(bytesLeft) {
    const s = this.speed;
    return s > 0 ? bytesLeft / s : null;
  }
}
