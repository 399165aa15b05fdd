import { test } from 'node:test';
import assert from 'node:assert/strict';
import { catalogues, pickLanguage, translator, formatBytes, formatDuration } from '../../web/js/i18n.js';
import { downloadHref, receivedReport } from '../../web/js/downloads.js';
import { History } from '../../web/js/history.js';
import { DISCONNECT_REASONS } from '../../web/js/reconnect.js';
import { MemoryStorage } from './fake-desktop.js';

test('both languages have every text, with the same placeholders', () => {
  const placeholders = (s) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join();
  assert.deepEqual(Object.keys(catalogues.zh).sort(), Object.keys(catalogues.en).sort());
  for (const [key, en] of Object.entries(catalogues.en)) {
    assert.equal(placeholders(catalogues.zh[key]), placeholders(en), key);
  }
  for (const reason of DISCONNECT_REASONS) assert.ok(catalogues.en[`reason_${reason}`], reason);
});

test('Chinese for any Chinese preference, English otherwise', () => {
  for (const [langs, expected] of [
    [['zh-CN'], 'zh'], [['zh-TW', 'en'], 'zh'], [['en-GB', 'zh-CN'], 'en'], [['de-DE', 'zh'], 'zh'], [['fr'], 'en'], [[], 'en'],
  ]) assert.equal(pickLanguage(langs), expected, langs.join());
  const t = translator('zh');
  assert.equal(t('codeMismatch', { left: 2 }), '配对码不正确，还可以尝试 2 次。');
  assert.equal(translator('en')('nope'), 'nope');
  assert.equal(formatBytes(1536), '1.5 KB');
  assert.equal(formatBytes(20 * 1048576), '20.0 MB');
  assert.equal(formatDuration(125, 'zh'), '2 分 5 秒');
});

test('a download link keeps an awkward file name in one path segment', () => {
  const offer = {
    type: 'web_file_send', transferId: '0123456789abcdef0123456789abcdef', receiverId: 'web_ab',
    downloadToken: '6f1c2a34-5b6d-4e7f-8a9b-0c1d2e3f4a5b', url: '/files/web_ab/0123456789abcdef0123456789abcdef/x?token=6f1c',
  };
  for (const fileName of ['report.pdf', 'a b.txt', '100% #1?.txt', '图片 ☀.jpg', 'a/b.txt']) {
    const href = downloadHref({ ...offer, fileName });
    const url = new URL(href, 'http://127.0.0.1');
    const segments = url.pathname.split('/');
    assert.equal(segments.length, 5, href);
    assert.equal(decodeURIComponent(segments[4]), fileName);
    assert.equal(url.searchParams.get('token'), offer.downloadToken);
  }
  assert.equal(downloadHref({ url: '/files/x/y/z?token=t', fileName: 'z' }), '/files/x/y/z?token=t');
  assert.deepEqual(receivedReport({ ...offer, fileName: 'a.txt' }, { senderId: 'web_ab', receiverId: 'server_1' }, 'T'),
    { type: 'web_file_received', transferId: offer.transferId, fileName: 'a.txt', senderId: 'web_ab', receiverId: 'server_1', timestamp: 'T' });
});

test('the kept conversation comes back with dead links and cut-off uploads marked', async () => {
  const storage = new MemoryStorage();
  const h = new History(storage);
  h.add({ kind: 'text', id: 't1', content: 'hi' });
  h.add({ kind: 'offer', id: 'o1', offer: { fileName: 'a' } });
  h.add({ kind: 'upload', id: 'u1', state: 'sending', upload: { huge: 'object' } });
  h.add({ kind: 'upload', id: 'u2', state: 'done' });
  await new Promise((r) => setTimeout(r, 350));
  const back = new History(storage);
  assert.deepEqual(back.items.map((i) => [i.id, i.expired ?? i.state ?? null]),
    [['t1', null], ['o1', true], ['u1', 'cancelled'], ['u2', 'done']]);
  assert.equal(back.items[2].upload, undefined, 'live objects are not stored');
  assert.ok(back.has('t1'));
  storage.setItem('tessaly.history', '{broken');
  assert.deepEqual(new History(storage).items, []);
});
