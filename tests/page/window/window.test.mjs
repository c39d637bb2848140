// The page in the real window, driven like a user: the program under its own Xvfb, WebKitWebDriver
// attached through the program's --automation flag, loopback MacCMS sources serving the fixtures'
// real replies. Screenshots of each view go to $KQ_SHOTS; speed figures are printed, not asserted.
import {test, before, after} from 'node:test';
import assert from 'node:assert/strict';
import {spawn, spawnSync} from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import crypto from 'node:crypto';
import {WebDriver, KEY} from './webdriver.mjs';
import {startCatalogueServer, MARKUP_NAME, MARKUP_REMARKS} from './maccms_server.mjs';

const PROGRAM = process.env.KQ_PROGRAM;
const SCREENSHOT = process.env.KQ_SCREENSHOT;
const SHOTS = process.env.KQ_SHOTS || path.join(os.tmpdir(), 'kq-page-screenshots');
const FIXTURES = process.env.KQ_FIXTURES || path.resolve('../shared/fixtures');
const RELEASE_SERVICE = process.env.KQ_RELEASE_SERVICE;
// How long the release service takes to send the update's program (50 paced writes).
const DOWNLOAD_MS = 5000;

let xvfb, display, driverProcess, driver, server, dataDir, releaseService;
const figures = {};

function statePath() { return path.join(dataDir, 'KorvidQeld', 'state.json'); }
function readState() { return JSON.parse(fs.readFileSync(statePath(), 'utf8')); }

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

function startXvfb() {
  return new Promise((resolve, reject) => {
    const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x900x24', '-nolisten', 'tcp'],
      {stdio: ['ignore', 'ignore', 'ignore', 'pipe']});
    let text = '';
    const timer = setTimeout(() => reject(new Error('Xvfb gave no display')), 20000);
    child.stdio[3].on('data', (d) => {
      text += d;
      if (text.includes('\n')) { clearTimeout(timer); resolve({child, display: ':' + text.trim()}); }
    });
    child.on('error', reject);
  });
}

function shot(name) {
  fs.mkdirSync(SHOTS, {recursive: true});
  const file = path.join(SHOTS, name + '.png');
  const r = spawnSync(SCREENSHOT, [file], {env: {...process.env, DISPLAY: display}, timeout: 20000});
  if (r.status !== 0) console.log(`screenshot ${name} failed: ${r.stderr}`);
}

const SETTINGS = {speed: 1.0, danmu: true, ad_filter: true, history: true, auto_next: true, auto_next_delay: 5,
  tv_mode: false, font_scale: 1.0, block_classes: ['广告'], volume: 1.0, update_auto: false};

function writeState() {
  const source = (name, label, format) => ({name, api: server.api(name), format, enabled: true, label,
    group: '', weight: 0});
  const sources = [source('m10', '十号站', 'json'), source('m8', '八号站', 'xml'), source('lazy', '懒站', 'auto')]
    .map((s, i) => ({...s, weight: i}));
  const history = [
    {key: 'm10|19|正片', source: 'm10', id: '19', name: '超凡蜘蛛侠2', pic: server.base + '/pic/19.png', remarks: '高清',
      line: 'youku', progress: 0.42, ts: Date.now() - 60000},
    {key: 'm10|18|正片', source: 'm10', id: '18', name: '木星上行', pic: server.base + '/pic/18.png', remarks: '高清',
      line: 'youku', progress: 0.9, ts: Date.now() - 120000},
  ];
  fs.mkdirSync(path.dirname(statePath()), {recursive: true});
  fs.writeFileSync(statePath(), JSON.stringify({sources, favorites: [], history, settings: SETTINGS, parses: []}));
}

// The loopback release service (https, its own CA): answers 503 until `publish()` makes it offer a
// newer release. Each method answers the service's next JSON line.
async function startReleaseService() {
  const child = spawn(RELEASE_SERVICE, [String(DOWNLOAD_MS)], {stdio: ['pipe', 'pipe', 'inherit']});
  const queued = [], waiting = [];
  readline.createInterface({input: child.stdout}).on('line', (line) => {
    const w = waiting.shift();
    if (w) w(line); else queued.push(line);
  });
  child.on('error', (e) => { for (const w of waiting.splice(0)) w(JSON.stringify({error: e.message})); });
  const next = (what) => new Promise((resolve, reject) => {
    if (queued.length) return resolve(JSON.parse(queued.shift()));
    const timer = setTimeout(() => reject(new Error('the release service gave no ' + what)), 20000);
    waiting.push((line) => { clearTimeout(timer); resolve(JSON.parse(line)); });
  });
  const started = await next('address');
  if (started.error) throw new Error('the release service did not start: ' + started.error);
  return {...started,
    publish: () => { child.stdin.write('publish\n'); return next('release'); },
    stop: () => new Promise((resolve) => { child.on('exit', resolve); child.stdin.end(); })};
}

async function openWindow() {
  driver = new WebDriver(driverProcess.port);
  await driver.start({'webkitgtk:browserOptions': {binary: PROGRAM, args: ['--automation']}});
  await driver.waitFor('the page to read the state', () => Boolean(window.KQ && window.KQ.state), 30000);
}

async function closeWindow() {
  await driver.end();
  await new Promise((r) => setTimeout(r, 500));
}

before(async () => {
  assert.ok(PROGRAM && fs.existsSync(PROGRAM), 'KQ_PROGRAM names the built program');
  dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kq-page-'));
  ({child: xvfb, display} = await startXvfb());
  server = await startCatalogueServer(FIXTURES);
  assert.ok(RELEASE_SERVICE && fs.existsSync(RELEASE_SERVICE), 'KQ_RELEASE_SERVICE names the release service');
  releaseService = await startReleaseService();
  writeState();
  const port = await freePort();
  // The release service's seams reach the program through the driver's environment; the program takes
  // them only because it runs with --automation.
  const env = {...process.env, DISPLAY: display, LOCALAPPDATA: dataDir, NO_AT_BRIDGE: '1',
    KQ_TEST_RELEASE_BASE: releaseService.base, KQ_TEST_CA_FILE: releaseService.ca_file};
  for (const v of ['http_proxy', 'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']) delete env[v];
  const child = spawn('WebKitWebDriver', [`--port=${port}`, '--host=127.0.0.1'], {env, stdio: ['ignore', 'ignore', 'inherit']});
  driverProcess = {child, port};
  await new WebDriver(port).ready(20000);
  const started = Date.now();
  await openWindow();
  figures.windowReadyMs = Date.now() - started;
});

after(async () => {
  if (driver) await closeWindow().catch(() => {});
  if (driverProcess) driverProcess.child.kill('SIGTERM');
  if (server) await server.close();
  if (releaseService) await releaseService.stop();
  if (xvfb) xvfb.kill('SIGTERM');
  console.log('speed figures: ' + JSON.stringify(figures));
  console.log('screenshots: ' + SHOTS);
  fs.rmSync(dataDir, {recursive: true, force: true});
});

function go(hash) { return driver.exec((h) => { location.hash = h; return true; }, hash); }

test('home shows the cards of every source in source order, with covers', async () => {
  await go('#/home');
  await driver.waitFor('three rows of cards', () => document.querySelectorAll('#view-home .row .card-link').length >= 25, 30000);
  // Covers load as rows come into view: bring each row on screen in turn, like a user scrolling down.
  const rows = await driver.waitFor('cards of every source with covers', () => {
    const rowsNow = Array.from(document.querySelectorAll('#view-home .row'));
    const unloaded = rowsNow.find((r) => !r.querySelector('img.loaded'));
    if (unloaded) unloaded.scrollIntoView({block: 'center'});
    const info = rowsNow.map((r) => ({source: r.getAttribute('data-source'),
      cards: r.querySelectorAll('.card-link').length, covers: r.querySelectorAll('img.loaded').length}));
    const ok = info.length === 3 && info.every((r) => r.covers > 0);
    return ok ? info : null;
  }, 30000).catch(async (e) => {
    const info = await driver.exec(() => Array.from(document.querySelectorAll('#view-home .row')).map((r) =>
      [r.getAttribute('data-source'), r.querySelectorAll('.card-link').length, r.querySelectorAll('img.loaded').length,
        r.querySelectorAll('img[data-cover]').length, r.getBoundingClientRect().top]));
    shot('01-home-failed');
    throw new Error(JSON.stringify(info) + ' ' + e.message.slice(0, 200));
  });
  assert.deepEqual(rows.map((r) => r.source), ['m10', 'm8', 'lazy']);
  assert.equal(rows[0].cards, 12, 'home keeps 12 cards per source');
  assert.equal(rows[1].cards, 1);
  const firstTitle = await driver.exec(() => document.querySelector('#view-home .row .card .title').textContent);
  assert.equal(firstTitle, '情剑');
  const cover = await driver.exec(() => document.querySelector('#view-home img.loaded').src.slice(0, 15));
  assert.equal(cover, 'data:image/png;');
  const overflow = await driver.exec(() => document.scrollingElement.scrollWidth - document.scrollingElement.clientWidth);
  assert.equal(overflow, 0, 'the page never scrolls sideways');
  const metrics = await driver.exec(() => window.KQ.metrics.homeRows);
  // From the first source's answer to the frame that shows its cards.
  const first = metrics.reduce((a, b) => (b.answered < a.answered ? b : a));
  figures.homeFirstCardsMs = Math.round((first.shown - first.answered) * 10) / 10;
  await driver.exec(() => { document.scrollingElement.scrollTop = 0; return true; });
  figures.homeRowsMs = metrics.map((m) => `${m.source}:${Math.round((m.shown - m.answered) * 10) / 10}`).join(' ');
  shot('01-home');
});

test('markup in a title and its remarks shows as text and runs nothing', async () => {
  const found = await driver.waitFor('the markup card', (name) => {
    const cards = Array.from(document.querySelectorAll('#view-home .card .title'));
    const card = cards.find((c) => c.textContent === name);
    return card ? {title: card.textContent, remarks: card.parentNode.querySelector('.remarks').textContent} : null;
  }, 10000, MARKUP_NAME);
  assert.equal(found.title, MARKUP_NAME);
  assert.equal(found.remarks, MARKUP_REMARKS);
  const effects = await driver.exec(() => ({pwned: window.__kqPwned === undefined ? null : window.__kqPwned,
    strayImages: document.querySelectorAll('img[src="x"]').length,
    strayScripts: Array.from(document.scripts).filter((s) => !s.src).length}));
  assert.deepEqual(effects, {pwned: null, strayImages: 0, strayScripts: 0});
});

test('search finds a title, and the source that ignores the keyword is explained', async () => {
  // "/" focuses the search field from anywhere in the page.
  await driver.exec(() => { document.activeElement.blur(); return true; });
  await driver.keys('/');
  assert.equal(await driver.exec(() => document.activeElement.id), 'search-input');
  const input = await driver.find('#search-input');
  await driver.type(input, '你好再见' + KEY.enter);
  const result = await driver.waitFor('search results and the explanation', () => {
    const view = document.getElementById('view-search');
    const skipped = view.querySelector('.msg.notice');
    const groups = Array.from(view.querySelectorAll('.row')).map((r) => ({
      label: r.querySelector('h2').textContent,
      titles: Array.from(r.querySelectorAll('.card .title')).map((t) => t.textContent)}));
    return skipped && !skipped.hidden && groups.length ? {groups, skipped: skipped.textContent, hash: location.hash} : null;
  }, 30000);
  assert.deepEqual(result.groups, [{label: '十号站', titles: ['你好再见妈妈']}]);
  assert.match(result.skipped, /不支持按关键词搜索.*懒站/);
  assert.doesNotMatch(result.skipped, /十号站|八号站/);
  shot('02-search');
});

test('detail shows the texts, the play lines as tabs and the episode grid', async () => {
  await driver.clickWhenThere('#view-search .card-link');
  const detail = await driver.waitFor('detail with lines', () => {
    const view = document.getElementById('view-detail');
    const tabs = Array.from(view.querySelectorAll('.tab')).map((t) => t.textContent);
    const title = view.querySelector('.detail-title');
    return tabs.length && title ? {title: title.textContent, tabs,
      episodes: view.querySelectorAll('.episode').length, hash: location.hash} : null;
  }, 30000);
  assert.equal(detail.title, '你好再见妈妈');
  assert.deepEqual(detail.tabs, ['kuyun (9)', 'ckm3u8 (9)']);
  assert.equal(detail.episodes, 9);
  await driver.clickWhenThere('#view-detail .tab:nth-child(2)');
  const second = await driver.exec(() => document.querySelector('#view-detail .tab.current').textContent);
  assert.equal(second, 'ckm3u8 (9)');
  shot('03-detail');
  // Choosing an episode hands it to the player over the page; leaving the player shows the detail again.
  await driver.clickWhenThere('#view-detail .episode:nth-child(3)');
  const playing = await driver.waitFor('the player', () => {
    const box = document.getElementById('player');
    const snap = window.KQ.player && window.KQ.player.snapshot && window.KQ.player.snapshot();
    return !box.hidden && snap ? {line: snap.line, episode: snap.episode} : null;
  }, 20000);
  assert.deepEqual(playing, {line: 1, episode: 2});
  await driver.exec(() => { window.KQ.closePlayer(); return true; });
  assert.equal(await driver.exec(() => document.getElementById('player').hidden &&
    !document.getElementById('view-detail').hidden), true);
});

test('a favourite added in detail appears in the favourites view and in state.json', async () => {
  await driver.clickWhenThere('#view-detail .fav-button');
  await driver.waitFor('the toggle to show 已收藏', () =>
    document.querySelector('#view-detail .fav-button').textContent.includes('已收藏'), 10000);
  const saved = readState().favorites;
  assert.deepEqual(saved.map((r) => [r.key, r.name]), [['m10|47917', '你好再见妈妈']]);
  await driver.clickWhenThere('.sidebar a[data-view="favorites"]');
  const titles = await driver.waitFor('the favourites grid', () => {
    const t = Array.from(document.querySelectorAll('#view-favorites .card .title')).map((n) => n.textContent);
    return t.length ? t : null;
  }, 10000);
  assert.deepEqual(titles, ['你好再见妈妈']);
  shot('04-favorites');
  // Back and forward within the page keep the views.
  await driver.exec(() => { history.back(); return true; });
  await driver.waitFor('detail again after back', () => location.hash.startsWith('#/detail') &&
    !document.getElementById('view-detail').hidden, 10000);
});

test('a history entry is deleted from the history view and from state.json', async () => {
  await go('#/history');
  const rows = await driver.waitFor('history rows', () => {
    const r = Array.from(document.querySelectorAll('#view-history .history-row')).map((n) => n.getAttribute('data-key'));
    return r.length ? r : null;
  }, 10000);
  assert.deepEqual(rows, ['m10|19|正片', 'm10|18|正片']);
  const progress = await driver.exec(() => document.querySelector('#view-history .history-row .progress-line').textContent);
  assert.match(progress, /看到 42%/);
  shot('05-history');
  await driver.clickWhenThere('#view-history .history-row[data-key="m10|19|正片"] .icon-button');
  const left = await driver.waitFor('one row left', () => {
    const r = Array.from(document.querySelectorAll('#view-history .history-row')).map((n) => n.getAttribute('data-key'));
    return r.length === 1 ? r : null;
  }, 10000);
  assert.deepEqual(left, ['m10|18|正片']);
  assert.deepEqual(readState().history.map((r) => r.key), ['m10|18|正片']);
  // The title's detail leads with the place where watching stopped, its episode marked.
  await driver.clickWhenThere('#view-history .history-link');
  const resume = await driver.waitFor('the resume button', () => {
    const b = document.querySelector('#view-detail .actions button.primary');
    const marked = document.querySelector('#view-detail .episode.watched');
    return b && marked ? {button: b.textContent, marked: marked.textContent} : null;
  }, 20000);
  assert.deepEqual(resume, {button: '继续播放 正片 90%', marked: '正片'});
});

test('a category with child classes groups them and pages through browse', async () => {
  await driver.clickWhenThere('.sidebar a[data-view="category"]');
  const groups = await driver.waitFor('class groups', () => {
    const g = Array.from(document.querySelectorAll('#view-category .class-group')).map((n) =>
      Array.from(n.querySelectorAll('.chip')).map((c) => c.textContent));
    return g.length ? g : null;
  }, 30000);
  assert.deepEqual(groups, [['动作片', '喜剧片', '爱情片', '科幻片', '恐怖片', '剧情片', '战争片', '千部片'],
    ['国产剧', '港台剧', '日韩剧', '欧美剧']]);
  const page1 = await driver.waitFor('page 1 of 动作片', () => {
    const titles = Array.from(document.querySelectorAll('#view-category .grid .card .title')).map((t) => t.textContent);
    const pager = document.querySelector('#view-category .pager');
    return titles.length && pager ? {titles, pager: pager.textContent} : null;
  }, 30000);
  assert.equal(page1.titles.length, 20);
  assert.equal(page1.titles[0], '情剑');
  // The fixture's eight 动作片 titles and 41 generated ones.
  assert.match(page1.pager, /共 49 部 · 第 1\/3 页/);
  shot('06-category');
  await driver.exec(() => { window.__kqChips = document.querySelector('#view-category .classes'); return true; });
  await driver.clickWhenThere('#view-category .pager a.page:last-of-type');
  const page2 = await driver.waitFor('page 2', () => {
    const pager = document.querySelector('#view-category .pager');
    const titles = Array.from(document.querySelectorAll('#view-category .grid .card .title')).map((t) => t.textContent);
    return pager && /第 2\/3 页/.test(pager.textContent) && titles.length ? titles : null;
  }, 30000);
  assert.equal(page2.length, 20);
  assert.ok(!page2.includes('情剑'));
  assert.equal(await driver.exec(() => document.querySelector('#view-category .classes') === window.__kqChips), true,
    'paging keeps the class list on screen');
  // Back returns to page 1 of the class.
  await driver.exec(() => { history.back(); return true; });
  await driver.waitFor('page 1 again', () => /第 1\/3 页/.test(document.querySelector('#view-category .pager') ?
    document.querySelector('#view-category .pager').textContent : ''), 20000);
});

test('a category of 1,000 cards scrolls without long frames (figure printed)', async () => {
  await go('#/category?source=m10&type=999');
  const count = await driver.waitFor('1,000 cards', () => {
    const n = document.querySelectorAll('#view-category .grid .card').length;
    return n >= 1000 ? n : null;
  }, 30000);
  assert.equal(count, 1000);
  // The frame rhythm of the page at rest, as a baseline for the scroll's frames on this display.
  const idle = await driver.execAsync((done) => {
    const gaps = [];
    let last = 0;
    function frame(now) {
      if (last) gaps.push(now - last);
      last = now;
      if (gaps.length < 60) requestAnimationFrame(frame);
      else done({worst: Math.max(...gaps), mean: gaps.reduce((a, b) => a + b) / gaps.length});
    }
    requestAnimationFrame(frame);
  });
  const result = await driver.execAsync((done) => {
    const el = document.scrollingElement;
    const gaps = [];
    let longTasks = [];
    let observer = null;
    const supported = (PerformanceObserver.supportedEntryTypes || []).includes('longtask');
    if (supported) try {
      observer = new PerformanceObserver((list) => { longTasks = longTasks.concat(list.getEntries().map((e) => e.duration)); });
      observer.observe({entryTypes: ['longtask']});
    } catch (e) { observer = null; }
    let last = performance.now();
    const step = Math.max(200, (el.scrollHeight - el.clientHeight) / 120);
    function frame(now) {
      gaps.push(now - last);
      last = now;
      if (el.scrollTop + el.clientHeight < el.scrollHeight - 2) {
        el.scrollTop += step;
        requestAnimationFrame(frame);
      } else {
        if (observer) observer.disconnect();
        const mean = gaps.reduce((a, b) => a + b, 0) / gaps.length;
        const over50 = gaps.filter((g) => g > 50).length;
        gaps.sort((a, b) => b - a);
        done({frames: gaps.length, worst: gaps[0], second: gaps[1], mean, over50, median: gaps[gaps.length >> 1],
          longTasks: observer ? longTasks : 'not supported', fill: window.KQ.metrics.browseFill});
      }
    }
    requestAnimationFrame((now) => { last = now; requestAnimationFrame(frame); });
  });
  figures.scroll1000 = {frames: result.frames, worstFrameMs: Math.round(result.worst), secondWorstMs: Math.round(result.second),
    meanFrameMs: Math.round(result.mean), medianFrameMs: Math.round(result.median), framesOver50Ms: result.over50,
    longTasks: result.longTasks, firstChunkMs: Math.round(result.fill),
    idleWorstFrameMs: Math.round(idle.worst), idleMeanFrameMs: Math.round(idle.mean)};
  assert.ok(result.frames > 20);
  shot('07-category-1000');
});

test('settings: a font scale out of range shows the backend text and keeps the stored value', async () => {
  await driver.clickWhenThere('.sidebar a[data-view="settings"]');
  const expected = await driver.execAsync((settings, done) => {
    window.KQ.invoke('set_settings', {s: Object.assign({}, settings, {font_scale: 3})}).then(() => done('accepted'), done);
  }, SETTINGS);
  assert.notEqual(expected, 'accepted');
  const input = await driver.find('#set-font_scale');
  await driver.clear(input);
  await driver.type(input, '3' + KEY.tab);
  const shown = await driver.waitFor('the refusal beside the control', () => {
    const msg = document.querySelector('#set-font_scale').parentNode.querySelector('.msg.error');
    return msg && !msg.hidden ? {text: msg.textContent, value: document.querySelector('#set-font_scale').value} : null;
  }, 10000);
  assert.deepEqual(shown, {text: expected, value: '1'});
  assert.equal(readState().settings.font_scale, 1);
  shot('08-settings');
  // A value in range applies at once: the page's root size follows it.
  await driver.clear(input);
  await driver.type(input, '1.25' + KEY.tab);
  await driver.waitFor('the page scaled', () => document.documentElement.style.fontSize === '20px', 10000);
  assert.equal(readState().settings.font_scale, 1.25);
  await driver.clear(input);
  await driver.type(input, '1' + KEY.tab);
  await driver.waitFor('the page back to its size', () => document.documentElement.style.fontSize === '16px', 10000);
});

test('tv_mode: large tiles, arrow keys move the focus, Enter opens, Backspace goes back', async () => {
  await go('#/settings');
  await driver.clickWhenThere('#set-tv_mode');
  await driver.waitFor('the tv layout', () => document.body.classList.contains('tv'), 10000);
  assert.equal(readState().settings.tv_mode, true);
  await go('#/home');
  await driver.waitFor('home cards', () => document.querySelectorAll('#view-home .card-link').length > 10, 20000);
  await driver.exec(() => { document.querySelector('#view-home .card-link').focus(); return true; });
  const focused = () => driver.exec(() => {
    const a = document.activeElement;
    const row = a.closest('.row');
    return {source: row ? row.getAttribute('data-source') : null, title: a.getAttribute('title'), tag: a.tagName};
  });
  await driver.keys(KEY.right);
  assert.deepEqual(await focused(), {source: 'm10', title: MARKUP_NAME, tag: 'A'});
  // Down goes to the tile below on screen, in another source's row.
  await driver.keys(KEY.down);
  const below = await focused();
  assert.equal(below.tag, 'A');
  assert.ok(['m8', 'lazy'].includes(below.source), JSON.stringify(below));
  shot('10-tv-mode');
  await driver.keys(KEY.enter);
  const opened = await driver.waitFor('the detail of the focused title', () => {
    const t = document.querySelector('#view-detail .detail-title');
    return location.hash.startsWith('#/detail') && t ? new URLSearchParams(location.hash.split('?')[1]).get('source') : null;
  }, 20000);
  assert.equal(opened, below.source);
  await driver.exec(() => { document.activeElement.blur(); return true; });
  await driver.keys(KEY.backspace);
  await driver.waitFor('home again', () => location.hash === '#/home', 10000);
  await go('#/settings');
  await driver.clickWhenThere('#set-tv_mode');
  await driver.waitFor('the desktop layout', () => !document.body.classList.contains('tv'), 10000);
});

test('a source is added, tested and moved up through the settings', async () => {
  await go('#/settings');
  await driver.waitFor('the settings view', () => Boolean(document.getElementById('settings-sources')), 10000);
  await driver.exec(() => { document.getElementById('settings-sources').scrollIntoView(); return true; });
  // The same site under another address (the list refuses a second source with the same address).
  const fields = {name: 'extra', label: '加站', api: server.api('m10') + 'at/json/'};
  for (const [k, v] of Object.entries(fields)) {
    const el = await driver.find(`#source-form [data-field="${k}"]`);
    await driver.click(el);
    await driver.type(el, v);
  }
  await driver.clickWhenThere('#source-form button[type="submit"]');
  await driver.waitFor('the new row', () => Boolean(document.querySelector('.source-row[data-name="extra"]')), 10000);
  assert.deepEqual(readState().sources.map((s) => s.name), ['m10', 'm8', 'lazy', 'extra']);
  await driver.clickWhenThere('.source-row[data-name="extra"] .row-actions button');
  const tested = await driver.waitFor('the test result', () => {
    const t = document.querySelector('.source-row[data-name="extra"] .test-result');
    return t && /[✓✗]/.test(t.textContent) ? t.textContent : null;
  }, 30000);
  assert.match(tested, /^✓ JSON · 14 类 · 17 部（\d+ ms）$/);
  await driver.clickWhenThere('.source-row[data-name="extra"] .move-up');
  await driver.waitFor('the row moved up', () => {
    const names = Array.from(document.querySelectorAll('#settings-sources .source-row')).map((r) => r.getAttribute('data-name'));
    return names[2] === 'extra';
  }, 10000);
  const sources = readState().sources;
  assert.deepEqual(sources.map((s) => [s.name, s.weight]), [['m10', 0], ['m8', 1], ['extra', 2], ['lazy', 3]]);
  shot('09-settings-sources');
});

test('a parse API is added and tested through the settings, its verdict shown beside it', async () => {
  await go('#/settings');
  await driver.waitFor('the settings view', () => Boolean(document.getElementById('parse-form')), 10000);
  await driver.exec(() => { document.getElementById('settings-parses').scrollIntoView(); return true; });
  const template = `${server.base}/parse/?url={url}`;
  await driver.type(await driver.find('#parse-name'), '本地解析');
  await driver.type(await driver.find('#parse-template'), template);
  await driver.clickWhenThere('#parse-form button[type="submit"]');
  await driver.waitFor('the parse row', () => Boolean(document.querySelector('[data-parse="本地解析"]')), 10000);
  assert.deepEqual(readState().parses.map((p) => [p.name, p.template, p.enabled, p.weight]),
    [['本地解析', template, true, 0]]);
  await driver.type(await driver.find('#parse-sample'), `${server.base}/v/1/1/index.m3u8`);
  await driver.clickWhenThere('[data-parse="本地解析"] .row-actions button');
  const verdict = await driver.waitFor('the verdict', () => {
    const t = document.querySelector('[data-parse="本地解析"] .test-result');
    return t && t.textContent ? t.textContent : null;
  }, 20000);
  assert.match(verdict, /^已返回视频直链 · \d+ms · 尚未验证播放$/);
});

test('a TVBox configuration is imported by pasting and exported', async () => {
  const text = fs.readFileSync(path.join(FIXTURES, 'tvbox', 'catvod_config.json'), 'utf8');
  await go('#/settings');
  await driver.waitFor('the settings view', () => Boolean(document.getElementById('settings-tvbox')), 10000);
  await driver.exec(() => { document.getElementById('settings-tvbox').scrollIntoView(); return true; });
  const area = await driver.find('#tvbox-text');
  await driver.click(area);
  // The clipboard holds the configuration, then Ctrl+V pastes it like a user would.
  const pasted = await driver.execAsync((t, done) => {
    navigator.clipboard.writeText(t).then(() => done(true), () => done(false));
  }, text);
  if (pasted) {
    await driver.call('POST', '/actions', {actions: [{type: 'key', id: 'kb', actions: [
      {type: 'keyDown', value: KEY.control}, {type: 'keyDown', value: 'v'}, {type: 'keyUp', value: 'v'},
      {type: 'keyUp', value: KEY.control}]}]});
  }
  let value = await driver.exec(() => document.getElementById('tvbox-text').value);
  if (value !== text.replace(/\r\n/g, '\n')) {
    // No clipboard owner under Xvfb: the text goes in as a paste inserts it, through the editing command.
    value = await driver.exec((t) => {
      const a = document.getElementById('tvbox-text');
      a.value = '';
      a.focus();
      document.execCommand('insertText', false, t);
      return a.value;
    }, text);
    figures.tvboxPaste = 'insertText';
  } else {
    figures.tvboxPaste = 'clipboard';
  }
  assert.equal(value, text.replace(/\r\n/g, '\n'));
  const before = readState().sources.length;
  await driver.clickWhenThere('#tvbox-import');
  const report = await driver.waitFor('the import report', () => {
    const r = document.querySelector('#tvbox-report .ok');
    return r ? document.getElementById('tvbox-report').textContent : null;
  }, 10000);
  const added = Number(/新增 (\d+) 个/.exec(report)[1]);
  assert.ok(added > 0, report);
  assert.equal(readState().sources.length, before + added);
  await driver.clickWhenThere('#tvbox-export');
  const exported = await driver.waitFor('the exported text', () => {
    const t = document.getElementById('tvbox-exported');
    return t && !t.hidden && t.value ? t.value : null;
  }, 10000);
  const config = JSON.parse(exported);
  assert.ok(Array.isArray(config.sites) && Array.isArray(config.parses));
  assert.equal(config.sites.length, readState().sources.length);
  shot('11-settings-tvbox');
});

test('update: "检查更新" shows what the release check answered, a failure as its own text', async () => {
  await go('#/settings');
  const direct = await driver.execAsync((done) => {
    window.KQ.invoke('update_check').then((info) => done({info}), (text) => done({text}));
  });
  await driver.clickWhenThere('#update-check');
  const shown = await driver.waitFor('the check\'s outcome', () => {
    const box = document.getElementById('update-box');
    const msg = box.querySelector('.msg:not([hidden])');
    return msg || box.querySelector('#update-download') ? {msg: msg ? msg.textContent : '',
      error: Boolean(msg && msg.classList.contains('error')), download: Boolean(box.querySelector('#update-download'))} : null;
  }, 40000);
  // The release service answers 503 until the next case publishes its release.
  assert.equal(direct.text, '无法连接更新服务：HTTP 503');
  assert.deepEqual(shown, {msg: direct.text, error: true, download: false});
  shot('13-settings-update');
});

test('update: found on a loopback release service, downloaded with a moving progress bar', async () => {
  const release = await releaseService.publish();
  await go('#/settings');
  await driver.waitFor('the update card', () => Boolean(document.getElementById('update-check')), 10000);
  await driver.exec(() => { document.getElementById('settings-update').scrollIntoView(); return true; });
  await driver.clickWhenThere('#update-check');
  const offer = await driver.waitFor('the offer of the new version', () => {
    const box = document.getElementById('update-box');
    if (!box.querySelector('#update-download')) return null;
    return {title: box.querySelector('.update-info .title').textContent,
      notes: box.querySelector('.update-info .notes').textContent,
      asset: box.querySelector('.update-info p.muted').textContent,
      badge: !document.getElementById('update-badge').hidden};
  }, 40000);
  assert.equal(offer.title, '新版本 1.9.0（2026-11-02T08:01:00Z）');
  assert.match(offer.notes, /^修复了若干问题/);
  assert.ok(offer.asset.startsWith(release.asset + ' · '), offer.asset);
  assert.equal(offer.badge, true, 'the settings link shows that an update waits');
  await driver.clickWhenThere('#update-download');
  // Readings of the bar while the body arrives, until the apply button shows the download ended.
  const readings = [];
  const deadline = Date.now() + 20 * DOWNLOAD_MS;
  let end = null;
  while (!end && Date.now() < deadline) {
    const r = await driver.exec(() => {
      const bar = document.getElementById('update-progress');
      return {fraction: bar.getAttribute('data-fraction'), width: bar.firstChild.style.width,
        state: document.getElementById('update-state').textContent,
        apply: Boolean(document.getElementById('update-apply')),
        error: (document.querySelector('#update-box .msg.error:not([hidden])') || {}).textContent || ''};
    });
    if (r.apply || r.error) end = r;
    else if (r.state.startsWith('正在下载') && r.fraction) {
      const f = Number(r.fraction);
      if (!readings.length || readings[readings.length - 1].f !== f) {
        readings.push({f, width: r.width});
        if (readings.length === 2) shot('15-settings-update-downloading');
      }
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
  assert.ok(end, 'the download ended in time; readings ' + JSON.stringify(readings));
  assert.equal(end.error, '');
  figures.updateProgressReadings = readings.map((r) => Math.round(r.f * 100) + '%').join(' ');
  const moving = readings.filter((r) => r.f > 0 && r.f < 1);
  assert.ok(moving.length >= 2, 'two readings of the bar part way: ' + JSON.stringify(readings));
  for (let i = 1; i < readings.length; i++) assert.ok(readings[i].f > readings[i - 1].f, JSON.stringify(readings));
  assert.equal(moving[0].width, Math.round(moving[0].f * 100) + '%', 'the bar is drawn at its fraction');
  // It ends ready: the state, the bar full, the verified file in the update folder.
  assert.deepEqual(end, {fraction: end.fraction, width: '100%', state: '下载完成，已校验', apply: true, error: ''});
  const file = path.join(dataDir, 'KorvidQeld', 'update', release.asset);
  const state = await driver.execAsync((done) => window.KQ.invoke('update_download_state').then(done, done));
  assert.deepEqual(state, {phase: 'ready', downloaded: release.size, total: release.size, message: file});
  assert.equal(crypto.createHash('md5').update(fs.readFileSync(file)).digest('hex'), release.md5);
  assert.equal(fs.statSync(file).mode & 0o777, 0o755);
  // update_apply would end the program (and the session with it): the button is shown, not clicked.
  assert.equal(await driver.exec(() => document.getElementById('update-apply').textContent), '立即更新并重启');
  shot('16-settings-update-ready');
});

test('a broken state.json shows the banner and every change is refused with its text', async () => {
  await closeWindow();
  fs.writeFileSync(statePath(), '{"sources": [');
  await openWindow();
  const banner = await driver.waitFor('the banner', () => {
    const b = document.getElementById('banner');
    return b && !b.hidden ? b.textContent : null;
  }, 20000);
  const stored = await driver.execAsync((done) => window.KQ.invoke('storage_error').then(done, done));
  assert.equal(banner, stored);
  await go('#/settings');
  const box = await driver.find('#set-tv_mode');
  await driver.click(box);
  const refusal = await driver.waitFor('the refusal', () => {
    const msg = document.querySelector('#set-tv_mode').parentNode.querySelector('.msg.error');
    return msg && !msg.hidden ? msg.textContent : null;
  }, 10000);
  assert.equal(refusal, stored);
  assert.equal(await driver.exec(() => document.getElementById('set-tv_mode').checked), false);
  assert.equal(fs.readFileSync(statePath(), 'utf8'), '{"sources": [', 'the broken file is left alone');
  shot('12-storage-error');
  // The default state it fell back to has no source: home says what to do next.
  await go('#/home');
  const empty = await driver.waitFor('the empty home', () => {
    const e = document.querySelector('#view-home .empty');
    return e ? e.textContent : null;
  }, 10000);
  assert.match(empty, /还没有视频源/);
  shot('14-empty-home');
});
