// A small WebDriver client over plain HTTP (node's fetch), for WebKitWebDriver on 127.0.0.1.
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';
export const KEY = {enter: '\uE007', tab: '\uE004', backspace: '\uE003', escape: '\uE00C',
  left: '\uE012', up: '\uE013', right: '\uE014', down: '\uE015', control: '\uE009'};

export class WebDriver {
  constructor(port) { this.base = `http://127.0.0.1:${port}`; this.session = null; }

  async call(method, path, body) {
    const url = this.session && !path.startsWith('/session/') && path !== '/session' && path !== '/status' ?
      `${this.base}/session/${this.session}${path}` : `${this.base}${path}`;
    const res = await fetch(url, {method, headers: {'Content-Type': 'application/json'},
      body: body === undefined ? undefined : JSON.stringify(body), signal: AbortSignal.timeout(60000)});
    const answer = await res.json();
    if (!res.ok) {
      const v = answer.value || {};
      throw new Error(`WebDriver ${method} ${path}: ${v.error} ${v.message}`);
    }
    return answer.value;
  }

  async ready(deadlineMs) {
    const end = Date.now() + deadlineMs;
    for (;;) {
      try {
        const s = await this.call('GET', '/status');
        if (s.ready !== false) return;
      } catch (e) {
        if (Date.now() > end) throw e;
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  async start(capabilities) {
    const v = await this.call('POST', '/session', {capabilities: {alwaysMatch: capabilities}});
    this.session = v.sessionId;
    await this.call('POST', '/timeouts', {script: 30000, implicit: 0});
  }

  async end() {
    if (!this.session) return;
    const id = this.session;
    this.session = null;
    await this.call('DELETE', `/session/${id}`).catch(() => {});
  }

  // Runs `fn` (a function given as text or a function) in the page with `args`.
  exec(fn, ...args) {
    return this.call('POST', '/execute/sync', {script: `return (${fn}).apply(null, arguments)`, args});
  }
  // The last argument given to `fn` is the callback that ends the script.
  execAsync(fn, ...args) {
    return this.call('POST', '/execute/async', {script: `(${fn}).apply(null, arguments)`, args});
  }

  async find(css) {
    const v = await this.call('POST', '/element', {using: 'css selector', value: css});
    return v[ELEMENT];
  }
  async findAll(css) {
    const v = await this.call('POST', '/elements', {using: 'css selector', value: css});
    return v.map((e) => e[ELEMENT]);
  }
  click(el) { return this.call('POST', `/element/${el}/click`, {}); }
  type(el, text) { return this.call('POST', `/element/${el}/value`, {text}); }
  clear(el) { return this.call('POST', `/element/${el}/clear`, {}); }
  text(el) { return this.call('GET', `/element/${el}/text`); }
  async keys(text) {
    const actions = [];
    for (const ch of text) actions.push({type: 'keyDown', value: ch}, {type: 'keyUp', value: ch});
    await this.call('POST', '/actions', {actions: [{type: 'key', id: 'keyboard', actions}]});
  }

  // Polls `fn` in the page until it answers something truthy.
  async waitFor(what, fn, deadlineMs = 20000, ...args) {
    const end = Date.now() + deadlineMs;
    let last;
    for (;;) {
      last = await this.exec(fn, ...args);
      if (last) return last;
      if (Date.now() > end) {
        const shown = await this.exec(() => {
          const view = document.querySelector('#views > .view:not([hidden])');
          return (view ? view.innerText : document.body.innerText).slice(0, 1500);
        }).catch((e) => String(e));
        throw new Error(`timed out waiting for ${what}; the view shows:\n${shown}`);
      }
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  // Clicks the first element matching `css` once it is there.
  async clickWhenThere(css, deadlineMs = 20000) {
    await this.waitFor(css, (sel) => {
      const n = document.querySelector(sel);
      return Boolean(n && n.getBoundingClientRect().width > 0);
    }, deadlineMs, css);
    const el = await this.find(css);
    await this.click(el);
    return el;
  }
}
