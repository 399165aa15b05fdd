// The page: wires the connection, the conversation and the uploads to the DOM.
import { ready, loadIdentity } from './js/crypto.js';
import { Connection } from './js/connection.js';
import { describeBrowser, buildDeviceInfo, socketUrl } from './js/device-info.js';
import { pickLanguage, translator } from './js/i18n.js';
import { normalizeCode, isCompleteCode } from './js/code-input.js';
import { Upload } from './js/upload.js';
import { DEFAULT_CHUNK_SIZE } from './js/chunks.js';
import { downloadHref, receivedReport } from './js/downloads.js';
import { ChatView } from './js/chat-view.js';
import { History } from './js/history.js';

const $ = (id) => document.getElementById(id);

function safeStorage() {
  try {
    const k = 'tessaly.probe';
    localStorage.setItem(k, '1');
    localStorage.removeItem(k);
    return localStorage;
  } catch {
    const m = new Map();
    return { getItem: (k) => m.get(k) ?? null, setItem: (k, v) => m.set(k, String(v)), removeItem: (k) => m.delete(k) };
  }
}

const storage = safeStorage();
const lang = pickLanguage(navigator.languages?.length ? navigator.languages : [navigator.language]);
const t = translator(lang);
document.documentElement.lang = lang === 'zh' ? 'zh-CN' : 'en';
for (const e of document.querySelectorAll('[data-t]')) e.textContent = t(e.dataset.t);
for (const e of document.querySelectorAll('[data-t-title]')) e.title = e.ariaLabel = t(e.dataset.tTitle);
for (const e of document.querySelectorAll('[data-t-placeholder]')) e.placeholder = t(e.dataset.tPlaceholder);
$('connecting-text').textContent = t('connecting');

await ready;
const identity = loadIdentity(storage);
const info = buildDeviceInfo(identity.deviceId, describeBrowser(navigator.userAgent, navigator.maxTouchPoints));
const conn = new Connection({
  url: socketUrl(location, info), identity, deviceInfo: info,
  log: (...args) => console.debug('[tessaly]', ...args),
});

const history = new History(storage);
const view = new ChatView({
  list: $('messages'), scroller: $('chat'), empty: $('empty'), t, lang,
  actions: { cancel: (item) => item.upload?.cancel(), retry: retryUpload, downloaded: reportDownloaded },
});
for (const item of history.items) view.show(item);

let everReady = false;
let retryAt = 0;
let closedReason = null;
let codePending = false;
let background = null;

// ---- screens

function render() {
  const s = conn.state;
  const chatShown = everReady;
  $('closed').hidden = s !== 'closed';
  $('pair').hidden = s !== 'pairing';
  $('connecting').hidden = chatShown || !['idle', 'connecting', 'securing', 'offline'].includes(s);
  $('connecting-retry').hidden = s !== 'offline';
  $('banner').hidden = !chatShown || !['connecting', 'securing', 'offline'].includes(s);
  $('status').classList.toggle('online', s === 'ready');
  $('status-text').textContent = s === 'ready' ? t('online') : t('reconnecting');
  if (s === 'closed') {
    $('closed-text').textContent = closedReason ? t(`reason_${closedReason}`) : t('closedTitle');
  }
  renderCountdown();
}

function renderCountdown() {
  const s = conn.state;
  const seconds = Math.max(0, Math.ceil((retryAt - Date.now()) / 1000));
  const text = s === 'offline' ? t('offline', { seconds }) : t('reconnecting');
  $('banner-text').textContent = text;
  $('banner-action').textContent = t('retryNow');
  $('banner-action').hidden = s !== 'offline';
  if (!everReady) $('connecting-text').textContent = s === 'offline' ? text : t(s === 'securing' ? 'securing' : 'connecting');
}
setInterval(() => conn.state === 'offline' && renderCountdown(), 1000);

$('banner-action').onclick = () => conn.nudge();
$('connecting-retry').onclick = () => conn.nudge();
$('closed-action').onclick = () => {
  closedReason = null;
  conn.connect();
};
window.addEventListener('online', () => conn.nudge());
window.addEventListener('pagehide', () => history.flush());
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible') conn.nudge();
  else history.flush();
});

// ---- pairing

const codeInput = $('code');
function setCodeError(text) {
  $('code-error').textContent = text;
}
codeInput.addEventListener('input', () => {
  const code = normalizeCode(codeInput.value);
  if (codeInput.value !== code) codeInput.value = code;
  $('code-submit').disabled = !isCompleteCode(code) || codePending;
  if (isCompleteCode(code) && !codePending) submitCode();
});
$('pair-form').addEventListener('submit', (e) => {
  e.preventDefault();
  submitCode();
});

function submitCode() {
  const code = normalizeCode(codeInput.value);
  if (!isCompleteCode(code) || codePending) return;
  if (conn.submitCode(code)) {
    codePending = true;
    $('code-submit').disabled = true;
    $('code-submit').textContent = t('pairChecking');
  }
}

function codeAnswered(result) {
  window.tessaly.codeAnswers += 1;
  codePending = false;
  $('code-submit').textContent = t('pairSubmit');
  if (result.ok) {
    setCodeError('');
    return;
  }
  codeInput.value = '';
  $('code-submit').disabled = true;
  if (result.key === 'codeMismatch') {
    setCodeError(result.attemptsLeft === 1 ? t('codeMismatchLast') : t('codeMismatch', { left: result.attemptsLeft }));
  } else {
    setCodeError(result.key ? t(result.key) : result.message);
  }
  codeInput.focus();
  // The desktop forgot this request: a new connection gets a new one (and its code).
  if (result.renew) conn.renew();
}

// ---- conversation

let seq = 0;
function newMessageId() {
  seq += 1;
  return `${identity.deviceId.slice(4, 12)}-${Date.now()}-${seq}`;
}

function addItem(item) {
  if (history.has(item.id)) return;
  history.add(item);
  view.show(item);
}

function notice(text) {
  addItem({ kind: 'notice', id: `n${Date.now()}-${++seq}`, text, at: Date.now() });
}

const textBox = $('text');
function autoGrow() {
  textBox.style.height = 'auto';
  textBox.style.height = `${Math.min(textBox.scrollHeight, 140)}px`;
  $('send').disabled = textBox.value.trim() === '';
}
textBox.addEventListener('input', autoGrow);
textBox.addEventListener('keydown', (e) => {
  const coarse = matchMedia('(pointer: coarse)').matches;
  if (e.key === 'Enter' && !e.shiftKey && !e.isComposing && !coarse) {
    e.preventDefault();
    sendText();
  }
});
$('composer').addEventListener('submit', (e) => {
  e.preventDefault();
  sendText();
  textBox.focus();
});

function sendText() {
  const content = textBox.value;
  if (content.trim() === '') return;
  const id = newMessageId();
  const { senderId, receiverId } = conn.ids();
  conn.sendSealed({ type: 'text', id, senderId, receiverId, content, timestamp: conn.isoNow() });
  addItem({ kind: 'text', id, mine: true, content, at: Date.now() });
  textBox.value = '';
  autoGrow();
}

// Unread messages show in the tab's title while the page is hidden.
let unread = 0;
function markUnread() {
  if (document.visibilityState !== 'hidden') return;
  unread += 1;
  document.title = `(${unread}) Tessaly`;
}
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && unread) {
    unread = 0;
    document.title = 'Tessaly';
  }
});

function received(msg) {
  switch (msg.type) {
    case 'text':
      if (typeof msg.content === 'string') {
        addItem({ kind: 'text', id: `d-${msg.id}`, mine: false, content: msg.content, at: Date.now() });
        markUnread();
      }
      break;
    case 'web_file_send':
      addItem({ kind: 'offer', id: `f-${msg.transferId}`, mine: false, offer: msg, href: downloadHref(msg), downloaded: false, at: Date.now() });
      markUnread();
      break;
    default:
      for (const item of uploads) if (item.upload.handle(msg)) break;
  }
}

function reportDownloaded(item) {
  if (item.downloaded) return;
  item.downloaded = true;
  // The browser downloads the link itself; we can only tell that it started.
  conn.sendSealed(receivedReport(item.offer, conn.ids(), conn.isoNow()));
  history.save();
  setTimeout(() => view.show(item), 0);
}

// ---- uploads

const uploads = [];
// For the end-to-end tests and for curious people with a console.
window.tessaly = { conn, identity, uploads, pairings: 0, codeAnswers: 0 };
let windowSize = 3;
let ackTimeoutMs = 30000;
const drawQueue = new Set();
function redraw(item) {
  if (!drawQueue.size) requestAnimationFrame(() => {
    for (const i of drawQueue) view.show(i);
    drawQueue.clear();
  });
  drawQueue.add(item);
}

function makeUpload(file, item) {
  return new Upload(file, conn, {
    chunkSize: Number(storage.getItem('tessaly.chunkSize')) || DEFAULT_CHUNK_SIZE,
    windowSize, ackTimeoutMs,
    onChunkSize: (n) => storage.setItem('tessaly.chunkSize', String(n)),
    onChange: (u) => {
      item.state = u.state;
      item.error = u.error;
      redraw(item);
      if (u.finished) {
        history.save();
        startNext();
      }
    },
  });
}

function enqueue(files) {
  for (const file of files) {
    const item = { kind: 'upload', id: `u-${Date.now()}-${++seq}`, mine: true, name: file.name, size: file.size, state: 'queued', at: Date.now() };
    item.upload = makeUpload(file, item);
    uploads.push(item);
    addItem(item);
  }
  startNext();
}

// One file at a time: the whole window serves it.
function startNext() {
  if (uploads.some((i) => !i.upload.finished && i.upload.state !== 'queued')) return;
  uploads.find((i) => i.upload.state === 'queued')?.upload.start();
}

function retryUpload(item) {
  item.upload = makeUpload(item.upload.file, item);
  item.state = 'queued';
  view.show(item);
  startNext();
}

setInterval(() => {
  for (const item of uploads) if (!item.upload.finished) item.upload.tick();
}, 1000);

$('attach').onclick = () => $('files').click();
$('files').addEventListener('change', (e) => {
  enqueue([...e.target.files]);
  e.target.value = '';
});
textBox.addEventListener('paste', (e) => {
  const files = [...(e.clipboardData?.files ?? [])];
  if (files.length) {
    e.preventDefault();
    enqueue(files);
  }
});
let dragDepth = 0;
const hasFiles = (e) => [...(e.dataTransfer?.types ?? [])].includes('Files');
document.addEventListener('dragenter', (e) => {
  if (!hasFiles(e) || !everReady) return;
  dragDepth += 1;
  $('drop').hidden = false;
});
document.addEventListener('dragleave', () => {
  dragDepth = Math.max(0, dragDepth - 1);
  if (!dragDepth) $('drop').hidden = true;
});
document.addEventListener('dragover', (e) => hasFiles(e) && e.preventDefault());
document.addEventListener('drop', (e) => {
  if (!hasFiles(e)) return;
  e.preventDefault();
  dragDepth = 0;
  $('drop').hidden = true;
  if (everReady) enqueue([...e.dataTransfer.files]);
});

// ---- connection events

let wasReady = false;
conn.on('state', (state) => {
  if (state === 'ready') {
    for (const item of uploads) item.upload.connectionReady();
  } else if (wasReady) {
    for (const item of uploads) item.upload.connectionLost();
  }
  wasReady = state === 'ready';
  render();
});
conn.on('pairing', () => {
  window.tessaly.pairings += 1;
  codePending = false;
  $('code-submit').textContent = t('pairSubmit');
  $('code-submit').disabled = !isCompleteCode(codeInput.value);
  render();
  codeInput.focus();
});
conn.on('code', codeAnswered);
conn.on('ready', (desktop) => {
  everReady = true;
  setCodeError('');
  codeInput.value = '';
  if (desktop.name) $('peer-name').textContent = desktop.name;
  render();
});
conn.on('closed', ({ auto, delay, reason }) => {
  retryAt = auto ? Date.now() + delay : 0;
  closedReason = reason;
  render();
});
conn.on('desktop', (desktop) => {
  if (desktop.name) $('peer-name').textContent = desktop.name;
});
conn.on('message', received);
conn.on('background', (status) => {
  if (Number.isInteger(status.maxConcurrentChunks) && status.maxConcurrentChunks > 0) windowSize = status.maxConcurrentChunks;
  if (Number.isInteger(status.transferTimeout) && status.transferTimeout > 0) ackTimeoutMs = status.transferTimeout;
  for (const item of uploads) {
    if (item.upload.window) {
      item.upload.window.windowSize = windowSize;
      item.upload.window.ackTimeoutMs = ackTimeoutMs;
    }
  }
  if (background !== null && background !== status.isBackground) {
    notice(t(status.isBackground ? 'background' : 'foreground'));
  } else if (background === null && status.isBackground) {
    notice(t('background'));
  }
  background = status.isBackground;
});
conn.on('notice', (key) => notice(t(key)));

render();
conn.connect();
