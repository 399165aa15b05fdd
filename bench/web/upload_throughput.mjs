// Upload throughput from headless Chromium over loopback, and the tab's peak memory:
//   node bench/web/upload_throughput.mjs [MiB]      (default 1024)
// 1. raw: binary WebSocket frames (1 MiB, the chunk size, and 64 KiB) from the page to a
//    sink that discards them, the limit of the path;
// 2. client: the web client uploading a file of that size to the headless application.
import http from 'node:http';
import { createHash } from 'node:crypto';
import { execFileSync } from 'node:child_process';
import { openSync, ftruncateSync, closeSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { App, launchBrowser, pair } from '../../tests/e2e/harness.js';

const MiB = 1048576;
const sizeMiB = Number(process.argv[2] ?? 1024);

// Resident memory of Chromium's renderer processes, in bytes.
function rendererRss() {
  let total = 0;
  const out = execFileSync('ps', ['-eo', 'rss=,args='], { encoding: 'utf8' });
  for (const line of out.split('\n')) {
    if (line.includes('chromium') && line.includes('--type=renderer')) total += Number(line.trim().split(/\s+/)[0]) * 1024;
  }
  return total;
}

function peakSampler(page) {
  let peakRss = 0;
  let peakHeap = 0;
  let cdp;
  const timer = setInterval(async () => {
    peakRss = Math.max(peakRss, rendererRss());
    try {
      if (!cdp) {
        cdp = await page.context().newCDPSession(page);
        await cdp.send('Performance.enable');
      }
      const { metrics } = await cdp.send('Performance.getMetrics');
      peakHeap = Math.max(peakHeap, metrics.find((m) => m.name === 'JSHeapUsedSize')?.value ?? 0);
    } catch { /* page navigating */ }
  }, 250);
  return () => {
    clearInterval(timer);
    return { peakRss, peakHeap };
  };
}

// A WebSocket endpoint that reads frame headers, skips payloads and answers "ok" after
// `frames` frames.
function startSink() {
  // The page comes from the sink too: a blank page may not open loopback sockets.
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'content-type': 'text/html' });
    res.end('<!doctype html><title>sink</title>');
  });
  server.on('upgrade', (req, socket) => {
    const accept = createHash('sha1').update(`${req.headers['sec-websocket-key']}258EAFA5-E914-47DA-95CA-C5AB0DC85B11`).digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    const want = Number(new URL(req.url, 'http://x').searchParams.get('frames'));
    let buf = Buffer.alloc(0);
    let skip = 0;
    let frames = 0;
    socket.on('data', (data) => {
      buf = Buffer.concat([buf, data]);
      for (;;) {
        if (skip) {
          const n = Math.min(skip, buf.length);
          skip -= n;
          buf = buf.subarray(n);
          if (skip) return;
          frames += 1;
          if (frames === want) socket.write(Buffer.from([0x81, 2, 0x6f, 0x6b]));
        }
        if (buf.length < 2) return;
        let len = buf[1] & 0x7f;
        let head = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); head = 4; }
        else if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); head = 10; }
        head += buf[1] & 0x80 ? 4 : 0;
        if (buf.length < head) return;
        buf = buf.subarray(head);
        skip = len;
        if (!len) { skip = 0; frames += 1; if (frames === want) socket.write(Buffer.from([0x81, 2, 0x6f, 0x6b])); }
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

async function rawRun(page, port, frameSize) {
  const stop = peakSampler(page);
  const seconds = await page.evaluate(async ({ port, frames, frameSize, MiB }) => {
    const ws = new WebSocket(`ws://127.0.0.1:${port}/?frames=${frames}`);
    await new Promise((r) => { ws.onopen = r; });
    const done = new Promise((r) => { ws.onmessage = r; });
    const chunk = new Uint8Array(frameSize);
    const t0 = performance.now();
    for (let i = 0; i < frames; i++) {
      while (ws.bufferedAmount > 16 * MiB) await new Promise((r) => setTimeout(r, 1));
      ws.send(chunk);
    }
    await done;
    return (performance.now() - t0) / 1000;
  }, { port, frames: (sizeMiB * MiB) / frameSize, frameSize, MiB });
  return { seconds, ...stop() };
}

async function clientRun() {
  const app = await App.start();
  const { context, close } = await launchBrowser();
  const dir = mkdtempSync(join(tmpdir(), 'tessaly-bench-'));
  try {
    const page = await context.newPage();
    await page.goto(`${app.origin}/`);
    await pair(app, page);
    const path = join(dir, 'big.bin');
    const fd = openSync(path, 'w');
    ftruncateSync(fd, sizeMiB * MiB);
    closeSync(fd);
    const stop = peakSampler(page);
    const t0 = Date.now();
    await page.setInputFiles('#files', path);
    await page.waitForFunction(() => ['done', 'failed', 'cancelled'].includes(window.tessaly.uploads.at(-1)?.upload.state), null, { timeout: 0, polling: 200 });
    const seconds = (Date.now() - t0) / 1000;
    const state = await page.evaluate(() => window.tessaly.uploads.at(-1).upload.state);
    return { seconds, state, ...stop() };
  } finally {
    await close();
    await app.stop();
    rmSync(dir, { recursive: true, force: true });
  }
}

const report = (name, r) => console.log(`${name}: ${sizeMiB} MiB in ${r.seconds.toFixed(2)} s = ${(sizeMiB / r.seconds).toFixed(1)} MiB/s; `
  + `peak renderer RSS ${(r.peakRss / MiB).toFixed(0)} MiB, peak JS heap ${(r.peakHeap / MiB).toFixed(0)} MiB${r.state ? `; ${r.state}` : ''}`);

const sink = await startSink();
const browser = await launchBrowser();
try {
  const page = await browser.context.newPage();
  page.on('crash', () => console.error('renderer crashed'));
  await page.goto(`http://127.0.0.1:${sink.address().port}/`);
  report('raw WebSocket sink, 1 MiB frames', await rawRun(page, sink.address().port, MiB));
  report('raw WebSocket sink, 64 KiB frames', await rawRun(page, sink.address().port, 65536));
} finally {
  await browser.close();
  sink.close();
}
if (process.argv.includes('--raw-only')) process.exit(0);
report('web client to application', await clientRun());
