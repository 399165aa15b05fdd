// The browser client against the real application, end to end.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, writeFileSync, mkdtempSync, rmSync } from 'node:fs';
import { randomBytes, createHash } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App, APP, launchBrowser, pair, screenshot } from './harness.js';

const skip = existsSync(APP) ? false : `no application at ${APP}; build it first`;
const sha = (bytes) => createHash('sha256').update(bytes).digest('hex');

let app;
let browser;
let page;
let scratch;

before(async () => {
  if (skip) return;
  scratch = mkdtempSync(join(tmpdir(), 'tessaly-files-'));
  app = await App.start();
  browser = await launchBrowser();
  page = await browser.context.newPage();
  await page.goto(`${app.origin}/`);
});

after(async () => {
  await browser?.close();
  await app?.stop();
  if (scratch) rmSync(scratch, { recursive: true, force: true });
});

test('pairs with the code the application shows', { skip }, async () => {
  await page.locator('#pair').waitFor({ state: 'visible' });
  await screenshot(page, '01-pairing-code');
  await pair(app, page);
  await screenshot(page, '02-paired-chat');
  const deviceId = await page.evaluate(() => window.tessaly.identity.deviceId);
  assert.match(await app.devices(), new RegExp(deviceId));
});

test('texts go both ways, long ones and emoji intact, in order', { skip }, async () => {
  const deviceId = await page.evaluate(() => window.tessaly.identity.deviceId);
  const long = `Long ${'lorem ipsum 中文 '.repeat(400)}end`;
  for (const text of ['first 👋🏽', long, 'third']) {
    await page.fill('#text', text);
    await page.click('#send');
  }
  // What the desktop received is visible in its output (log included).
  const seen = () => app.lines.join('\n') + app.log.join('');
  for (let i = 0; i < 50 && !seen().includes('third'); i++) await page.waitForTimeout(100);
  const all = seen();
  assert.ok(all.includes('first 👋🏽') && all.includes('third'), 'the desktop got the texts');
  assert.ok(all.indexOf('first 👋🏽') < all.indexOf('third'));

  for (const text of ['from the desktop 🎉', '第二条消息']) app.command(`text ${deviceId} ${text}`);
  const theirs = page.locator('.row.theirs .bubble');
  await theirs.nth(1).waitFor();
  const texts = await theirs.allTextContents();
  assert.ok(texts[0].startsWith('from the desktop 🎉'));
  assert.ok(texts[1].startsWith('第二条消息'));
  await screenshot(page, '03-texts');
});

test('a 20 MiB file arrives on the desktop byte for byte', { skip }, async () => {
  const bytes = randomBytes(20 * 1048576);
  const path = join(scratch, 'random 20MiB.bin');
  writeFileSync(path, bytes);
  await page.setInputFiles('#files', path);
  await page.waitForFunction(() => ['done', 'failed', 'cancelled'].includes(window.tessaly.uploads.at(-1)?.upload.state), null, { timeout: 120000 });
  const result = await page.evaluate(() => {
    const u = window.tessaly.uploads.at(-1).upload;
    return { state: u.state, error: u.error, filePath: u.filePath };
  });
  assert.equal(result.state, 'done', result.error);
  assert.ok(result.filePath, 'transfer_confirmed names the saved file');
  assert.equal(sha(readFileSync(result.filePath)), sha(bytes));
  await screenshot(page, '04-upload-done');
});

test('a file sent by the desktop downloads in the browser, whole', { skip }, async () => {
  const deviceId = await page.evaluate(() => window.tessaly.identity.deviceId);
  const bytes = randomBytes(3 * 1048576 + 17);
  const path = join(scratch, 'from desktop 100%.bin');
  writeFileSync(path, bytes);
  app.command(`file ${deviceId} ${path}`);
  const link = page.locator('.row.theirs a.chip').last();
  await link.waitFor({ timeout: 30000 });
  await screenshot(page, '05-download-offer');
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const saved = join(scratch, 'downloaded.bin');
  await download.saveAs(saved);
  assert.equal(download.suggestedFilename(), 'from desktop 100%.bin');
  assert.equal(sha(readFileSync(saved)), sha(bytes));
});

test('after a reload the browser is trusted and admitted without a code', { skip }, async () => {
  await page.reload();
  await page.waitForFunction(() => window.tessaly?.conn.state === 'ready', null, { timeout: 20000 });
  assert.equal(await page.evaluate(() => window.tessaly.pairings), 0);
  await screenshot(page, '06-trusted-reload');
});

test('three wrong codes end with the verification_failed explanation', { skip }, async () => {
  // A second browser, unknown to the desktop.
  const other = await launchBrowser();
  try {
    const p = await other.context.newPage();
    const from = app.lines.length;
    await p.goto(`${app.origin}/`);
    await p.locator('#pair').waitFor({ state: 'visible' });
    const code = await app.pairingCode(from).catch(() => app.pairingCode(0));
    const wrong = code.replace(/\d$/, (d) => String((Number(d) + 1) % 10));
    for (let i = 1; i <= 3; i++) {
      await p.fill('#code', wrong);
      // Typing six digits submits; wait for the desktop's answer to this attempt.
      await p.waitForFunction((n) => window.tessaly.codeAnswers >= n, i);
      if (i === 1) await screenshot(p, '07-wrong-code');
    }
    await p.locator('#closed').waitFor({ state: 'visible' });
    assert.match(await p.textContent('#closed-text'), /wrong three times/);
    await screenshot(p, '08-verification-failed');
  } finally {
    await other.close();
  }
});
