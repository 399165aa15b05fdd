// Writes the served web root: node web/pack.mjs <outDir>
// Our own files are copied as they are; libsodium's ES modules and the icons we use come
// from node_modules. The listener knows "js" but not "mjs", hence the renames.
import { cpSync, mkdirSync, readdirSync, statSync, copyFileSync } from 'node:fs';
import { dirname, join, relative, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const webDir = dirname(fileURLToPath(import.meta.url));
const root = resolve(webDir, '..');
const outDir = process.argv[2];
if (!outDir) {
  console.error('usage: node web/pack.mjs <outDir>');
  process.exit(2);
}
const out = resolve(outDir);
if (out === webDir || out.startsWith(webDir + '/')) {
  console.error('pack.mjs: the output directory must lie outside web/');
  process.exit(2);
}

// Icons the page uses (ionicons names).
export const ICONS = [
  'send', 'attach', 'document-outline', 'download-outline', 'close', 'close-circle',
  'checkmark-circle', 'alert-circle', 'refresh', 'lock-closed', 'cloud-offline-outline',
  'desktop-outline', 'image-outline', 'cloud-upload-outline', 'time-outline',
];

const SKIP = new Set(['pack.mjs']);

function copyOwn(dir) {
  for (const name of readdirSync(dir)) {
    const src = join(dir, name);
    const rel = relative(webDir, src);
    if (SKIP.has(rel)) continue;
    if (statSync(src).isDirectory()) copyOwn(src);
    else {
      mkdirSync(dirname(join(out, rel)), { recursive: true });
      copyFileSync(src, join(out, rel));
    }
  }
}

mkdirSync(out, { recursive: true });
copyOwn(webDir);

const vendor = join(out, 'vendor');
mkdirSync(vendor, { recursive: true });
const nm = join(root, 'node_modules');
copyFileSync(join(nm, 'libsodium-wrappers/dist/modules-esm/libsodium-wrappers.mjs'),
  join(vendor, 'libsodium-wrappers.js'));
copyFileSync(join(nm, 'libsodium/dist/modules-esm/libsodium.mjs'), join(vendor, 'libsodium.js'));

const icons = join(out, 'icons');
mkdirSync(icons, { recursive: true });
for (const icon of ICONS) {
  cpSync(join(nm, 'ionicons/dist/svg', `${icon}.svg`), join(icons, `${icon}.svg`));
}
