// Draws the conversation: text bubbles, upload and download cards, notices.
import { formatBytes, formatDuration } from './i18n.js';
import { isImageName } from './downloads.js';

function el(tag, className, text) {
  const e = document.createElement(tag);
  if (className) e.className = className;
  if (text !== undefined) e.textContent = text;
  return e;
}

function icon(name) {
  const img = el('img');
  img.src = `icons/${name}.svg`;
  img.alt = '';
  return img;
}

export class ChatView {
  constructor({ list, scroller, empty, t, lang, actions }) {
    Object.assign(this, { list, scroller, empty, t, lang, actions });
    this._rows = new Map();
  }

  _time(at) {
    return new Date(at).toLocaleTimeString(this.lang === 'zh' ? 'zh-CN' : undefined, { hour: '2-digit', minute: '2-digit' });
  }

  // Adds or redraws an item, keeping the view at the bottom when it was there.
  show(item) {
    const atBottom = this.scroller.scrollHeight - this.scroller.scrollTop - this.scroller.clientHeight < 80;
    let row = this._rows.get(item.id);
    const fresh = !row;
    if (fresh) {
      row = el('li', 'row');
      this._rows.set(item.id, row);
      this.list.append(row);
    }
    this._draw(row, item, fresh);
    this.empty.hidden = this._rows.size > 0;
    if (fresh ? atBottom || item.mine : atBottom) this.scroller.scrollTop = this.scroller.scrollHeight;
  }

  _draw(row, item, fresh) {
    if (item.kind === 'notice') {
      row.className = 'row notice';
      row.replaceChildren(el('span', 'notice-text', item.text));
      return;
    }
    row.className = `row ${item.mine ? 'mine' : 'theirs'}`;
    if (item.kind === 'text') {
      if (!fresh) return;
      const bubble = el('div', 'bubble', item.content);
      bubble.append(el('span', 'time', this._time(item.at)));
      row.replaceChildren(bubble);
    } else if (item.kind === 'upload') {
      this._drawUpload(row, item);
    } else if (item.kind === 'offer') {
      this._drawOffer(row, item, fresh);
    }
  }

  _fileHead(name, meta, iconName) {
    const head = el('div', 'file-head');
    const box = el('span', 'file-icon');
    box.append(icon(iconName));
    const body = el('div', 'file-body');
    body.append(el('div', 'file-name', name), el('div', 'file-meta', meta));
    head.append(box, body);
    return head;
  }

  _uploadLine(item) {
    const { t, lang } = this;
    const u = item.upload;
    const state = u ? u.state : item.state;
    if (state === 'sending' && u) {
      const done = formatBytes(u.bytesConfirmed, lang);
      const size = formatBytes(u.file.size, lang);
      const remaining = u.remaining;
      if (remaining === null || !u.speed) return t('up_sendingNoEta', { done, size });
      return t('up_sending', { done, size, speed: formatBytes(u.speed, lang), remaining: formatDuration(remaining, lang) });
    }
    if (state === 'failed') {
      const error = u ? u.error : item.error;
      return error === 'timeout' ? t('up_timeout') : t('up_failed', { error: error ?? '' });
    }
    return t(`up_${state}`);
  }

  _drawUpload(row, item) {
    const u = item.upload;
    const state = u ? u.state : item.state;
    let card = row.firstChild;
    if (!card) {
      card = el('div', 'bubble file');
      card.append(this._fileHead(item.name, '', 'document-outline'));
      const bar = el('div', 'progress');
      bar.append(el('div'));
      card.append(bar, el('div', 'file-actions'), el('span', 'time', this._time(item.at)));
      row.append(card);
    }
    card.classList.toggle('failed', state === 'failed');
    card.querySelector('.file-meta').textContent =
      `${formatBytes(item.size, this.lang)} · ${this._uploadLine(item)}`;
    const progress = u ? u.progress : (state === 'done' ? 1 : 0);
    card.querySelector('.progress').hidden = ['done', 'cancelled', 'failed'].includes(state);
    card.querySelector('.progress > div').style.width = `${Math.round(progress * 1000) / 10}%`;
    const actions = card.querySelector('.file-actions');
    const wanted = u && !u.finished ? 'cancel' : (u && state === 'failed' ? 'retry' : '');
    if (actions.dataset.kind !== wanted) {
      actions.dataset.kind = wanted;
      actions.replaceChildren();
      if (wanted) {
        const b = el('button', 'chip');
        b.type = 'button';
        b.append(icon(wanted === 'cancel' ? 'close' : 'refresh'), this.t(wanted));
        b.onclick = () => (wanted === 'cancel' ? this.actions.cancel(item) : this.actions.retry(item));
        actions.append(b);
      }
    }
  }

  _drawOffer(row, item, fresh) {
    const { t } = this;
    if (fresh) {
      const card = el('div', 'bubble file');
      if (isImageName(item.offer.fileName) && !item.expired) {
        const img = el('img', 'thumb');
        img.loading = 'lazy';
        img.alt = item.offer.fileName;
        img.src = item.href;
        img.onerror = () => img.remove();
        card.append(img);
      }
      card.append(this._fileHead(item.offer.fileName, formatBytes(item.offer.fileSize ?? 0, this.lang), 'document-outline'));
      card.append(el('div', 'file-actions'), el('span', 'time', this._time(item.at)));
      row.replaceChildren(card);
    }
    const actions = row.querySelector('.file-actions');
    actions.replaceChildren();
    if (item.expired) {
      actions.append(el('span', 'file-meta', t('linkExpired')));
      return;
    }
    const a = el('a', 'chip');
    a.href = item.href;
    a.download = item.offer.fileName;
    a.append(icon(item.downloaded ? 'checkmark-circle' : 'download-outline'),
      t(item.downloaded ? 'downloaded' : 'download'));
    a.onclick = () => this.actions.downloaded(item);
    actions.append(a);
  }
}
