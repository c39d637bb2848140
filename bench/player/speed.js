// Speed of playback in the real window against a slowed loopback origin (run by hand:
// `KQ_PROGRAM=build/src/main/korvidqeld node bench/player/speed.js`): click to first frame, a seek to
// an unfetched point to its first frame, a stored 2 MiB fragment from seg_get to an ArrayBuffer in
// the page, and 60 s of playback without a stall. Prints figures beside their goals.
'use strict';
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const {startOrigin} = require('../../tests/player/origin');
const {makeMedia} = require('../../tests/player/media');
const {Window, tempDir, sleep} = require('../../tests/player/window');

const PROGRAM = process.env.KQ_PROGRAM || path.resolve('build/src/main/korvidqeld');
// Every answer waits this long before its head; bodies are paced per connection.
const HEAD_DELAY_MS = Number(process.env.KQ_HEAD_DELAY_MS || 120);
const BYTES_PER_SECOND = Number(process.env.KQ_BYTES_PER_SECOND || 2 << 20);

// 2 MiB fragments: noise does not compress.
function makeBig(dir) {
  fs.mkdirSync(dir, {recursive: true});
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-t', '8',
    '-vf', 'noise=alls=60:allf=t', '-c:v', 'libx264', '-preset', 'ultrafast', '-b:v', '8400k', '-maxrate', '8400k',
    '-bufsize', '4M', '-g', '50', '-an', '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod',
    '-hls_segment_filename', path.join(dir, 's%03d.ts'), path.join(dir, 'index.m3u8')]);
}

async function timedGet(url) {
  const t = performance.now();
  const r = await fetch(url);
  await r.arrayBuffer();
  return performance.now() - t;
}

function median(list) {
  const s = [...list].sort((a, b) => a - b);
  return s[Math.floor(s.length / 2)];
}

(async () => {
  const media = tempDir('kq-player-speed-');
  makeMedia(media, 90);
  makeBig(path.join(media, 'big'));
  const origin = await startOrigin(media);
  const line = [['TS', 'ts/index.m3u8'], ['BIG', 'big/index.m3u8'], ['TS2', 'ts2/index.m3u8']];
  origin.title = {vod_id: 1, vod_name: '速度', vod_pic: '', vod_remarks: '', type_name: '', vod_year: '', vod_area: '',
    vod_lang: '', vod_director: '', vod_actor: '', vod_content: '', vod_douban_score: '', vod_play_from: '线路',
    vod_play_url: line.map(([t, f]) => t + '$' + origin.url + '/' + f).join('#')};
  const dataDir = tempDir('kq-player-speed-data-');
  fs.mkdirSync(path.join(dataDir, 'KorvidQeld'), {recursive: true});
  fs.writeFileSync(path.join(dataDir, 'KorvidQeld', 'state.json'), JSON.stringify({sources: [{name: 'loop',
    api: origin.url + '/api.php/provide/vod/', format: 'json', enabled: true}], favorites: [], history: [],
    settings: {speed: 1, danmu: false, ad_filter: false, history: true, auto_next: false, auto_next_delay: 5,
      tv_mode: false, font_scale: 1, block_classes: [], volume: 1, update_auto: false}, parses: []}));
  const win = await Window.open({program: PROGRAM, dataDir});
  const out = [];
  const say = (name, value, goal) => {
    const line = name + ': ' + value + (goal ? '  (goal ' + goal + ')' : '');
    out.push(line);
    console.log(line);
  };
  async function open(index) {
    await win.run('if (document.body.classList.contains("playing")) KQ.closePlayer(); KQ.go("detail", {source: "loop", id: "1"});');
    await win.waitFor('document.querySelectorAll(".episodes .episode").length === 3', 15000);
    await win.click('.episodes .episode:nth-child(' + (index + 1) + ')');
  }
  try {
    // Warm the web process once (the first TS playback of a process may stall).
    await open(2);
    await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 1', 20000);
    await win.run('KQ.closePlayer();');

    origin.headDelayMs = origin.playlistDelayMs = HEAD_DELAY_MS;
    origin.bytesPerSecond = BYTES_PER_SECOND;
    const playlistMs = await timedGet(origin.url + '/ts/index.m3u8');
    const fragmentMs = await timedGet(origin.url + '/ts/s001.ts');
    say('origin', 'head delay ' + HEAD_DELAY_MS + ' ms, ' + (BYTES_PER_SECOND / 1048576).toFixed(1) +
      ' MiB/s per connection; playlist GET ' + playlistMs.toFixed(0) + ' ms, fragment GET ' + fragmentMs.toFixed(0) + ' ms');
    const firsts = [];
    for (let i = 0; i < 3; i++) {
      await open(0);
      await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().marks.firstFrame', 20000);
      firsts.push((await win.run('return KQ.player.snapshot().marks.firstFrame;')));
      await win.run('KQ.closePlayer();');
      await sleep(300);
    }
    say('click to first frame (ms, median of 3)', median(firsts).toFixed(0) + ' [' + firsts.map((x) => x.toFixed(0)).join(', ') + ']',
      '≤ ' + (playlistMs + fragmentMs + 300).toFixed(0));

    const seeks = [];
    await open(0);
    await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0.5', 20000);
    for (const f of [0.9, 0.6, 0.75]) {
      await win.run('var v = document.querySelector("#player video"); v.currentTime = v.duration * ' + f + ';');
      await win.waitFor('KQ.player.snapshot().marks.seekEnd', 20000);
      seeks.push(await win.run('return KQ.player.snapshot().marks.seekEnd;'));
      await sleep(500);
    }
    say('seek to an unfetched point to its first frame (ms)', seeks.map((x) => x.toFixed(0)).join(', '),
      '≤ ' + (fragmentMs + 300).toFixed(0));
    await win.run('KQ.closePlayer();');

    origin.headDelayMs = origin.playlistDelayMs = 0;
    origin.bytesPerSecond = 0;
    await open(1);
    await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().session', 20000);
    const sid = await win.run('return KQ.player.snapshot().session;');
    await win.waitFor('KQ.invoke("seg_progress", {id: ' + JSON.stringify(sid) + '}).then(function (p) { return p[0] === p[1]; })', 30000);
    const gets = await win.run('var id = arguments[0], times = [], size = 0;' +
      'function one(i) { var t = performance.now(); return KQ.invoke("seg_get", {session: id, sn: 1}).then(function (b) {' +
      ' times.push(performance.now() - t); size = b.byteLength; return i < 20 ? one(i + 1) : null; }); }' +
      'return one(0).then(function () { return {times: times, size: size}; });', sid);
    say('stored fragment from seg_get to an ArrayBuffer (ms, median of 21; ' + (gets.size / 1048576).toFixed(2) + ' MiB)',
      median(gets.times).toFixed(1), '≤ 50');
    await win.run('KQ.closePlayer();');

    origin.headDelayMs = origin.playlistDelayMs = HEAD_DELAY_MS;
    origin.bytesPerSecond = BYTES_PER_SECOND;
    await open(0);
    await win.waitFor('KQ.player.snapshot() && KQ.player.snapshot().currentTime > 0.2', 20000);
    await win.run('window.__stalls = 0; window.__waiting = 0; var v = document.querySelector("#player video");' +
      'v.addEventListener("waiting", function () { window.__waiting++; });' +
      'window.__last = v.currentTime; window.__probe = setInterval(function () {' +
      ' if (!v.paused && !v.ended && v.currentTime === window.__last) window.__stalls++; window.__last = v.currentTime; }, 500);');
    const t0 = await win.run('return document.querySelector("#player video").currentTime;');
    await sleep(60000);
    const run = await win.run('clearInterval(window.__probe); return {t: document.querySelector("#player video").currentTime,' +
      ' stalls: window.__stalls, waiting: window.__waiting, kicks: KQ.player.snapshot().kicks};');
    say('60 s on the slowed origin', 'played ' + (run.t - t0).toFixed(1) + ' s; half-second probes without progress ' +
      run.stalls + '; waiting events ' + run.waiting + '; watchdog re-seeks ' + run.kicks, 'no stall');
  } finally {
    await win.close();
    await origin.close();
  }
})().catch((e) => { console.error(e); process.exit(1); });
