import { test } from 'node:test';
import assert from 'node:assert/strict';
import { afterClose, Backoff } from '../../web/js/reconnect.js';

test('a named disconnect waits for the user; anything else reconnects by itself', () => {
  for (const [input, expected] of [
    [{ reason: 'server_disconnect' }, { auto: false, reason: 'server_disconnect' }],
    [{ reason: 'verification_failed' }, { auto: false, reason: 'verification_failed' }],
    [{ reason: 'verification_rejected' }, { auto: false, reason: 'verification_rejected' }],
    [{ reason: 'verification_timeout' }, { auto: false, reason: 'verification_timeout' }],
    // The message was lost but the close frame names the reason.
    [{ closeReason: 'server_disconnect' }, { auto: false, reason: 'server_disconnect' }],
    [{ closeReason: 'Stream setup failed' }, { auto: true, reason: null }],
    [{}, { auto: true, reason: null }],
  ]) assert.deepEqual(afterClose(input), expected, JSON.stringify(input));
});

test('back-off doubles up to its cap, with bounded jitter, and starts over after reset', () => {
  const b = new Backoff({ random: () => 0.5 });
  assert.deepEqual(Array.from({ length: 7 }, () => b.next()), [1000, 2000, 4000, 8000, 16000, 30000, 30000]);
  b.reset();
  assert.equal(b.next(), 1000);
  for (const r of [0, 0.999]) {
    const j = new Backoff({ random: () => r });
    for (let i = 0; i < 10; i++) j.next();
    const d = j.next();
    assert.ok(d >= 24000 && d <= 36000, String(d));
  }
});
