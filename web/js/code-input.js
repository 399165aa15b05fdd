// The six-digit pairing code as typed or pasted: "123 456", "１２３４５６" or "Code: 123-456".
const CODE_LENGTH = 6;

export function normalizeCode(text) {
  const ascii = String(text ?? '').replace(/[\uFF10-\uFF19]/g,
    (d) => String.fromCharCode(d.charCodeAt(0) - 0xFF10 + 48));
  return ascii.replace(/\D/g, '').slice(0, CODE_LENGTH);
}

export function isCompleteCode(code) {
  return new RegExp(`^\\d{${CODE_LENGTH}}$`).test(code);
}
