// Sending one file to the desktop: "file_info", then "encrypted_file_chunk" messages with
// a window of unconfirmed chunks, re-sent when refused or late, until "transfer_confirmed".
// The file is read slice by slice, so its size does not matter to memory.
import { adler32Hex } from './adler32.js';
import { ChunkWindow, RateMeter, chunkAt, chunkCount, DEFAULT_CHUNK_SIZE } from './chunks.js';
import { newTransferId } from './crypto.js';

export const ANNOUNCE_TIMEOUT_MS = 30000;
const MAX_RESTARTS = 3;
// The desktop's answer when it no longer holds the transfer (it timed out or restarted).
const TRANSFER_GONE = '找不到传输任务';

let localIds = 0;

export class Upload {
  constructor(file, link, {
    chunkSize = DEFAULT_CHUNK_SIZE, windowSize = 3, ackTimeoutMs = 30000,
    now = () => Date.now(), onChange = () => {}, onChunkSize = () => {},
  } = {}) {
    this.id = `up${++localIds}`;
    this.file = file;
    this.link = link;
    this.chunkSize = chunkSize;
    this.windowSize = windowSize;
    this.ackTimeoutMs = ackTimeoutMs;
    this._now = now;
    this._onChange = onChange;
    this._onChunkSize = onChunkSize;
    // queued → announcing → sending → confirming → done; waiting/paused while offline;
    // failed or cancelled at any point.
    this.state = 'queued';
    this.error = null;
    this.transferId = null;
    this.bytesConfirmed = 0;
    this.meter = new RateMeter();
    this.restarts = 0;
    this._generation = 0;
    this._pumping = null;
  }

  get finished() { return ['done', 'failed', 'cancelled'].includes(this.state); }
  get progress() { return this.file.size ? this.bytesConfirmed / this.file.size : (this.state === 'done' ? 1 : 0); }
  get speed() { return this.meter.speed; }
  get remaining() { return this.meter.remaining(this.file.size - this.bytesConfirmed); }

  start() {
    if (this.link.ready()) this._announce();
    else this._set('waiting');
  }

  _announce() {
    this._generation += 1;
    this.transferId = newTransferId();
    this.totalChunks = chunkCount(this.file.size, this.chunkSize);
    this.window = new ChunkWindow(this.totalChunks, {
      windowSize: this.windowSize, ackTimeoutMs: this.ackTimeoutMs,
    });
    this.bytesConfirmed = 0;
    this.meter = new RateMeter();
    this.announcedAt = this._now();
    const { senderId, receiverId } = this.link.ids();
    this.link.sendSealed({
      type: 'file_info',
      transferId: this.transferId,
      filename: this.file.name,
      size: this.file.size,
      totalChunks: this.totalChunks,
      chunkSize: this.chunkSize,
      senderId,
      receiverId,
      timestamp: this.link.isoNow(),
    });
    this._set('announcing');
  }

  // Starts over under a new transfer id; the desktop's half-received copy is abandoned.
  _restart(reason) {
    if (this.restarts >= MAX_RESTARTS) return this._fail(reason);
    this.restarts += 1;
    if (this.link.ready()) this._announce();
    else this._set('waiting');
  }

  handle(msg) {
    if (msg.transferId !== this.transferId || this.finished) return false;
    switch (msg.type) {
      case 'file_info_ack': this._onAck(msg); break;
      case 'chunk_received': this._onChunkReceived(msg); break;
      case 'transfer_confirmed':
        if (msg.success === true) {
          this.bytesConfirmed = this.file.size;
          this.filePath = msg.filePath ?? null;
          this._set('done');
        } else {
          this._fail(msg.errorMessage || 'refused');
        }
        break;
      case 'cancel_transfer':
        this._generation += 1;
        this.error = msg.reason === 'timeout' ? 'timeout' : null;
        this._set(msg.reason === 'timeout' ? 'failed' : 'cancelled');
        break;
      default: return false;
    }
    return true;
  }

  _onAck(msg) {
    if (this.state !== 'announcing') return;
    if (msg.accepted === false) return this._fail(msg.errorMessage || 'refused');
    const supported = msg.supportedChunkSize;
    if (Number.isInteger(supported) && supported > 0 && supported !== this.chunkSize) {
      // The desktop places chunks by the size we announced: announce again in its size.
      this._sendCancel();
      this.chunkSize = supported;
      this._onChunkSize(supported);
      return this._restart('chunk size');
    }
    if (this.totalChunks === 0) return this._set('confirming');
    this._set('sending');
    this.pump();
  }

  _onChunkReceived(msg) {
    if (this.state !== 'sending') return;
    const index = msg.chunkIndex;
    if (msg.checksumMatch === true) {
      if (this.window.confirm(index) === 'confirmed') {
        this.bytesConfirmed += chunkAt(index, this.file.size, this.chunkSize).length;
        this.meter.sample(this.bytesConfirmed, this._now());
      }
      if (this.window.done) this._set('confirming');
      else this._changed();
    } else if (msg.errorMessage === TRANSFER_GONE) {
      return this._restart(msg.errorMessage);
    } else if (this.window.reject(index) === 'failed') {
      return this._fail(msg.errorMessage || 'chunk refused');
    }
    this.pump();
  }

  // Called about once a second.
  tick() {
    const now = this._now();
    if (this.state === 'announcing' && now - this.announcedAt >= ANNOUNCE_TIMEOUT_MS) {
      this._fail('no answer');
    } else if (this.state === 'sending') {
      const { late, failed } = this.window.expire(now);
      if (failed) this._fail('no confirmation');
      else if (late.length) this.pump();
    }
  }

  connectionLost() {
    this._generation += 1;
    if (this.state === 'announcing') this._set('waiting');
    else if (this.state === 'sending') {
      this.window.requeueInFlight();
      this._set('paused');
    }
  }

  // Back online: the desktop keeps a transfer for a while, so a paused one simply goes on;
  // if it was dropped in between, its answer "transfer gone" starts the file over.
  connectionReady() {
    if (this.state === 'waiting') this._announce();
    else if (this.state === 'paused') {
      this._set('sending');
      this.pump();
    }
  }

  cancel() {
    if (this.finished) return;
    if (['announcing', 'sending', 'confirming', 'paused'].includes(this.state)) this._sendCancel();
    this._generation += 1;
    this._set('cancelled');
  }

  _sendCancel() {
    if (!this.transferId || !this.link.ready()) return;
    const { senderId, receiverId } = this.link.ids();
    this.link.sendSealed({
      type: 'cancel_transfer', transferId: this.transferId, reason: 'cancelled',
      senderId, receiverId, timestamp: this.link.isoNow(),
    });
  }

  async pump() {
    // One loop per generation: a loop left waiting on a read from before a lost connection
    // or a restart must not keep the new one from starting.
    const generation = this._generation;
    if (this._pumping === generation) return;
    this._pumping = generation;
    try {
      while (this.state === 'sending' && this.link.ready()) {
        const index = this.window.nextToSend();
        if (index === null) break;
        this.window.markSent(index, this._now());
        const chunk = chunkAt(index, this.file.size, this.chunkSize);
        const bytes = new Uint8Array(
          await this.file.slice(chunk.offset, chunk.offset + chunk.length).arrayBuffer());
        if (generation !== this._generation || this.state !== 'sending') break;
        this._sendChunk(chunk, bytes);
      }
    } catch (e) {
      this._fail(`read failed: ${e?.message ?? e}`);
    } finally {
      if (this._pumping === generation) this._pumping = null;
    }
  }

  _sendChunk(chunk, bytes) {
    const { ciphertext, iv } = this.link.box().seal(bytes);
    const { senderId, receiverId } = this.link.ids();
    // Sent as its own message, not inside an envelope: the bytes are sealed already.
    this.link.sendClear({
      type: 'encrypted_file_chunk',
      transferId: this.transferId,
      chunkIndex: chunk.index,
      chunkSize: chunk.length,
      offset: chunk.offset,
      isLast: chunk.isLast,
      checksum: adler32Hex(bytes),
      ciphertext,
      iv,
      senderId,
      receiverId,
      timestamp: this.link.isoNow(),
    });
  }

  _fail(reason) {
    this._generation += 1;
    this.error = reason;
    this._set('failed');
  }

  _set(state) {
    this.state = state;
    this._changed();
  }

  _changed() {
    this._onChange(this);
  }
}
