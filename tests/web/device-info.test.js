import { test } from 'node:test';
import assert from 'node:assert/strict';
import { describeBrowser, buildDeviceInfo, encodeDeviceInfo, socketUrl } from '../../web/js/device-info.js';

const UA = {
  androidChrome: 'Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.6478.122 Mobile Safari/537.36',
  androidTablet: 'Mozilla/5.0 (Linux; Android 13; SM-X700) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36',
  samsung: 'Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 (KHTML, like Gecko) SamsungBrowser/25.0 Chrome/121.0.0.0 Mobile Safari/537.36',
  iphoneSafari: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Mobile/15E148 Safari/604.1',
  iphoneChrome: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) CriOS/126.0.6478.54 Mobile/15E148 Safari/604.1',
  iphoneFirefox: 'Mozilla/5.0 (iPhone; CPU iPhone OS 17_5 like Mac OS X) AppleWebKit/605.1.15 (KHTML, like Gecko) FxiOS/127.0 Mobile/15E148 Safari/605.1.15',
  ipadDesktopMode: 'Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.5 Safari/605.1.15',
  windowsEdge: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/126.0.0.0 Safari/537.36 Edg/126.0.2592.87',
  linuxFirefox: 'Mozilla/5.0 (X11; Linux x86_64; rv:127.0) Gecko/20100101 Firefox/127.0',
};

test('the browser is described by name, platform and a device type', () => {
  for (const [ua, touch, browser, platform, deviceType] of [
    [UA.androidChrome, 5, 'Chrome', 'Android', 'Android phone'],
    [UA.androidTablet, 5, 'Chrome', 'Android', 'Android tablet'],
    [UA.samsung, 5, 'Samsung Internet', 'Android', 'Android phone'],
    [UA.iphoneSafari, 5, 'Safari', 'iOS', 'iPhone'],
    [UA.iphoneChrome, 5, 'Chrome', 'iOS', 'iPhone'],
    [UA.iphoneFirefox, 5, 'Firefox', 'iOS', 'iPhone'],
    [UA.ipadDesktopMode, 5, 'Safari', 'iPadOS', 'iPad'],
    [UA.ipadDesktopMode, 0, 'Safari', 'macOS', 'Mac'],
    [UA.windowsEdge, 0, 'Edge', 'Windows', 'Windows computer'],
    [UA.linuxFirefox, 0, 'Firefox', 'Linux', 'Linux computer'],
    ['', 0, 'Web Browser', 'Unknown', 'Web Browser'],
  ]) {
    const d = describeBrowser(ua, touch);
    assert.deepEqual([d.browser, d.platform, d.deviceType], [browser, platform, deviceType], ua);
  }
});

test('deviceInfo survives the desktop decoding the query and then the value once more', () => {
  for (const name of ['Chrome', '100% Chrome', 'a+b & c=d', '50%25 off', '手机 📱', '%E4%B8%AD', 'x?y#z']) {
    const info = { ...buildDeviceInfo('web_0123', describeBrowser(UA.androidChrome)), name };
    const url = socketUrl({ protocol: 'http:', host: '192.168.1.20:5151' }, info);
    assert.match(url, /^ws:\/\/192\.168\.1\.20:5151\/ws\?deviceInfo=/);
    const raw = url.split('deviceInfo=')[1];
    // Nothing a URL parser could take as a separator or a space.
    assert.match(raw, /^[A-Za-z0-9%._~!*'()-]+$/);
    const once = new URL(url.replace(/^ws/, 'http')).searchParams.get('deviceInfo');
    assert.deepEqual(JSON.parse(decodeURIComponent(once)), info);
  }
});

test('a page served over https opens a secure socket', () => {
  assert.match(socketUrl({ protocol: 'https:', host: 'h:1' }, { id: 'web_1' }), /^wss:\/\/h:1\//);
  assert.equal(encodeDeviceInfo({ a: '%' }), encodeURIComponent(encodeURIComponent('{"a":"%"}')));
});
