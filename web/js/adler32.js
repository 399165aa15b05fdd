// Adler-32 of a chunk's plaintext, as the desktop checks it: 8 lower-case hex digits.
const MOD = 65521;
// Largest run of bytes whose sums cannot overflow 2^53 before reduction is far above this;
// reducing every 5552 bytes keeps the numbers small and the loop fast.
const RUN = 5552;

export function adler32(bytes) {
  let a = 1;
  let b = 0;
  let i = 0;
  const n = bytes.length;
  while (i < n) {
    const end = Math.min(i + RUN, n);
    for (; i < end; i++) {
      a += bytes[i];
      b += a;
    }
    a %= MOD;
    b %= MOD;
  }
  return (b * 65536 + a) >>> 0;
}

export function adler32Hex(bytes) {
  return adler32(bytes).toString(16).padStart(8, '0');
}
