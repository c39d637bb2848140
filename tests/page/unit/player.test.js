// The player's pure logic: session plans from playlists parsed by hls.js itself (keys, byte ranges,
// maps, discontinuities), which fragments a session serves, the play route, the history throttle,
// the auto-next countdown and the stall watchdog.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');

const root = path.join(__dirname, '..', '..', '..');
const seg = require(path.join(root, 'frontend', 'segfast.js'));
const player = require(path.join(root, 'frontend', 'episodes.js'));
const fixtures = path.join(root, '..', 'shared', 'fixtures', 'hls');

// hls.js parses the playlist exactly as it will in the page: its own playlist loader is replaced by
// one that answers the fixture's text.
globalThis.self = globalThis;
globalThis.location = {href: 'app://localhost/index.html'};
const Hls = require(path.join(root, 'frontend', 'node_modules', 'hls.js', 'dist', 'hls.js'));

function parse(name, base) {
  const text = fs.readFileSync(path.join(fixtures, name), 'utf8');
  class TextLoader {
    constructor() {
      this.stats = {aborted: false, loaded: 0, total: 0, retry: 0, chunkCount: 0, bwEstimate: 0,
        loading: {start: 0, first: 0, end: 0}, parsing: {start: 0, end: 0}, buffering: {start: 0, first: 0, end: 0}};
    }
    load(context, config, callbacks) {
      setTimeout(() => callbacks.onSuccess({url: context.url, data: text}, this.stats, context, null), 0);
    }
    abort() {}
    destroy() {}
  }
  return new Promise((resolve, reject) => {
    const hls = new Hls({pLoader: TextLoader, autoStartLoad: false});
    hls.on(Hls.Events.LEVEL_LOADED, (event, data) => { resolve(data.details); hls.destroy(); });
    hls.on(Hls.Events.ERROR, (event, data) => { reject(new Error(data.details)); hls.destroy(); });
    hls.loadSource(base || 'https://cdn.example/show/ep1/index.m3u8');
  });
}

test('session plan: relative fragments become absolute, in playlist order, with the first sn', async () => {
  const plan = seg.sessionPlan(await parse('hlsjs_discontinuity_cc.m3u8'));
  assert.equal(plan.ok, true);
  assert.equal(plan.firstSn, 0);
  assert.deepEqual(plan.urls, ['0001', '0002', '0003', '0005', '0006'].map(
    (n) => 'https://cdn.example/show/ep1/' + n + '.ts'));
  assert.deepEqual(plan.support, {keys: [], inits: []});
});

test('session plan: keys and init segments once each, in first-use order; sn starts at the media sequence', async () => {
  const cases = [
    ['rfc8216_8.4_encrypted.m3u8', 7794, 4,
      ['https://priv.example.com/key.php?r=52', 'https://priv.example.com/key.php?r=53'], []],
    ['hlsjs_key_after_extinf.m3u8', 0, 8, ['https://dummy.com/crypt-0.key'], []],
    ['grafov_media-playlist-with-key.m3u8', 1, 3,
      ['http://192.168.99.153:12345/verimatrix-key/key?r=Edgeware_vod2cbm/esf/bbb&t=VOD&p=0'], []],
    ['grafov_media-playlist-with-discontinuity-and-maps.m3u8', 0, 5, [],
      ['https://example.com/content-init.mp4', 'https://segmentencoded.com/ad-init.mp4']],
    ['hlsjs_multiple_map_discontinuity.m3u8', 1, 2, [],
      ['https://cdn.example/show/ep1/main.mp4', 'https://cdn.example/show/ep1/alt.mp4']],
    ['hlsjs_aes_implicit_iv.m3u8', 1, 3, ['https://cdn.example/show/ep1/oceans.key'], []],
  ];
  for (const [name, firstSn, count, keys, inits] of cases) {
    const plan = seg.sessionPlan(await parse(name));
    assert.equal(plan.ok, true, name);
    assert.equal(plan.firstSn, firstSn, name);
    assert.equal(plan.urls.length, count, name);
    assert.deepEqual(plan.support, {keys, inits}, name);
  }
});

test('session plan: byte-range fragments stay with hls.js (the backend fetches whole files)', async () => {
  for (const name of ['grafov_media-playlist-with-byterange.m3u8', 'hlsjs_byterange_before_extinf.m3u8',
    'hlsjs_byterange_without_offset.m3u8', 'hlsjs_byterange_before_map.m3u8']) {
    const plan = seg.sessionPlan(await parse(name));
    assert.deepEqual(plan, {ok: false, why: 'byte ranges'}, name);
  }
});

test('session plan: a fragment that is not a web address, an empty list, or too many fragments', () => {
  const frag = (url, sn) => ({url, sn, byteRange: [], start: sn, duration: 1});
  assert.equal(seg.sessionPlan({fragments: [frag('https://a/1.ts', 0), frag('data:video/mp2t,xx', 1)]}).why,
    'not a web address');
  assert.equal(seg.sessionPlan({fragments: []}).ok, false);
  const many = Array.from({length: 20001}, (_, i) => frag('https://a/' + i + '.ts', i));
  assert.equal(seg.sessionPlan({fragments: many}).why, 'too many fragments');
  assert.equal(seg.sessionPlan({fragments: many.slice(0, 20000)}).ok, true);
});

test('session plan: a data: key and METHOD=NONE are no support addresses', () => {
  const plan = seg.sessionPlan({fragments: [
    {url: 'https://a/1.ts', sn: 0, byteRange: [], decryptdata: {method: 'AES-128', uri: 'data:text/plain;base64,AAAA'}},
    {url: 'https://a/2.ts', sn: 1, byteRange: [], decryptdata: {method: 'NONE', uri: 'https://a/k'}},
  ]});
  assert.deepEqual(plan.support, {keys: [], inits: []});
});

test('fragment index: the session serves its own level, main fragments whose address still matches', async () => {
  const details = await parse('rfc8216_8.4_encrypted.m3u8');
  const plan = seg.sessionPlan(details);
  const session = {level: 0, firstSn: plan.firstSn, urls: plan.urls};
  const frags = details.fragments;
  assert.equal(seg.fragmentIndex(session, frags[0]), 0);
  assert.equal(seg.fragmentIndex(session, frags[3]), 3);
  const cases = [
    [{...frags[1], level: 1}, 'another level'],
    [{...frags[1], type: 'audio'}, 'an audio fragment'],
    [{...frags[1], sn: 'initSegment'}, 'an init segment'],
    [{...frags[1], url: 'https://elsewhere/x.ts'}, 'a moved address after a reload'],
    [{...frags[1], sn: 7793}, 'before the list'],
    [{...frags[1], sn: 7798}, 'past the list'],
    [{...frags[1], byteRange: [0, 100]}, 'a byte range'],
  ];
  for (const [frag, what] of cases) assert.equal(seg.fragmentIndex(session, frag), -1, what);
  assert.equal(seg.fragmentIndex(null, frags[0]), -1);
});

test('index at a moment, and held ranges as seconds', async () => {
  const details = await parse('rfc8216_8.4_encrypted.m3u8');  // 2.833, 15, 13.333, 15
  const cases = [[0, 0], [-3, 0], [2.8, 0], [2.833, 1], [17.9, 2], [31.2, 3], [1e9, 3]];
  for (const [t, index] of cases) assert.equal(seg.indexAt(details, t), index, String(t));
  const times = seg.rangesToTimes([[0, 2], [3, 4], [4, 9]], details);
  assert.equal(times.length, 2);
  assert.deepEqual(times[0].map((x) => +x.toFixed(3)), [0, 17.833]);
  assert.deepEqual(times[1].map((x) => +x.toFixed(3)), [31.166, 46.166]);
});

test('support answers: whole bodies, an init range cut out, nothing for an empty or short body', () => {
  const body = new Uint8Array([0, 1, 2, 3, 4, 5, 6, 7]).buffer;
  assert.equal(seg.supportSlice(body, undefined, undefined), body);
  assert.deepEqual([...new Uint8Array(seg.supportSlice(body, 2, 5))], [2, 3, 4]);
  assert.equal(seg.supportSlice(body, 4, 9), null);
  assert.equal(seg.supportSlice(new ArrayBuffer(0)), null);
  assert.equal(seg.supportSlice(null), null);
});

test('status line from seg_progress', () => {
  assert.equal(seg.progressText([3, 10, 1000, 2, false, 0], 2 * 1048576), '已缓存 3 / 10 · 2.0 MB/s');
  assert.equal(seg.progressText([9, 10, 1000, 0, true, 1], 0), '已缓存 9 / 10 · 失败 1');
  assert.equal(seg.progressText([0, 0, 0, 0, true, 0], 0), '');
});

test('play route: playlists through the parse APIs when one is enabled, direct files in the video element', () => {
  const cases = [
    ['https://cdn.example/a/index.m3u8', true, 'resolve'],
    ['https://cdn.example/a/INDEX.M3U8?t=1', true, 'resolve'],
    ['https://cdn.example/a/index.m3u8', false, 'hls'],
    ['https://cdn.example/a/movie.mp4', true, 'direct'],
    ['https://cdn.example/a/movie.webm?x=.m3u8', false, 'direct'],
    ['https://cdn.example/play?id=5', true, 'hls'],
    ['not a url', true, 'hls'],
  ];
  for (const [url, parses, route] of cases) assert.equal(player.playRoute(url, parses), route, url);
});

test('after resolve: Parsed with a manifest, Parsed direct, null falls back to the original address', () => {
  const url = 'https://cdn.example/a/index.m3u8';
  assert.deepEqual(player.afterResolve(url, {url: 'https://b/x.m3u8', manifest: '#EXTM3U\n'}),
    {kind: 'hls', url: 'https://b/x.m3u8', manifest: '#EXTM3U\n'});
  assert.deepEqual(player.afterResolve(url, {url: 'https://b/x.mp4', manifest: null}),
    {kind: 'direct', url: 'https://b/x.mp4', manifest: null});
  assert.deepEqual(player.afterResolve(url, null), {kind: 'hls', url, manifest: null});
  assert.deepEqual(player.afterResolve(url, {url: ''}), {kind: 'hls', url, manifest: null});
});

test('neighbours and other lines', () => {
  const lines = [{episodes: [1, 2, 3]}, {episodes: [1]}, {episodes: [1, 2]}];
  assert.deepEqual(player.neighbour(lines, 0, 1, 1), {line: 0, episode: 2});
  assert.equal(player.neighbour(lines, 0, 2, 1), null);
  assert.equal(player.neighbour(lines, 0, 0, -1), null);
  assert.deepEqual(player.otherLine(lines, 0, 1), {line: 2, episode: 1});
  assert.deepEqual(player.otherLine(lines, 2, 0), {line: 0, episode: 0});
  assert.equal(player.otherLine(lines, 0, 2), null);
  assert.equal(player.otherLine([{episodes: [1]}], 0, 0), null);
});

test('history throttle: one write per 10 s of playback, jumps and pauses do not count, leaving writes', () => {
  const throttle = player.historyThrottle(10);
  let writes = 0;
  for (let t = 0; t <= 9.5; t += 0.25) writes += throttle.advance(t) ? 1 : 0;
  assert.equal(writes, 0, 'under 10 s played');
  assert.equal(throttle.advance(300), false, 'a seek is no playback');
  for (let t = 300; t <= 300.5; t += 0.25) writes += throttle.advance(t) ? 1 : 0;
  assert.equal(writes, 1, '10 s played in all');
  throttle.rebase();
  assert.equal(throttle.advance(500), false);
  for (let t = 500; t < 509.9; t += 0.25) writes += throttle.advance(t) ? 1 : 0;
  assert.equal(writes, 1);
  assert.equal(throttle.leave(), true, 'played since the last write');
  assert.equal(throttle.leave(), false, 'nothing new');
  const fresh = player.historyThrottle(10);
  assert.equal(fresh.leave(), false, 'nothing played');
  let count = 0;
  for (let t = 0; t <= 60; t += 0.25) count += fresh.advance(t) ? 1 : 0;
  assert.equal(count, 6, 'a minute of playback');
});

test('auto-next countdown: whole seconds left, due at its end, never after cancel; 0 s is due at once', () => {
  const c = player.countdown(5, 1000);
  assert.deepEqual([1000, 1001, 4999, 5100, 6000, 7000].map((t) => c.remaining(t)), [5, 5, 2, 1, 0, 0]);
  assert.equal(c.due(5999), false);
  assert.equal(c.due(6000), true);
  c.cancel();
  assert.equal(c.due(9000), false);
  assert.equal(c.remaining(9000), null);
  assert.equal(player.countdown(0, 1000).due(1000), true);
});

test('stall watchdog: fires after 1 s stuck with data ahead, never while playing, paused or starving', () => {
  const run = (samples) => {
    const watch = player.stallWatch(1000);
    return samples.filter(([now, media]) => watch.sample(now, media)).map(([now]) => now);
  };
  const playing = (t) => ({currentTime: t, paused: false, ended: false, bufferedAhead: 8});
  const normal = [];
  for (let now = 0; now <= 10000; now += 250) normal.push([now, playing(now / 1000)]);
  assert.deepEqual(run(normal), [], 'normal play');
  const stuck = [];
  for (let now = 0; now <= 2600; now += 250) stuck.push([now, playing(0.17)]);
  assert.deepEqual(run(stuck), [1000, 2000], 'stuck at 0.17 s: once a second');
  const slowMovers = [];
  for (let now = 0; now <= 5000; now += 250) slowMovers.push([now, playing(Math.floor(now / 900) * 0.01)]);
  assert.deepEqual(run(slowMovers), [], 'any progress resets it');
  const idle = [];
  for (let now = 0; now <= 3000; now += 250) {
    idle.push([now, {currentTime: 4, paused: true, ended: false, bufferedAhead: 8}]);
  }
  for (let now = 3250; now <= 6000; now += 250) {
    idle.push([now, {currentTime: 4, paused: false, ended: false, bufferedAhead: 0}]);
  }
  for (let now = 6250; now <= 9000; now += 250) {
    idle.push([now, {currentTime: 4, paused: false, ended: true, bufferedAhead: 8}]);
  }
  assert.deepEqual(run(idle), [], 'paused, waiting for data, ended');
});

test('resume place and progress', () => {
  assert.equal(player.resumeSeconds(0.5, 600), 300);
  assert.equal(player.resumeSeconds(0, 600), 0);
  assert.equal(player.resumeSeconds(0.99, 600), 0, 'in the last 10 s: from the start');
  assert.equal(player.resumeSeconds(0.5, NaN), 0);
  assert.equal(player.progressOf(30, 120), 0.25);
  assert.equal(player.progressOf(130, 120), 1);
  assert.equal(player.progressOf(5, Infinity), 0);
  assert.equal(player.progressOf(5, 0), 0);
  assert.equal(player.timeText(65), '1:05');
  assert.equal(player.timeText(3723), '1:02:03');
});

test('hls.js errors in words', () => {
  assert.equal(player.hlsErrorText({details: 'manifestLoadError', response: {code: 404}}), '播放列表无法读取（HTTP 404）');
  assert.equal(player.hlsErrorText({details: 'fragDecryptError'}), '视频分片解密失败');
  assert.equal(player.hlsErrorText({details: 'somethingNew'}), '播放出错（somethingNew）');
});
