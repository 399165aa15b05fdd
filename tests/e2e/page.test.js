// The page in a real browser against a scripted desktop (the WebSocket is routed inside
// the browser; the page and downloads come from a loopback server). This runs without the
// application and reaches states that are hard to provoke in it.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join, extname, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launchBrowser, screenshot } from './harness.js';
import { FakeDesktop } from '../web/fake-desktop.js';
import { adler32Hex } from '../../web/js/adler32.js';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
const TYPES = { '.html': 'text/html', '.js': 'application/javascript', '.css': 'text/css', '.svg': 'image/svg+xml' };
const CODE = '042917';

let root;
let server;
let origin;
let browser;
const downloads = new Map();

before(async () => {
  root = mkdtempSync(join(tmpdir(), 'tessaly-web-'));
  execFileSync(process.execPath, [join(repo, 'web', 'pack.mjs'), root]);
  server = http.createServer((req, res) => {
    const path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    if (downloads.has(path)) {
      res.writeHead(200, { 'content-type': 'application/octet-stream', 'content-disposition': 'attachment' });
      return res.end(downloads.get(path));
    }
    try {
      const name = path === '/' ? 'index.html' : path.slice(1);
      const body = readFileSync(join(root, name));
      res.writeHead(200, { 'content-type': TYPES[extname(name)] ?? 'application/octet-stream' });
      res.end(body);
    } catch {
      res.writeHead(404);
      res.end();
    }
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  origin = `http://127.0.0.1:${server.address().port}`;
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  server?.close();
  rmSync(root, { recursive: true, force: true });
});

// A desktop that pairs with CODE (or trusts known browsers), chats and receives files.
class ScriptedDesktop extends FakeDesktop {
  constructor({ trusted = false, refuseChunkOnce = null } = {}) {
    super();
    Object.assign(this, { trusted, refuseChunkOnce });
    this.sockets = [];
    this.inbox = [];
    this.files = new Map();
  }

  async attach(page) {
    await page.routeWebSocket(/\/ws\?deviceInfo=/, (ws) => this._connected(ws));
  }

  _connected(ws) {
    this.sockets.push(ws);
    this.deviceInfo = JSON.parse(decodeURIComponent(new URL(ws.url()).searchParams.get('deviceInfo')));
    const send = (m) => ws.send(JSON.stringify(m));
    this.ws = ws;
    this.send = send;
    if (this.trusted) send({ type: 'trust_challenge', challenge: `challenge_${Date.now()}`, senderId: this.id });
    else send({ type: 'verification_required', verificationId: 'web_127_0_0_1_1', codeLength: 6, timeout: 60000, timestamp: new Date().toISOString() });
    ws.onMessage((text) => this._received(JSON.parse(text)));
  }

  _admit() {
    this.send({ type: 'device_info', id: this.id, name: 'OFFICE-PC', nickname: 'Server', isConnected: true, isWebDevice: false });
  }

  sendSealed(m) {
    this.send(this.seal(m));
  }

  _received(m) {
    this.inbox.push(m);
    switch (m.type) {
      case 'handshake':
        this.learn(m);
        return this.send(this.keyExchange());
      case 'verification_code':
        if (m.code === CODE) {
          this.send({ type: 'verification_response', success: true, message: '验证成功', auto_trust: true, device_info: { id: this.id, name: 'OFFICE-PC', type: 'Server', ip: '' } });
          return this._admit();
        }
        return this.send({ type: 'verification_response', success: false, message: '验证失败：验证码不匹配' });
      case 'trust_response':
        if (this.verifies(m.challenge, m.signature)) this._admit();
        return undefined;
      case 'encrypted_message':
        return this._app(this.open(m));
      case 'encrypted_file_chunk':
        return this._chunk(m);
      default:
        return undefined;
    }
  }

  _app(m) {
    this.inbox.push(m);
    if (m.type === 'heartbeat') this.sendSealed({ type: 'heartbeat_reply', receiverId: m.senderId });
    if (m.type === 'file_info') {
      this.files.set(m.transferId, { info: m, chunks: new Map() });
      this.sendSealed({ type: 'file_info_ack', transferId: m.transferId, accepted: true, readyForTransfer: true, supportedChunkSize: 1048576 });
      // An empty file is complete as soon as it is announced.
      if (m.size === 0) this.sendSealed({ type: 'transfer_confirmed', transferId: m.transferId, success: true, filePath: `/saved/${m.filename}`, encrypted: true });
    }
  }

  _chunk(m) {
    const file = this.files.get(m.transferId);
    const plain = this.openBytes(m.ciphertext, m.iv);
    const ack = (ok, errorMessage) => this.sendSealed({ type: 'chunk_received', transferId: m.transferId, chunkIndex: m.chunkIndex, checksumMatch: ok, ...(ok ? {} : { errorMessage }) });
    if (m.chunkIndex === this.refuseChunkOnce) {
      this.refuseChunkOnce = null;
      return ack(false, '校验和不匹配');
    }
    if (!plain || adler32Hex(plain) !== m.checksum) return ack(false, '解密失败');
    file.chunks.set(m.chunkIndex, plain);
    ack(true);
    if (file.chunks.size === file.info.totalChunks) {
      file.bytes = Buffer.concat([...file.chunks.keys()].sort((a, b) => a - b).map((i) => file.chunks.get(i)));
      this.sendSealed({ type: 'transfer_confirmed', transferId: m.transferId, success: true, filePath: `/saved/${file.info.filename}`, encrypted: true });
    }
  }
}

async function openPage({ locale = 'en-US', width = 390, desktop = new ScriptedDesktop() } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width, height: 800 });
  if (locale !== 'en-US') {
    await page.setExtraHTTPHeaders({ 'Accept-Language': locale });
    await page.addInitScript((l) => Object.defineProperty(navigator, 'languages', { get: () => [l] }), locale);
  }
  await desktop.attach(page);
  await page.goto(`${origin}/`);
  return { page, desktop };
}

async function pairedPage(options) {
  const { page, desktop } = await openPage(options);
  await page.fill('#code', CODE);
  await page.waitForFunction(() => window.tessaly.conn.state === 'ready');
  return { page, desktop };
}

test('the code screen takes pasted codes, explains a wrong one, and pairs', async () => {
  const { page, desktop } = await openPage();
  await page.locator('#pair').waitFor({ state: 'visible' });
  assert.equal(await page.getAttribute('#code', 'inputmode'), 'numeric');
  const [hello, info] = desktop.inbox;
  assert.deepEqual([hello.type, info.type], ['handshake', 'device_info']);
  assert.equal(desktop.deviceInfo.id, hello.senderId);
  assert.equal(desktop.deviceInfo.isWebDevice, true);

  await page.fill('#code', '111 111');
  await page.waitForFunction(() => window.tessaly.codeAnswers === 1);
  assert.equal(await page.textContent('#code-error'), 'That code is not right. 2 attempt(s) left.');
  await page.fill('#code', `Code: ${CODE}`);
  await page.locator('#pair').waitFor({ state: 'hidden' });
  assert.equal(await page.textContent('#peer-name'), 'OFFICE-PC');
  await page.close();
});

test('Chinese browsers get Chinese texts', async () => {
  const { page } = await openPage({ locale: 'zh-CN' });
  await page.fill('#code', '999999');
  await page.waitForFunction(() => window.tessaly.codeAnswers === 1);
  assert.equal(await page.textContent('#code-error'), '配对码不正确，还可以尝试 2 次。');
  assert.equal(await page.getAttribute('html', 'lang'), 'zh-CN');
  await page.close();
});

test('texts go sealed in order and the desktop\'s appear; a narrow phone never scrolls sideways', async () => {
  const { page, desktop } = await pairedPage({ width: 320 });
  const long = `${'很长的消息 with emoji 🎉 '.repeat(200)}end`;
  for (const text of ['one', long, 'three']) {
    await page.fill('#text', text);
    await page.click('#send');
  }
  desktop.sendSealed({ id: '1718000000000', senderId: desktop.id, receiverId: desktop.deviceInfo.id, content: 'from the desktop https://example.invalid/averyveryveryveryveryverylongwordwithoutbreaks', type: 'text', timestamp: '2025-01-01T10:00:00.000', status: 'sending' });
  await page.locator('.row.theirs').waitFor();
  const texts = desktop.inbox.filter((m) => m.type === 'text');
  assert.deepEqual(texts.map((m) => m.content), ['one', long, 'three']);
  assert.ok(texts.every((m) => m.senderId === desktop.deviceInfo.id && typeof m.id === 'string'));
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth));
  await screenshot(page, 'page-320px-chat');
  await page.close();
});

test('several files upload one after another, a refused chunk is sent again, bytes intact', async () => {
  const desktop = new ScriptedDesktop({ refuseChunkOnce: 1 });
  const { page } = await pairedPage({ desktop });
  const dir = mkdtempSync(join(tmpdir(), 'tessaly-up-'));
  const files = [['photo.jpg', randomBytes(3 * 1048576 + 5)], ['notes 100%.txt', randomBytes(10)], ['empty.txt', Buffer.alloc(0)]];
  for (const [name, bytes] of files) writeFileSync(join(dir, name), bytes);
  await page.setInputFiles('#files', files.map(([name]) => join(dir, name)));
  await page.waitForFunction(() => window.tessaly.uploads.length === 3
    && window.tessaly.uploads.every((i) => i.upload.finished), null, { timeout: 60000 });
  assert.deepEqual(await page.evaluate(() => window.tessaly.uploads.map((i) => i.upload.state)), ['done', 'done', 'done']);
  const received = [...desktop.files.values()];
  assert.deepEqual(received.map((f) => f.info.filename), files.map(([n]) => n));
  for (const [i, [, bytes]] of files.slice(0, 2).entries()) assert.ok(received[i].bytes.equals(bytes));
  assert.equal(received[0].info.chunkSize, 1048576);
  await page.waitForSelector('.row.mine .file-meta:has-text("Sent")');
  await screenshot(page, 'page-uploads-done');
  rmSync(dir, { recursive: true, force: true });
  await page.close();
});

test('a file offered by link downloads through the browser and is reported', async () => {
  const { page, desktop } = await pairedPage();
  const bytes = randomBytes(200000);
  const transferId = 'c0ffee00c0ffee00c0ffee00c0ffee00';
  const fileName = 'budget #2 100%.xlsx';
  downloads.set(`/files/${desktop.deviceInfo.id}/${transferId}/${fileName}`, bytes);
  desktop.sendSealed({
    type: 'web_file_send', protocolVersion: '1.0', transferId, senderId: desktop.id, receiverId: desktop.deviceInfo.id,
    fileName, fileSize: bytes.length, url: `/files/${desktop.deviceInfo.id}/${transferId}/${fileName}?token=t0k`,
    securityLevel: 'token_protected', downloadToken: 't0k',
  });
  const link = page.locator('.row.theirs a.chip');
  await link.waitFor();
  await screenshot(page, 'page-download-offer');
  const [download] = await Promise.all([page.waitForEvent('download'), link.click()]);
  const path = await download.path();
  assert.ok(readFileSync(path).equals(bytes));
  assert.equal(download.suggestedFilename(), fileName);
  await page.waitForFunction(() => document.querySelector('.row.theirs a.chip').textContent.includes('Downloaded'));
  const report = desktop.inbox.find((m) => m.type === 'web_file_received');
  assert.deepEqual([report.transferId, report.fileName, report.senderId], [transferId, fileName, desktop.deviceInfo.id]);
  await page.close();
});

test('replaced by another connection: explained, and no reconnecting by itself', async () => {
  const { page, desktop } = await pairedPage();
  desktop.send({ type: 'disconnect', reason: 'server_disconnect', timestamp: new Date().toISOString(), protocolVersion: '1.0', senderId: desktop.id });
  await desktop.ws.close({ code: 1000, reason: 'server_disconnect' });
  await page.locator('#closed').waitFor({ state: 'visible' });
  assert.match(await page.textContent('#closed-text'), /took its place/);
  await screenshot(page, 'page-replaced');
  await page.waitForTimeout(2500);
  assert.equal(desktop.sockets.length, 1);
  await page.click('#closed-action');
  await page.waitForFunction(() => window.tessaly.conn.state === 'pairing');
  assert.equal(desktop.sockets.length, 2);
  await page.close();
});

test('a lost network brings the banner and a reconnection; a trusted browser needs no code then', async () => {
  const { page, desktop } = await pairedPage();
  desktop.trusted = true;
  await desktop.ws.close({ code: 1006 });
  await page.locator('#banner').waitFor({ state: 'visible' });
  await screenshot(page, 'page-reconnecting');
  await page.waitForFunction(() => window.tessaly.conn.state === 'ready', null, { timeout: 10000 });
  assert.equal(desktop.sockets.length, 2);
  assert.equal(await page.evaluate(() => window.tessaly.pairings), 1, 'only the first visit asked for a code');
  assert.ok(await page.locator('#banner').isHidden());
  await page.close();
});
