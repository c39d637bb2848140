// The page's pure logic under node's own test runner: grouping, paging, search merging, the bounded
// cover pool, library keys and resume places, settings forms and list moves, the router's addresses.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');

const frontend = (name) => require(path.join(__dirname, '..', '..', '..', 'frontend', name));
const catalog = frontend('catalog.js');
const library = frontend('library.js');
const settings = frontend('settings.js');
const {routes} = frontend('app.js');

test('classes: children grouped under their parent, in first-seen order; top classes apart', () => {
  const groups = catalog.groupClasses([
    {type_id: 1, type_name: '电影'},
    {type_id: 6, type_name: '动作片', type_pid: 1},
    {type_id: 20, type_name: '国产剧', type_pid: '2'},
    {type_id: 7, type_name: '喜剧片', type_pid: 1},
    {type_id: 3, type_name: '综艺', type_pid: '0'},
  ]);
  assert.deepEqual(groups.map((g) => [g.id, g.name, g.children.map((c) => c.type_name)]), [
    ['', '', ['综艺']],               // neither a child nor a parent present as a group
    ['1', '电影', ['动作片', '喜剧片']],
    ['2', '', ['国产剧']],            // the parent is not in the list: no name to show
  ]);
});

test('classes: a flat list is one group; an empty answer gives no group', () => {
  const flat = catalog.groupClasses([{type_id: 1, type_name: 'a'}, {type_id: 2, type_name: 'b'}]);
  assert.equal(flat.length, 1);
  assert.deepEqual(flat[0].children.map((c) => c.type_id), [1, 2]);
  assert.deepEqual(catalog.groupClasses([]), []);
});

test('paging: first, last and a window around the page, gaps marked 0, out-of-range clamped', () => {
  const cases = [
    [1, 1, [1]],
    [1, 0, [1]],
    [3, 5, [1, 2, 3, 4, 5]],
    [10, 20, [1, 0, 8, 9, 10, 11, 12, 0, 20]],
    [1, 23, [1, 2, 3, 0, 23]],
    [99, 4, [1, 2, 3, 4]],
  ];
  for (const [page, count, want] of cases) {
    assert.deepEqual(catalog.pageWindow(page, count), want, `page ${page} of ${count}`);
  }
});

test('search: groups follow the source order whatever answered first; empty answers drop out', () => {
  const sources = [{name: 'a', label: '甲'}, {name: 'b', label: ''}, {name: 'c', label: '丙'}];
  const answers = {c: [{id: '3'}], a: [{id: '1'}, {id: '2'}], b: []};
  assert.deepEqual(catalog.searchGroups(sources, answers).map((g) => [g.source, g.label, g.items.length]),
    [['a', '甲', 2], ['c', '丙', 1]]);
  assert.deepEqual(catalog.skippedSources(sources, ['c', 'x', 'b']), ['b', '丙']);
  assert.deepEqual(catalog.skippedSources(sources, []), []);
});

test('cover pool: never more than its limit at once, every job answered in queue order', async () => {
  const pool = catalog.pool(3);
  let running = 0, most = 0;
  const order = [];
  const jobs = Array.from({length: 10}, (_, i) => pool.run(async () => {
    running++;
    most = Math.max(most, running);
    order.push(i);
    await new Promise((r) => setTimeout(r, 5 + (i % 3) * 3));
    running--;
    if (i === 4) throw new Error('bad picture');
    return i;
  }));
  const results = await Promise.allSettled(jobs);
  assert.equal(most, 3);
  assert.deepEqual(order, [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
  assert.equal(results[4].status, 'rejected');
  assert.deepEqual(results.filter((r) => r.status === 'fulfilled').map((r) => r.value), [0, 1, 2, 3, 5, 6, 7, 8, 9]);
  assert.equal(pool.running(), 0);
});

test('library keys: favourite and history keys, the episode read back from a history key', () => {
  assert.equal(library.favoriteKey('src', '42'), 'src|42');
  const key = library.historyKey('src', '42', '第1集|上');
  assert.equal(key, 'src|42|第1集|上');
  assert.equal(library.episodeOf({key, source: 'src', id: '42'}), '第1集|上');
  assert.equal(library.episodeOf({key: 'other|1|x', source: 'src', id: '42'}), '');
  const favorites = [{key: 'src|42'}];
  assert.equal(library.isFavorite(favorites, 'src', '42'), true);
  assert.equal(library.isFavorite(favorites, 'src', '4'), false);
  const r = library.favoriteRecord({source: 's', id: '9', name: '名', pic: 'http://p/1.jpg'}, 1234);
  assert.deepEqual(r, {key: 's|9', source: 's', id: '9', name: '名', pic: 'http://p/1.jpg', remarks: '',
    line: '', progress: 0, ts: 1234});
});

test('resume: the newest record of the title, its line first, the episode found by title', () => {
  const history = [
    {key: 'b|1|第2集', source: 'b', id: '1', line: '线路A', progress: 0.5},
    {key: 's|7|第3集', source: 's', id: '7', line: '线路B', progress: 0.25},
    {key: 's|7|第1集', source: 's', id: '7', line: '线路A', progress: 0.9},
  ];
  const last = library.lastWatched(history, 's', '7');
  assert.equal(last.key, 's|7|第3集');
  assert.equal(library.lastWatched(history, 's', '8'), null);
  const lines = [
    {name: '线路A', episodes: [{title: '第1集'}, {title: '第2集'}, {title: '第3集'}]},
    {name: '线路B', episodes: [{title: '第1集'}, {title: '第3集'}]},
  ];
  assert.deepEqual(library.resumeTarget(last, lines), {line: 1, episode: 1, title: '第3集'});
  // Line gone: the same episode on another line.
  assert.deepEqual(library.resumeTarget({...last, line: '旧线路'}, lines), {line: 0, episode: 2, title: '第3集'});
  assert.equal(library.resumeTarget({...last, key: 's|7|番外'}, lines), null);
});

test('progress and dates as shown in the history list', () => {
  assert.equal(library.progressText(0), '未开始');
  assert.equal(library.progressText(0.456), '看到 46%');
  assert.equal(library.progressText(0.99), '已看完');
  assert.match(library.dateText(Date.UTC(2026, 0, 2, 3, 4)), /^2026-01-0[12] \d\d:04$/);
});

test('settings form: one field changed, the others kept; types checked, ranges left to the backend', () => {
  const current = {speed: 1, danmu: true, ad_filter: true, history: true, auto_next: true, auto_next_delay: 5,
    tv_mode: false, font_scale: 1, block_classes: ['广告'], volume: 1, update_auto: true};
  const cases = [
    ['font_scale', '3', {font_scale: 3}],               // out of range: still sent, the backend refuses
    ['font_scale', ' 1.25 ', {font_scale: 1.25}],
    ['tv_mode', true, {tv_mode: true}],
    ['history', false, {history: false}],
    ['auto_next_delay', '700', {auto_next_delay: 700}],
    ['block_classes', '广告, 预告片，福利、 伦理', {block_classes: ['广告', '预告片', '福利', '伦理']}],
    ['block_classes', '  ', {block_classes: []}],
  ];
  for (const [key, raw, change] of cases) {
    const out = settings.settingsWith(current, key, raw);
    assert.deepEqual(out, {settings: {...current, ...change}}, `${key}=${raw}`);
  }
  assert.deepEqual(settings.settingsWith(current, 'speed', ''), {error: '请输入数字'});
  assert.deepEqual(settings.settingsWith(current, 'volume', 'abc'), {error: '请输入数字'});
  assert.deepEqual(settings.settingsWith(current, 'auto_next_delay', '2.5'), {error: '请输入整数'});
  assert.ok(settings.settingsWith(current, 'nope', 1).error);
  assert.equal(current.font_scale, 1, 'the state read stays untouched');
  assert.equal(settings.FIELDS.length, 11);
  assert.deepEqual(new Set(settings.FIELDS.map((f) => f.key)), new Set(Object.keys(current)));
});

test('list moves: element moved, weights renumbered, the input untouched; bad indexes move nothing', () => {
  const list = [{name: 'a', weight: 7}, {name: 'b', weight: 3}, {name: 'c', weight: 1}];
  const moved = settings.moveItem(list, 2, 0);
  assert.deepEqual(moved.map((s) => [s.name, s.weight]), [['c', 0], ['a', 1], ['b', 2]]);
  assert.deepEqual(settings.moveItem(list, 0, 1).map((s) => s.name), ['b', 'a', 'c']);
  assert.deepEqual(settings.moveItem(list, 0, 5).map((s) => [s.name, s.weight]), [['a', 0], ['b', 1], ['c', 2]]);
  assert.equal(list[0].weight, 7);
});

test('sizes, download fraction and health lines', () => {
  assert.equal(settings.sizeText(512), '512 B');
  assert.equal(settings.sizeText(1536), '1.5 KB');
  assert.equal(settings.sizeText(5 * 1024 * 1024), '5.0 MB');
  assert.equal(settings.downloadFraction({downloaded: 5, total: 0}), null);
  assert.equal(settings.downloadFraction({downloaded: 25, total: 100}), 0.25);
  assert.equal(settings.downloadFraction({downloaded: 200, total: 100}), 1);
  assert.equal(settings.healthText({ok: 3, fail: 1, last_ms: 42, tripped: false}), '成功 3 · 失败 1 · 42 ms');
  assert.equal(settings.healthText({ok: 0, fail: 3, last_ms: -1, tripped: true}), '成功 0 · 失败 3 · 已暂停（连续失败）');
});

test('router: addresses round-trip with Chinese, "&", "#" and "|" in values; empty values left out', () => {
  const params = {source: 'a|b', id: '1&2#3', wd: '你好 世界'};
  const hash = routes.build('detail', params);
  assert.equal(hash.indexOf('#', 1), -1);
  assert.deepEqual(routes.parse(hash), {view: 'detail', params});
  assert.equal(routes.build('category', {source: 's', type: '', page: undefined}), '#/category?source=s');
  assert.deepEqual(routes.parse(''), {view: 'home', params: {}});
  assert.deepEqual(routes.parse('#/history'), {view: 'history', params: {}});
});

test('descriptions: tags dropped, breaks kept, entities decoded; what looks like markup never survives as tags', () => {
  const fixture = require('node:fs').readFileSync(path.join(__dirname, '..', '..', '..', '..', 'shared', 'fixtures',
    'maccms', 'm10_doc_detail.json'), 'utf8');
  const content = JSON.parse(fixture).list[0].vod_content;
  const text = catalog.plainText(content);
  assert.ok(!/[<>]/.test(text), text);
  assert.ok(!text.includes('&nbsp;'));
  assert.ok(text.length > 20);
  const cases = [
    ['<p>第一段。</p><p>第二段&nbsp;&amp;&lt;b&gt;</p>', '第一段。\n第二段 &<b>'],
    ['甲<br/>乙<BR>丙', '甲\n乙\n丙'],
    ['<img src=x onerror=alert(1)>剧情<script>x()</script>', '剧情x()'],
    ['&#20320;&#x597D; &unknown; &#0;', '你好 &unknown; &#0;'],
    ['', ''],
    [null, ''],
  ];
  for (const [input, want] of cases) assert.equal(catalog.plainText(input), want, String(input));
});
