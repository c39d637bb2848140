// Playback in the real window, driven like a user: media made with ffmpeg, served by a loopback
// origin that logs every request and sends no CORS headers; the program under its own Xvfb through
// WebKitWebDriver. Speed figures are printed (bench/player holds the speed runs), never asserted.
'use strict';
const {test, before, after} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const {startOrigin} = require('./origin');
const {makeMedia} = require('./media');
const {Window, tempDir, sleep} = require('./window');

const PROGRAM = process.env.KQ_PROGRAM || path.resolve('build/src/main/korvidqeld');

let origin, win, dataDir, accelerated = false;
const figures = {};

const SETTINGS = {speed: 1.0, danmu: false, ad_filter: false, history: true, auto_next: true, auto_next_delay: 1,
  tv_mode: false, font_scale: 1.0, block_classes: [], volume: 1.0, update_auto: false};

// Episode titles in line order; the first line plays the media sets, the second the copies.
const LINE1 = [['TS', 'ts/index.m3u8'], ['fMP4', 'fmp4/index.m3u8'], ['AES', 'aes/index.m3u8'],
  ['文件', 'file/movie.mp4']];
const LINE2 = [['TS2', 'ts2/index.m3u8'], ['TS3', 'ts3/index.m3u8'], ['TS4', 'ts4/index.m3u8'],
  ['多码率', 'master.m3u8']];

function playUrl(line) { return line.map(([title, file]) => title + '$' + origin.url + '/' + file).join('#'); }

function writeState() {
  const state = {sources: [{name: 'loop', api: origin.url + '/api.php/provide/vod/', format: 'json', enabled: true,
    label: '回环', group: '', weight: 0}], favorites: [], history: [], settings: SETTINGS, parses: []};
  fs.mkdirSync(path.join(dataDir, 'KorvidQeld'), {recursive: true});
  fs.writeFileSync(path.join(dataDir, 'KorvidQeld', 'state.json'), JSON.stringify(state));
}

before(async () => {
  const media = tempDir('kq-player-media-');
  makeMedia(media, 60);
  origin = await startOrigin(media);
  origin.title = {vod_id: 1, vod_name: '回环测试片', vod_pic: '', vod_remarks: '', type_name: '测试', vod_year: '2026',
    vod_area: '', vod_lang: '', vod_director: '', vod_actor: '', vod_content: '', vod_douban_score: '',
    vod_play_from: '线路一$$$线路二', vod_play_url: playUrl(LINE1) + '$$$' + playUrl(LINE2)};
  dataDir = tempDir('kq-player-data-');
  writeState();
  win = await Window.open({program: PROGRAM, dataDir});
  // The accelerator's commands answer "尚未实现" until they are built: then only the fallback runs.
  accelerated = await win.run('return KQ.invoke("seg_progress", {id: "none"}).then(function () { return true; },' +
    ' function () { return false; });');
});

after(async () => {
  if (win) await win.close();
  if (origin) await origin.close();
  for (const [name, value] of Object.entries(figures)) console.log('# figure ' + name + ': ' + value);
});

// Opens the title's detail view as the user would and clicks an episode (line and index from 0).
async function clickEpisode(line, index) {
  await win.run('if (document.body.classList.contains("playing")) KQ.closePlayer(); KQ.go("detail", {source: "loop", id: "1"});');
  await win.waitFor('document.querySelectorAll(".lines .tab").length === 2', 15000, 'the play lines');
  await win.waitFor('document.querySelectorAll(".episodes .episode").length > 0', 5000, 'the episodes');
  await win.click('.lines .tab:nth-child(' + (line + 1) + ')');
  await win.click('.episodes .episode:nth-child(' + (index + 1) + ')');
}

function snapshot() { return win.run('return KQ.player.snapshot();'); }

// Waits until the video has played past `seconds` of the position it had when this was called.
async function playsOn(seconds, timeoutMs) {
  const from = await win.waitFor('KQ.player.snapshot() && document.querySelector("#player video")', 5000);
  void from;
  const start = await win.run('return document.querySelector("#player video").currentTime;');
  await win.waitFor('document.querySelector("#player video").currentTime > ' + (start + seconds), timeoutMs,
    'playback to advance ' + seconds + ' s');
}

// The mean and spread of a 64×36 canvas read of the video: a black or empty frame has neither.
function frameStats() {
  return win.run(`var v = document.querySelector('#player video');
    var c = document.createElement('canvas'); c.width = 64; c.height = 36;
    var g = c.getContext('2d'); g.drawImage(v, 0, 0, 64, 36);
    var d = g.getImageData(0, 0, 64, 36).data, sum = 0, sq = 0, n = d.length / 4;
    for (var i = 0; i < d.length; i += 4) { var y = (d[i] + d[i + 1] + d[i + 2]) / 3; sum += y; sq += y * y; }
    var mean = sum / n; return {mean: mean, spread: Math.sqrt(sq / n - mean * mean)};`);
}

async function assertDecodedFrames(what) {
  const stats = await frameStats();
  assert.ok(stats.mean > 20 && stats.spread > 10, what + ': the frame is not black (' + JSON.stringify(stats) + ')');
}

test('a TS episode plays through the accelerator from an origin without CORS headers', async () => {
  origin.headDelayMs = 0;
  origin.bytesPerSecond = 0;
  const mark = origin.log.length;
  await clickEpisode(0, 0);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0', 20000, 'the first frame');

  await playsOn(1.5, 20000);
  await assertDecodedFrames('TS');
  win.shot('01-playing');
  const snap = await snapshot();
  const fragments = origin.since(mark, 'ts', '.ts');
  assert.ok(fragments.length > 0, 'fragments were fetched');
  if (accelerated) {
    assert.ok(snap.session, 'a segment session is open: ' + snap.sessionWhy);
    assert.deepEqual(fragments.filter((r) => r.fromPage).map((r) => r.path), [],
      'no fragment through the page\'s own loader');
    assert.ok(snap.loads.seg > 0 && snap.loads.own === 0, JSON.stringify(snap.loads));
  } else {
    assert.ok(fragments.every((r) => r.fromPage), 'the fallback loads every fragment itself');
  }
  figures['accelerator commands present'] = accelerated;
  figures['fragment loads (accelerator/own), TS'] = snap.loads.seg + '/' + snap.loads.own;
  figures['open to first frame, TS, fast origin (ms)'] = Math.round(snap.marks.firstFrame);
  figures['watchdog re-seeks in the first TS playback'] = snap.kicks;
});

// Moves the mouse over the seek bar at a fraction of its width.
async function hoverSeekBar(fraction) {
  const box = await win.run('var r = document.querySelector(".pl-seek").getBoundingClientRect();' +
    'return {x: r.left + r.width * ' + fraction + ', y: r.top + r.height / 2};');
  await win.call('POST', '/session/' + win.id + '/actions', {actions: [{type: 'pointer', id: 'mouse',
    parameters: {pointerType: 'mouse'}, actions: [{type: 'pointerMove', x: Math.round(box.x) - 20, y: Math.round(box.y)},
      {type: 'pointerMove', duration: 200, x: Math.round(box.x), y: Math.round(box.y)}]}]});
}

test('hovering over the seek bar shows a frame where the accelerator holds the fragment, nothing elsewhere', async (t) => {
  if (!accelerated) return t.skip('no accelerator');
  await clickEpisode(0, 0);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0.5', 20000, 'TS plays');
  const sid = (await snapshot()).session;
  await win.waitFor('KQ.invoke("seg_progress", {id: ' + JSON.stringify(sid) + '}).then(function (p) { return p[0] === p[1]; })',
    30000, 'every fragment held');
  // The user moves along the bar until a frame shows (the first decode of a fragment sometimes
  // gives none in time).
  let shown = false;
  for (const at of [0.5, 0.52, 0.3, 0.32, 0.7, 0.72]) {
    await hoverSeekBar(at);
    try {
      shown = await win.waitFor('!document.querySelector(".pl-thumb").hidden', 3000, 'the thumbnail');
      break;
    } catch (e) { /* move on along the bar */ }
  }
  assert.ok(shown, 'a thumbnail showed');
  win.shot('02-thumbnail');
  const stats = await win.waitFor('(function () { var c = document.querySelector(".pl-thumb");' +
    ' var d = c.getContext("2d").getImageData(0, 0, c.width, c.height).data, sum = 0;' +
    ' for (var i = 0; i < d.length; i += 4) sum += d[i] + d[i + 1] + d[i + 2];' +
    ' return sum / (d.length / 4) / 3 > 20 ? sum : 0; })()', 10000, 'a drawn frame');
  assert.ok(stats > 0);
  await win.run('KQ.closePlayer();');

  origin.headDelayMs = 2000;  // nothing past the first fragments arrives for a while
  await clickEpisode(1, 2);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().session && ' +
    'isFinite(document.querySelector("#player video").duration)', 30000, 'TS4 opens');
  await hoverSeekBar(0.95);
  await sleep(1500);
  assert.equal(await win.run('return document.querySelector(".pl-thumb").hidden;'), true, 'no frame for a fragment not held');
  assert.equal(await win.run('return document.querySelector(".pl-hover").hidden;'), false, 'the time shows');
  origin.headDelayMs = 0;
  await win.run('KQ.closePlayer();');
});

test('a seek to the far end resumes there; the wanted fragment is fetched next', async () => {
  origin.headDelayMs = 150;
  origin.bytesPerSecond = 1 << 20;  // a 470 KB fragment takes about half a second
  await clickEpisode(1, 0);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0.3', 30000, 'the first frame');
  figures['open to first frame, TS, origin slowed to 150 ms + 1 MiB/s (ms)'] = Math.round((await snapshot()).marks.firstFrame);
  const duration = await win.waitFor('isFinite(document.querySelector("#player video").duration) && ' +
    'document.querySelector("#player video").duration', 5000);
  const target = duration * 0.85;
  const wanted = 's' + String(Math.floor(target / 2)).padStart(3, '0') + '.ts';
  const mark = origin.log.length;
  // The user clicks the seek bar at 85 %.
  const box = await win.run('var r = document.querySelector(".pl-seek").getBoundingClientRect();' +
    'return {x: r.left + r.width * 0.85, y: r.top + r.height / 2};');
  await win.call('POST', '/session/' + win.id + '/actions', {actions: [{type: 'pointer', id: 'mouse',
    parameters: {pointerType: 'mouse'}, actions: [{type: 'pointerMove', x: Math.round(box.x), y: Math.round(box.y)},
      {type: 'pointerDown', button: 0}, {type: 'pointerUp', button: 0}]}]});
  const seekedAt = Date.now();
  await win.waitFor('document.querySelector("#player video").currentTime > ' + (target + 1), 30000, 'play after the seek');
  figures['seek to an unfetched point to its first frame, slowed origin (ms)'] =
    Math.round((await snapshot()).marks.seekEnd);
  await assertDecodedFrames('after the seek');
  // Requests that the downloader started before the seek reached it may still come first: one per
  // place in flight at most.
  const after = origin.since(mark, 'ts2', '.ts').filter((r) => r.t >= seekedAt).map((r) => path.basename(r.path));
  assert.ok(after.slice(0, 4).includes(wanted), 'the wanted ' + wanted + ' among the first requests after the seek: ' +
    after.slice(0, 8).join(' '));
  origin.headDelayMs = 0;
  origin.bytesPerSecond = 0;
});

test('the fMP4 and the AES-128 variants play; the key and init segment load', async () => {
  for (const [index, name] of [[1, 'fmp4'], [2, 'aes']]) {
    const mark = origin.log.length;
    await clickEpisode(0, index);
    await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0', 20000, name + ' first frame');
    await playsOn(1.5, 20000);
    await assertDecodedFrames(name);
    const support = origin.since(mark, name).filter((r) => /init\.mp4$|key\.bin$/.test(r.path));
    assert.ok(support.length >= 1, name + ': its ' + (name === 'aes' ? 'key' : 'init segment') + ' was fetched');
    const snap = await snapshot();
    if (accelerated) assert.ok(snap.session && snap.loads.own === 0, name + ': ' + JSON.stringify(snap));
    assert.equal(snap.kicks, 0, name + ': the watchdog stays quiet while playback runs');
  }
});

test('a key and an init segment the page cannot load come through seg_support', async (t) => {
  if (!accelerated) return t.skip('no accelerator');
  for (const [index, name, file] of [[2, 'aes', '/aes/key.bin'], [1, 'fmp4', '/fmp4/init.mp4']]) {
    origin.failingForPage.add(file);
    const mark = origin.log.length;
    await clickEpisode(0, index);
    await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 1', 25000, name + ' plays');
    await assertDecodedFrames(name);
    const asks = origin.log.slice(mark).filter((r) => r.path === file);
    assert.ok(asks.some((r) => r.fromPage) && asks.some((r) => !r.fromPage),
      name + ': the page asked first, then the backend: ' + JSON.stringify(asks.map((r) => r.fromPage)));
    origin.failingForPage.delete(file);
  }
});

test('a variant playlist plays with a session for the level being played', async (t) => {
  if (!accelerated) return t.skip('no accelerator');
  const mark = origin.log.length;
  await clickEpisode(1, 3);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 1', 25000, 'the variants play');
  const snap = await snapshot();
  assert.ok(snap.session, snap.sessionWhy);
  const level = snap.level === 0 ? 'ts3' : 'ts4';
  const fetched = origin.log.slice(mark).filter((r) => r.path.endsWith('.ts'));
  assert.ok(fetched.length > 0 && fetched.every((r) => !r.fromPage), 'fragments by the backend only');
  assert.ok(fetched.some((r) => r.path.startsWith('/' + level + '/')), 'fragments of the played level ' + level);
  await win.run('KQ.closePlayer();');
});

test('a direct video file plays in the video element', async () => {
  await clickEpisode(0, 3);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 1', 20000, 'the file plays');
  const snap = await snapshot();
  assert.equal(snap.route, 'direct');
  assert.equal(snap.session, null);
});

test('the parse-API route plays a Parsed answer without a second playlist fetch, and falls back when the API fails', async () => {
  const parses = [{name: '回环解析', template: origin.url + '/parse?url={url}', enabled: true, weight: 0}];
  await win.run('return KQ.change("set_parses", {parses: arguments[0]});', parses);
  origin.parse = {status: 200, body: {code: 200, msg: 'ok', url: origin.url + '/fmp4/index.m3u8', type: 'hls'}};
  let mark = origin.log.length;
  await clickEpisode(0, 0);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 1', 20000, 'the parsed address plays');
  let snap = await snapshot();
  assert.equal(snap.route, 'resolve');
  assert.equal(snap.target.url, origin.url + '/fmp4/index.m3u8');
  assert.ok(origin.since(mark, 'fmp4', '.m4s').length > 0, 'the parsed playlist\'s fragments were fetched');
  const playlists = origin.since(mark, 'fmp4', '.m3u8');
  assert.deepEqual(playlists.map((r) => r.fromPage), [false], 'the playlist was read once, by the backend');
  assert.equal(origin.since(mark, 'ts', '.ts').length, 0, 'the original address was not played');

  origin.parse = {status: 500, body: {code: 500, msg: 'down'}};
  mark = origin.log.length;
  await clickEpisode(0, 0);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 1', 25000, 'the fallback plays');
  snap = await snapshot();
  assert.equal(snap.target.url, origin.url + '/ts/index.m3u8');
  assert.ok(origin.log.slice(mark).some((r) => r.path === '/parse'), 'the parse API was asked');
  await win.run('return KQ.change("set_parses", {parses: []});');
});

test('a title that cannot play says why and offers the other line', async () => {
  origin.failing.add('/ts3/index.m3u8');
  await clickEpisode(1, 1);
  const text = await win.waitFor('(function () { var m = document.querySelector(".pl-message");' +
    ' return m && !m.hidden && m.querySelector(".pl-error") ? m.querySelector(".pl-error").textContent : ""; })()',
    20000, 'the error message');
  assert.equal(text, '无法播放：播放列表无法读取（HTTP 404）');
  const buttons = await win.run('return Array.prototype.map.call(document.querySelectorAll(".pl-message button"),' +
    ' function (b) { return b.textContent; });');
  assert.deepEqual(buttons, ['重试', '换线路']);
  await win.click('.pl-message button.primary');
  await win.waitFor('KQ.player.snapshot().line === 0 && KQ.player.snapshot().currentTime > 0.5', 20000,
    'the same episode on the other line');
  assert.equal((await snapshot()).episode, 1);
  origin.failing.delete('/ts3/index.m3u8');
  await win.run('KQ.closePlayer();');
});

test('auto-next starts the next episode after its countdown; leaving keeps the position in history', async () => {
  await clickEpisode(0, 2);  // AES, 12 s; the next one is the file
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0.5', 20000, 'AES plays');
  await win.run('var v = document.querySelector("#player video"); v.currentTime = v.duration - 1.5;');
  await win.waitFor('KQ.player.snapshot().countdown !== null', 15000, 'the countdown');
  assert.equal(await win.run('return document.querySelector(".pl-countdown").hidden;'), false);
  await win.waitFor('KQ.player.snapshot().episode === 3', 10000, 'the next episode');
  await win.waitFor('KQ.player.snapshot().currentTime > 2', 20000, 'the next episode plays');
  const at = await win.run('var v = document.querySelector("#player video"); v.pause(); return v.currentTime / v.duration;');
  await win.click('.pl-back');
  const record = await win.waitFor('(function () { var h = KQ.state.history[0];' +
    ' return h && h.key === "loop|1|文件" ? h : null; })()', 10000, 'the history record');
  assert.equal(record.line, '线路一');
  assert.ok(Math.abs(record.progress - at) < 0.05, 'progress ' + record.progress + ' near ' + at);
  assert.ok(await win.run('return KQ.state.history.some(function (h) { return h.key === "loop|1|AES"; }) === false'),
    'one record per title: the episode before was replaced');
});

test('the countdown can be cancelled', async () => {
  await win.run('return KQ.change("set_settings", {s: Object.assign({}, KQ.state.settings, {auto_next_delay: 5})});');
  await clickEpisode(1, 0);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0.5', 20000, 'TS2 plays');
  await win.run('var v = document.querySelector("#player video"); v.currentTime = v.duration - 1;');
  await win.waitFor('KQ.player.snapshot().countdown !== null', 15000, 'the countdown');
  await win.click('.pl-countdown .pl-cancel');
  await sleep(2500);
  const snap = await snapshot();
  assert.equal(snap.episode, 0, 'still the same episode');
  assert.equal(snap.countdown, null);
  await win.run('return KQ.change("set_settings", {s: Object.assign({}, KQ.state.settings, {auto_next_delay: 1})});');
});

test('further titles open sessions of their own; with the backend full a title still plays', async () => {
  const sessions = [];
  for (const index of [0, 1, 2]) {
    await clickEpisode(1, index);
    await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0.5', 20000, 'TS' + (index + 2));
    sessions.push((await snapshot()).session);
  }
  if (accelerated) {
    assert.ok(sessions.every(Boolean), JSON.stringify(sessions));
    assert.equal(new Set(sessions).size, 3, 'each title its own session');
  }
  await win.run('KQ.closePlayer();');
  // Three sessions held by someone else: the page cannot end them, so the player falls back.
  const held = accelerated ? await win.run('var u = [arguments[0]]; return Promise.all([0, 1, 2].map(function () {' +
    ' return KQ.invoke("seg_begin", {urls: u, start: 0}); }));', origin.url + '/ts/s000.ts') : [];
  const mark = origin.log.length;
  await clickEpisode(1, 0);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 1', 20000, 'plays with the backend full');
  const snap = await snapshot();
  if (accelerated) {
    assert.equal(snap.session, null);
    assert.equal(snap.sessionWhy, '已有播放任务');
    assert.ok(origin.since(mark, 'ts2', '.ts').every((r) => r.fromPage), 'fragments through the page\'s own loader');
    await win.run('return Promise.all(arguments[0].map(function (id) { return KQ.invoke("seg_end", {id: id}); }));', held);
    // Three sessions of this page: the oldest goes, and the player's session takes its place.
    await win.run('KQ.closePlayer(); var u = arguments[0];' +
      'var details = {fragments: [{url: u, sn: 0, start: 0, duration: 2, byteRange: []}]};' +
      'window.__mine = [0, 1, 2].map(function (i) { return KQ.segfast.client(KQ.invoke); });' +
      'return window.__mine.reduce(function (p, c) { return p.then(function () {' +
      ' return c.follow(0, details, 0).ready; }); }, Promise.resolve());', origin.url + '/ts/s000.ts');
    const mine = await win.run('return window.__mine.map(function (c) { return c.session.id; });');
    assert.ok(mine.every(Boolean), JSON.stringify(mine));
    await clickEpisode(1, 1);
    await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 1', 20000, 'the fourth plays');
    const fourth = await snapshot();
    assert.ok(fourth.session, 'the player has a session: ' + fourth.sessionWhy);
    const progress = await win.run('return Promise.all(arguments[0].map(function (id) {' +
      ' return KQ.invoke("seg_progress", {id: id}); }));', mine);
    assert.deepEqual(progress[0], [0, 0, 0, 0, true, 0], 'the oldest session of the page was ended');
    assert.equal(progress[2][1], 1, 'the newest is still open');
    await win.run('window.__mine.forEach(function (c) { c.close(); });');
  }
  await win.run('KQ.closePlayer();');
});

test('a level switch ends the session of the old level and opens one for the new level', async (t) => {
  if (!accelerated) return t.skip('no accelerator');
  const ids = await win.run('var base = arguments[0], c = KQ.segfast.client(KQ.invoke);' +
    'function details(set) { return {fragments: [0, 1].map(function (i) { return {url: base + "/" + set + "/s00" + i + ".ts",' +
    ' sn: 5 + i, start: 2 * i, duration: 2, byteRange: []}; })}; }' +
    'var a = c.follow(0, details("ts3"), 0);' +
    'return a.ready.then(function (first) { var again = c.follow(0, details("ts3"), 3);' +
    ' var b = c.follow(1, details("ts4"), 3);' +
    ' return b.ready.then(function (second) { window.__switch = c; return [first, second, again === a]; }); });', origin.url);
  assert.ok(ids[0] && ids[1] && ids[0] !== ids[1], JSON.stringify(ids));
  assert.equal(ids[2], true, 'the same level keeps its session');
  const progress = await win.waitFor('Promise.all([KQ.invoke("seg_progress", {id: ' + JSON.stringify(ids[0]) + '}),' +
    ' KQ.invoke("seg_progress", {id: ' + JSON.stringify(ids[1]) + '})])' +
    '.then(function (p) { return p[0][1] === 0 && p[1][1] === 2 ? p : null; })',
    5000, 'the old session ended, the new one open');
  assert.deepEqual(progress[0], [0, 0, 0, 0, true, 0]);
  await win.run('window.__switch.close();');
});

test('keys: space pauses and plays, arrows seek, M mutes, Esc leaves the player', async () => {
  await clickEpisode(0, 0);
  await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0.5', 20000, 'TS plays');
  await win.run('document.activeElement && document.activeElement.blur();');
  await win.keys(' ');
  await win.waitFor('KQ.player.snapshot().paused', 5000, 'paused by space');
  const t = await win.run('return document.querySelector("#player video").currentTime;');
  await win.keys('\uE014');  // ArrowRight
  await win.waitFor('document.querySelector("#player video").currentTime > ' + (t + 4), 5000, '5 s on');
  await win.keys('m');
  assert.equal(await win.run('return document.querySelector("#player video").muted;'), true);
  await win.keys('m ');
  await win.waitFor('!KQ.player.snapshot().paused', 5000, 'playing again');
  await win.keys('\uE00C');  // Escape
  await win.waitFor('!document.body.classList.contains("playing") && KQ.player.snapshot() === null', 5000, 'left');
});
