// The conversation kept across visits (texts, file cards; never file contents).
const KEY = 'tessaly.history';
const LIMIT = 300;

export class History {
  constructor(storage) {
    this.storage = storage;
    this.items = [];
    this._ids = new Set();
    try {
      for (const item of JSON.parse(storage.getItem(KEY)) ?? []) this._restore(item);
    } catch {
      this.items = [];
    }
  }

  // A download link dies with the connection it was issued for; an upload cut off by a
  // closed page cannot go on.
  _restore(item) {
    if (item.kind === 'offer') item.expired = true;
    if (item.kind === 'upload' && !['done', 'failed', 'cancelled'].includes(item.state)) item.state = 'cancelled';
    this.items.push(item);
    this._ids.add(item.id);
  }

  has(id) {
    return this._ids.has(id);
  }

  add(item) {
    this.items.push(item);
    this._ids.add(item.id);
    this.save();
  }

  save() {
    clearTimeout(this._timer);
    this._timer = setTimeout(() => this._write(), 300);
  }

  // Writes now what is waiting (the page is going away).
  flush() {
    if (this._timer === undefined) return;
    clearTimeout(this._timer);
    this._write();
  }

  _write() {
    this._timer = undefined;
    const kept = this.items.slice(-LIMIT).map(({ upload, ...rest }) => rest);
    try {
      this.storage.setItem(KEY, JSON.stringify(kept));
    } catch {
      // Storage full or refused: the conversation stays on the screen only.
    }
  }
}
