// The desktop drops envelopes stamped more than five minutes before its own clock. Phones
// and computers disagree about the time more often than one would hope, so our stamps
// follow the desktop's clock, estimated from the UTC stamps it sends.

// Parses "2024-06-10T08:00:00.123456Z" (any number of fraction digits). Only UTC stamps
// tell us something: local stamps carry no offset.
export function parseUtc(text) {
  if (typeof text !== 'string') return null;
  const m = text.match(/^(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d)(?:\.(\d+))?Z$/);
  if (!m) return null;
  const ms = (m[2] ?? '').padEnd(3, '0').slice(0, 3);
  const t = Date.parse(`${m[1]}.${ms}Z`);
  return Number.isNaN(t) ? null : t;
}

export class DesktopClock {
  constructor(now = () => Date.now()) {
    this._now = now;
    this.offset = 0;
  }

  observe(utcText) {
    const t = parseUtc(utcText);
    if (t !== null) this.offset = t - this._now();
  }

  // Skews under a few seconds are transit time, not clock error.
  now() {
    const skew = Math.abs(this.offset) < 5000 ? 0 : this.offset;
    return this._now() + skew;
  }

  isoNow() {
    return new Date(this.now()).toISOString();
  }
}
