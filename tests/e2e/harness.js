// Starts the real application headless in throw-away directories and a headless Chromium
// against it, on loopback only.
import { spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { chromium } from 'playwright-core';

const repo = join(dirname(fileURLToPath(import.meta.url)), '..', '..');
export const APP = process.env.TESSALY_APP ?? join(repo, 'build', 'src', 'app', 'tessaly');
export const ARTIFACTS = join(repo, 'test-artifacts', 'e2e');

export class App {
  static async start() {
    const app = new App();
    await app._start();
    return app;
  }

  async _start() {
    this.dir = mkdtempSync(join(tmpdir(), 'tessaly-e2e-'));
    for (const d of ['home', 'config', 'tmp']) mkdirSync(join(this.dir, d));
    this.lines = [];
    this._waiters = [];
    this.proc = spawn(APP, ['--headless'], {
      env: {
        ...process.env,
        HOME: join(this.dir, 'home'),
        XDG_CONFIG_HOME: join(this.dir, 'config'),
        TMPDIR: join(this.dir, 'tmp'),
        QT_QPA_PLATFORM: 'offscreen',
      },
      stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.log = [];
    this.proc.stderr.on('data', (d) => this.log.push(String(d)));
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      this.lines.push(line);
      for (const w of [...this._waiters]) w(line);
    });
    const listening = await this.waitFor(/^Listening on http:\/\/[^:]+:(\d+)/);
    // The advertised address is the LAN's; tests stay on loopback.
    this.origin = `http://127.0.0.1:${listening[1]}`;
  }

  // The next stdout line (or one already printed after `from`) matching `re`.
  waitFor(re, { from = 0, timeout = 15000 } = {}) {
    for (const line of this.lines.slice(from)) {
      const m = line.match(re);
      if (m) return Promise.resolve(m);
    }
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this._waiters = this._waiters.filter((w) => w !== waiter);
        reject(new Error(`no line matching ${re} within ${timeout} ms; stdout:\n${this.lines.join('\n')}`));
      }, timeout);
      const waiter = (line) => {
        const m = line.match(re);
        if (!m) return;
        clearTimeout(timer);
        this._waiters = this._waiters.filter((w) => w !== waiter);
        resolve(m);
      };
      this._waiters.push(waiter);
    });
  }

  async pairingCode(from = 0) {
    return (await this.waitFor(/^Pairing code: (\d{6})/, { from }))[1];
  }

  command(line) {
    this.proc.stdin.write(`${line}\n`);
  }

  async devices() {
    const from = this.lines.length;
    this.command('devices');
    await new Promise((r) => setTimeout(r, 300));
    return this.lines.slice(from).join('\n');
  }

  get home() {
    return join(this.dir, 'home');
  }

  async stop() {
    if (this.proc.exitCode === null) {
      this.command('quit');
      const exited = new Promise((r) => this.proc.once('exit', r));
      const timer = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
      await exited;
      clearTimeout(timer);
    }
    rmSync(this.dir, { recursive: true, force: true });
  }
}

export async function launchBrowser() {
  const profile = mkdtempSync(join(tmpdir(), 'tessaly-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    viewport: { width: 390, height: 844 },
    locale: 'en-US',
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
  });
  const close = async () => {
    await context.close();
    rmSync(profile, { recursive: true, force: true });
  };
  return { context, close };
}

export async function screenshot(page, name) {
  mkdirSync(ARTIFACTS, { recursive: true });
  await page.screenshot({ path: join(ARTIFACTS, `${name}.png`) });
}

// Types the code shown by the application into the page.
export async function pair(app, page, from = 0) {
  const code = await app.pairingCode(from);
  await page.locator('#pair').waitFor({ state: 'visible' });
  await page.fill('#code', code);
  await page.locator('#pair').waitFor({ state: 'hidden' });
  await page.waitForFunction(() => window.tessaly?.conn.state === 'ready');
}
