// The page's texts in English and Simplified Chinese, chosen by the browser's language.

const en = {
  appName: 'Tessaly',
  connecting: 'Connecting to your computer…',
  securing: 'Setting up encryption…',
  pairTitle: 'Enter the pairing code',
  pairHint: 'Type the 6-digit code shown on your computer.',
  pairSubmit: 'Connect',
  pairChecking: 'Checking…',
  codeMismatch: 'That code is not right. {left} attempt(s) left.',
  codeMismatchLast: 'That code is not right. This is your last attempt.',
  codeExpired: 'That code has expired. Enter the new code shown on your computer.',
  codeInvalid: 'The computer no longer waits for this code. Enter the new code shown on your computer.',
  codeError: 'The computer could not check the code. Please try again.',
  codeOk: 'Paired',
  online: 'Connected · end-to-end encrypted',
  offline: 'Connection lost. Reconnecting in {seconds} s…',
  reconnecting: 'Reconnecting…',
  retryNow: 'Retry now',
  reconnect: 'Connect again',
  reason_server_disconnect: 'The computer closed this connection. Either it was disconnected on the computer, or another page or device on the same network address connected and took its place.',
  reason_verification_failed: 'The pairing code was wrong three times, so the computer closed the connection. Connect again to get a new code.',
  reason_verification_rejected: 'Pairing was declined on the computer.',
  reason_verification_timeout: 'The pairing code expired before it was entered. Connect again to get a new code.',
  closedTitle: 'Disconnected',
  encryptionRequired: 'The computer refused a message that was not encrypted. Re-establishing the secure channel…',
  background: 'The computer is running in the background; transfers continue.',
  foreground: 'The computer is back in the foreground.',
  placeholder: 'Message',
  send: 'Send',
  attach: 'Send files',
  dropHere: 'Drop files to send them',
  emptyChat: 'Messages and files you send appear here. Everything is end-to-end encrypted.',
  up_queued: 'Waiting…',
  up_waiting: 'Waiting for connection…',
  up_announcing: 'Starting…',
  up_sending: '{done} of {size} · {speed}/s · {remaining} left',
  up_sendingNoEta: '{done} of {size}',
  up_paused: 'Paused: connection lost',
  up_confirming: 'Saving on the computer…',
  up_done: 'Sent',
  up_failed: 'Failed: {error}',
  up_timeout: 'Failed: the computer stopped waiting',
  up_cancelled: 'Cancelled',
  cancel: 'Cancel',
  retry: 'Retry',
  download: 'Download',
  downloaded: 'Downloaded',
  linkExpired: 'Link expired',
  fromComputer: 'From computer',
  today: 'Today',
};

const zh = {
  appName: 'Tessaly',
  connecting: '正在连接电脑…',
  securing: '正在建立加密连接…',
  pairTitle: '输入配对码',
  pairHint: '请输入电脑上显示的 6 位配对码。',
  pairSubmit: '连接',
  pairChecking: '正在验证…',
  codeMismatch: '配对码不正确，还可以尝试 {left} 次。',
  codeMismatchLast: '配对码不正确，这是最后一次尝试。',
  codeExpired: '配对码已过期，请输入电脑上显示的新配对码。',
  codeInvalid: '电脑已不再等待此配对码，请输入电脑上显示的新配对码。',
  codeError: '电脑无法验证配对码，请重试。',
  codeOk: '已配对',
  online: '已连接 · 端到端加密',
  offline: '连接已断开，{seconds} 秒后重新连接…',
  reconnecting: '正在重新连接…',
  retryNow: '立即重试',
  reconnect: '重新连接',
  reason_server_disconnect: '电脑关闭了此连接：可能是在电脑上断开了连接，或者同一网络地址上的另一个页面或设备连接后取代了它。',
  reason_verification_failed: '配对码连续三次输入错误，电脑已关闭连接。重新连接可获取新的配对码。',
  reason_verification_rejected: '电脑拒绝了配对请求。',
  reason_verification_timeout: '配对码在输入前已过期。重新连接可获取新的配对码。',
  closedTitle: '已断开连接',
  encryptionRequired: '电脑拒绝了一条未加密的消息，正在重新建立安全连接…',
  background: '电脑正在后台运行，传输会继续进行。',
  foreground: '电脑已回到前台。',
  placeholder: '消息',
  send: '发送',
  attach: '发送文件',
  dropHere: '拖放文件即可发送',
  emptyChat: '你发送的消息和文件会显示在这里，全部经过端到端加密。',
  up_queued: '等待中…',
  up_waiting: '等待连接…',
  up_announcing: '正在开始…',
  up_sending: '{done} / {size} · {speed}/秒 · 剩余 {remaining}',
  up_sendingNoEta: '{done} / {size}',
  up_paused: '已暂停：连接断开',
  up_confirming: '正在电脑上保存…',
  up_done: '已发送',
  up_failed: '失败：{error}',
  up_timeout: '失败：电脑已停止等待',
  up_cancelled: '已取消',
  cancel: '取消',
  retry: '重试',
  download: '下载',
  downloaded: '已下载',
  linkExpired: '链接已失效',
  fromComputer: '来自电脑',
  today: '今天',
};

export const catalogues = { en, zh };

// Simplified Chinese for any Chinese preference, English otherwise.
export function pickLanguage(languages = []) {
  for (const lang of languages) {
    const l = String(lang).toLowerCase();
    if (l.startsWith('zh')) return 'zh';
    if (l.startsWith('en')) return 'en';
  }
  return 'en';
}

export function translator(lang) {
  const table = catalogues[lang] ?? en;
  return (key, params = {}) => {
    const text = table[key] ?? en[key] ?? key;
    return text.replace(/\{(\w+)\}/g, (m, name) => (name in params ? String(params[name]) : m));
  };
}

export function formatBytes(n, lang = 'en') {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = n;
  let u = 0;
  while (v >= 1024 && u < units.length - 1) {
    v /= 1024;
    u += 1;
  }
  const digits = u === 0 || v >= 100 ? 0 : 1;
  return `${v.toLocaleString(lang === 'zh' ? 'zh-CN' : 'en', { maximumFractionDigits: digits, minimumFractionDigits: digits })} ${units[u]}`;
}

export function formatDuration(seconds, lang = 'en') {
  const s = Math.max(0, Math.round(seconds));
  const zh = lang === 'zh';
  if (s < 60) return zh ? `${s} 秒` : `${s} s`;
  const m = Math.floor(s / 60);
  if (m < 60) return zh ? `${m} 分 ${s % 60} 秒` : `${m} min ${s % 60} s`;
  const h = Math.floor(m / 60);
  return zh ? `${h} 小时 ${m % 60} 分` : `${h} h ${m % 60} min`;
}
