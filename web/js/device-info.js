// How this browser describes itself to the desktop: in the WebSocket URL and in "device_info".

const BROWSERS = [
  ['Edge', /Edg(?:e|A|iOS)?\/([\d.]+)/],
  ['Opera', /OPR\/([\d.]+)/],
  ['Samsung Internet', /SamsungBrowser\/([\d.]+)/],
  ['Firefox', /(?:Firefox|FxiOS)\/([\d.]+)/],
  ['Chrome', /(?:CriOS|Chrome)\/([\d.]+)/],
  ['Safari', /Version\/([\d.]+).*Safari\//],
];

// Reads browser, platform and a device type from a user agent text. `touchPoints` tells an
// iPad that presents itself as a Mac apart from a real Mac.
export function describeBrowser(userAgent = '', touchPoints = 0) {
  let browser = 'Web Browser';
  let version = '';
  for (const [name, re] of BROWSERS) {
    const m = userAgent.match(re);
    if (m) {
      browser = name;
      version = m[1].split('.')[0];
      break;
    }
  }
  let platform = 'Unknown';
  let deviceType = 'Web Browser';
  if (/iPhone|iPod/.test(userAgent)) {
    platform = 'iOS';
    deviceType = 'iPhone';
  } else if (/iPad/.test(userAgent) || (/Macintosh/.test(userAgent) && touchPoints > 1)) {
    platform = 'iPadOS';
    deviceType = 'iPad';
  } else if (/Android/.test(userAgent)) {
    platform = 'Android';
    deviceType = /Mobile/.test(userAgent) ? 'Android phone' : 'Android tablet';
  } else if (/Windows/.test(userAgent)) {
    platform = 'Windows';
    deviceType = 'Windows computer';
  } else if (/Macintosh|Mac OS X/.test(userAgent)) {
    platform = 'macOS';
    deviceType = 'Mac';
  } else if (/CrOS/.test(userAgent)) {
    platform = 'ChromeOS';
    deviceType = 'ChromeOS laptop';
  } else if (/Linux/.test(userAgent)) {
    platform = 'Linux';
    deviceType = 'Linux computer';
  }
  return { browser, version, platform, deviceType };
}

export function buildDeviceInfo(deviceId, description) {
  return {
    id: deviceId,
    name: description.browser,
    platform: description.platform,
    deviceType: description.deviceType,
    isWebDevice: true,
  };
}

// The desktop decodes the query once as any URL and then percent-decodes the value once
// more before reading the JSON, so the JSON is encoded twice: a "%" in a name survives.
export function encodeDeviceInfo(info) {
  return encodeURIComponent(encodeURIComponent(JSON.stringify(info)));
}

// WebSocket address on the page's own host and port.
export function socketUrl(location, info) {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  return `${scheme}//${location.host}/ws?deviceInfo=${encodeDeviceInfo(info)}`;
}
