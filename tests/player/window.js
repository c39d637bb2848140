// The program's real window under an X server of its own, driven through WebKitWebDriver like a user.
'use strict';
const {spawn, spawnSync} = require('node:child_process');
const fs = require('node:fs');
const net = require('node:net');
const os = require('node:os');
const path = require('node:path');

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.listen(0, '127.0.0.1', () => { const p = s.address().port; s.close(() => resolve(p)); });
    s.on('error', reject);
  });
}

function sleep(ms) { return new Promise((r) => setTimeout(r, ms)); }

// Starts Xvfb on a display it picks itself.
function startX() {
  return new Promise((resolve, reject) => {
    const x = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'],
      {stdio: ['ignore', 'pipe', 'ignore']});
    let out = '';
    x.stdout.on('data', (d) => {
      out += d;
      if (out.includes('\n')) resolve({display: ':' + out.trim(), stop: () => x.kill('SIGKILL')});
    });
    x.on('exit', () => reject(new Error('Xvfb ended')));
  });
}

class Window {
  static async open({program, dataDir, env}) {
    const own = !process.env.DISPLAY;
    const x = own ? await startX() : {display: process.env.DISPLAY, stop: () => {}};
    const port = await freePort();
    const driver = spawn('WebKitWebDriver', ['--port=' + port], {
      stdio: ['ignore', 'ignore', 'pipe'],
      env: {...process.env, ...env, DISPLAY: x.display, LOCALAPPDATA: dataDir, KORVIDQELD_DIAG: ''},
    });
    driver.stderr.on('data', () => {});
    const w = new Window(port, x, driver);
    for (let i = 0; i < 100; i++) {
      try {
        await w.call('GET', '/status');
        break;
      } catch (e) {
        await sleep(100);
      }
    }
    const session = await w.call('POST', '/session', {capabilities: {alwaysMatch: {
      'webkitgtk:browserOptions': {binary: program, args: ['--automation']}}}});
    w.id = session.sessionId;
    await w.call('POST', '/session/' + w.id + '/timeouts', {script: 30000});
    await w.waitFor('typeof KQ === "object" && KQ.state !== null && typeof KQ.player === "object"', 20000);
    return w;
  }

  constructor(port, x, driver) {
    this.base = 'http://127.0.0.1:' + port;
    this.x = x;
    this.driver = driver;
  }

  async call(method, route, body) {
    let answer;
    try {
      const r = await fetch(this.base + route, {method, headers: {'Content-Type': 'application/json'},
        body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(60000)});
      answer = await r.json();
    } catch (e) {
      throw new Error('WebDriver ' + method + ' ' + route + ' ' + JSON.stringify(body || {}).slice(0, 200) + ': ' +
        (e && (e.message || e.name)));
    }
    if (answer.value && answer.value.error) throw new Error(answer.value.error + ': ' + answer.value.message);
    return answer.value;
  }

  // Runs a script body in the page (`return` gives the value; it may return a promise).
  run(body, ...args) {
    if (process.env.KQ_TRACE) console.log('# run ' + body.slice(0, 90).replace(/\n/g, ' '));
    return this.call('POST', '/session/' + this.id + '/execute/async', {
      script: 'var done = arguments[arguments.length - 1];' +
        'Promise.resolve().then(function () {' + body + '}.bind(null, ...Array.prototype.slice.call(arguments, 0, -1)))' +
        '.then(function (v) { done({ok: v === undefined ? null : v}); }, function (e) { done({err: String(e && e.message || e)}); });',
      args,
    }).then((v) => {
      if (v && 'err' in v) throw new Error('page: ' + v.err);
      return v.ok;
    });
  }

  // Waits until a page expression is truthy; answers its value.
  async waitFor(expression, timeoutMs, what) {
    const end = Date.now() + timeoutMs;
    let last, failure = '';
    for (;;) {
      try {
        last = await this.run('return (' + expression + ');');
        if (last) return last;
      } catch (e) {
        failure = e.message;  // a page error is no answer: ask again until the time is up
      }
      if (Date.now() > end) {
        throw new Error('timed out waiting for ' + (what || expression) + ' (last: ' + JSON.stringify(last) +
          (failure ? '; last failure: ' + failure : '') + ')');
      }
      await sleep(100);
    }
  }

  async click(css) {
    const el = await this.call('POST', '/session/' + this.id + '/element', {using: 'css selector', value: css});
    const id = Object.values(el)[0];
    await this.call('POST', '/session/' + this.id + '/element/' + id + '/click', {});
  }

  async keys(text) {
    await this.call('POST', '/session/' + this.id + '/actions', {actions: [{type: 'key', id: 'kb',
      actions: [...text].flatMap((c) => [{type: 'keyDown', value: c}, {type: 'keyUp', value: c}])}]});
  }

  // A picture of the whole display, for a person to look at; only when the build names a tool and a
  // folder (KQ_SCREENSHOT, KQ_SHOTS). Never fails the test.
  shot(name) {
    const tool = process.env.KQ_SCREENSHOT;
    const folder = process.env.KQ_SHOTS;
    if (!tool || !folder) return;
    fs.mkdirSync(folder, {recursive: true});
    const r = spawnSync(tool, [path.join(folder, name + '.png')],
      {env: {...process.env, DISPLAY: this.x.display}, timeout: 20000});
    if (r.status !== 0) console.log('screenshot ' + name + ' failed: ' + r.stderr);
  }

  async close() {
    try {
      await this.call('DELETE', '/session/' + this.id);
    } catch (e) { /* the window may be gone already */ }
    this.driver.kill('SIGKILL');
    this.x.stop();
  }
}

function tempDir(prefix) { return fs.mkdtempSync(path.join(os.tmpdir(), prefix)); }

module.exports = {Window, tempDir, sleep};
