// The page's shell: the bridge wrapper, element helpers, the views' router with back/forward and
// kept scroll places, the storage banner, settings applied to the page, keys (and tv_mode's focus
// moves), and the hook through which an episode reaches the player.
'use strict';

(function (global) {
  // Pure parts, shared with the node tests.
  var routes = {
    // "#/detail?source=a&id=1" → {view: "detail", params: {source: "a", id: "1"}}.
    parse: function (hash) {
      var text = String(hash || '').replace(/^#\/?/, '');
      var q = text.indexOf('?');
      var view = (q < 0 ? text : text.slice(0, q)) || 'home';
      var params = {};
      if (q >= 0) {
        new URLSearchParams(text.slice(q + 1)).forEach(function (value, key) { params[key] = value; });
      }
      return {view: view, params: params};
    },
    build: function (view, params) {
      var query = new URLSearchParams();
      Object.keys(params || {}).forEach(function (key) {
        var value = params[key];
        if (value !== undefined && value !== null && value !== '') query.set(key, String(value));
      });
      var text = query.toString();
      return '#/' + view + (text ? '?' + text : '');
    }
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = {routes: routes};
    return;
  }

  var KQ = global.KQ = global.KQ || {};
  KQ.routes = routes;

  // Every backend request goes through the shell's bridge; a missing bridge is a failed call.
  KQ.invoke = function (cmd, args) {
    var bridge = global.__KQ_INTERNALS__;
    if (!bridge || typeof bridge.invoke !== 'function') return Promise.reject('桥接不可用');
    return bridge.invoke(cmd, args === undefined ? {} : args);
  };

  // A rejected command carries its message text; anything else becomes readable text.
  KQ.messageOf = function (reason) {
    if (typeof reason === 'string') return reason;
    if (reason && typeof reason.message === 'string') return reason.message;
    return String(reason);
  };

  // Builds an element; text always goes in as text, never as markup.
  KQ.h = function (tag, props, children) {
    var node = document.createElement(tag);
    props = props || {};
    Object.keys(props).forEach(function (key) {
      var value = props[key];
      if (value === undefined || value === null || value === false) return;
      if (key === 'text') node.textContent = String(value);
      else if (key === 'className') node.className = value;
      else if (key.slice(0, 2) === 'on') node.addEventListener(key.slice(2), value);
      else if (key === 'value') node.value = value;
      else if (key === 'checked' || key === 'disabled' || key === 'hidden') node[key] = Boolean(value);
      else node.setAttribute(key, value === true ? '' : String(value));
    });
    (children || []).forEach(function (child) {
      if (child === null || child === undefined || child === false) return;
      node.appendChild(typeof child === 'string' ? document.createTextNode(child) : child);
    });
    return node;
  };

  KQ.clear = function (node) {
    while (node.firstChild) node.removeChild(node.firstChild);
    return node;
  };

  // A line beside a control that shows what became of the user's action.
  KQ.say = function (node, text, kind) {
    if (!node) return;
    node.textContent = text || '';
    node.className = 'msg' + (kind ? ' ' + kind : '');
    node.hidden = !text;
  };

  // Runs `work` with `button` disabled meanwhile; a rejection is shown in `msgNode`.
  KQ.busy = function (button, msgNode, work) {
    if (button) button.disabled = true;
    KQ.say(msgNode, '');
    return Promise.resolve().then(work).then(function (value) {
      if (button) button.disabled = false;
      return value;
    }, function (reason) {
      if (button) button.disabled = false;
      KQ.say(msgNode, KQ.messageOf(reason), 'error');
      throw reason;
    });
  };

  KQ.emptyState = function (text, action) {
    return KQ.h('div', {className: 'empty'}, [KQ.h('p', {text: text}), action || null]);
  };

  KQ.skeletonCards = function (count) {
    var nodes = [];
    for (var i = 0; i < count; i++) {
      nodes.push(KQ.h('div', {className: 'card skeleton', 'aria-hidden': 'true'},
        [KQ.h('div', {className: 'poster'}), KQ.h('div', {className: 'line'})]));
    }
    return nodes;
  };

  // --- the state as last read, and the settings applied to the page ---

  KQ.state = null;
  KQ.storageError = null;
  KQ.metrics = {};
  var stateListeners = [];

  KQ.onState = function (listener) { stateListeners.push(listener); };

  KQ.loadState = function () {
    return KQ.invoke('get_state').then(function (state) {
      KQ.state = state;
      applySettings(state.settings || {});
      stateListeners.forEach(function (listener) { listener(state); });
      return state;
    });
  };

  // A state-changing command, then a fresh copy of the state; a refusal rejects with its text.
  KQ.change = function (cmd, args) {
    return KQ.invoke(cmd, args).then(function (answer) {
      return KQ.loadState().then(function () { return answer; });
    });
  };

  KQ.enabledSources = function () {
    var sources = (KQ.state && KQ.state.sources) || [];
    return sources.filter(function (s) { return s.enabled; });
  };

  KQ.sourceLabel = function (name) {
    var sources = (KQ.state && KQ.state.sources) || [];
    for (var i = 0; i < sources.length; i++) {
      if (sources[i].name === name) return sources[i].label || name;
    }
    return name;
  };

  function applySettings(settings) {
    var scale = Number(settings.font_scale) || 1;
    document.documentElement.style.fontSize = (16 * scale) + 'px';
    document.body.classList.toggle('tv', Boolean(settings.tv_mode));
    KQ.playerDefaults = {
      speed: Number(settings.speed) || 1,
      volume: settings.volume === undefined ? 1 : Number(settings.volume),
      autoNext: Boolean(settings.auto_next),
      autoNextDelay: Number(settings.auto_next_delay) || 0
    };
  }

  function showBanner(text) {
    var banner = document.getElementById('banner');
    banner.textContent = text || '';
    banner.hidden = !text;
  }

  // --- views and navigation ---

  KQ.views = {};
  var current = null;          // {view, hash}
  var scrollPlaces = {};       // hash → scrollTop, so going back keeps the place

  // Asking for the address already shown (the same search again) renders the view afresh.
  KQ.go = function (view, params) {
    var hash = routes.build(view, params);
    if (location.hash === hash) {
      KQ.invalidate(view);
      route();
    } else {
      location.hash = hash;
    }
  };

  function scroller() { return document.scrollingElement || document.documentElement; }

  function route() {
    var target = routes.parse(location.hash);
    var view = KQ.views[target.view] ? target.view : 'home';
    var hash = location.hash || '#/home';
    if (current) scrollPlaces[current.hash] = scroller().scrollTop;
    var sections = document.querySelectorAll('#views > .view');
    var section = document.getElementById('view-' + view);
    for (var i = 0; i < sections.length; i++) sections[i].hidden = sections[i] !== section;
    var links = document.querySelectorAll('.sidebar .nav');
    for (var j = 0; j < links.length; j++) {
      var on = links[j].getAttribute('data-view') === view;
      links[j].classList.toggle('current', on);
      if (on) links[j].setAttribute('aria-current', 'page');
      else links[j].removeAttribute('aria-current');
    }
    current = {view: view, hash: hash};
    // A view keeps what it shows while its address stays the same (back to a grid keeps its page).
    if (section.getAttribute('data-hash') !== hash || KQ.views[view].always) {
      section.setAttribute('data-hash', hash);
      KQ.views[view].render(section, target.params);
    }
    scroller().scrollTop = scrollPlaces[hash] || 0;
  }

  // Views whose content depends on the state render again on their next visit.
  KQ.invalidate = function (view) {
    var section = document.getElementById('view-' + view);
    if (!section) return;
    section.removeAttribute('data-hash');
    section._kept = null;  // what a view keeps between its own addresses
  };

  // --- the player hook: the player helper provides KQ.player.open / close ---

  KQ.openPlayer = function (request, msgNode) {
    var player = KQ.player;
    if (!player || typeof player.open !== 'function') {
      KQ.say(msgNode, '播放器尚未就绪', 'error');
      return false;
    }
    var box = document.getElementById('player');
    box.hidden = false;
    document.body.classList.add('playing');
    request.container = box;
    request.defaults = KQ.playerDefaults;
    player.open(request);
    return true;
  };

  KQ.closePlayer = function () {
    if (KQ.player && typeof KQ.player.close === 'function') KQ.player.close();
    document.getElementById('player').hidden = true;
    document.body.classList.remove('playing');
    KQ.invalidate('history');
    KQ.loadState().catch(function () {});
  };

  // --- keys ---

  function typing(target) {
    var tag = target && target.tagName;
    return tag === 'INPUT' || tag === 'TEXTAREA' || tag === 'SELECT' || (target && target.isContentEditable);
  }

  var FOCUSABLE = 'a[href], button:not([disabled]), input:not([disabled]), select, textarea, [tabindex="0"]';

  function visible(node) {
    var r = node.getBoundingClientRect();
    return r.width > 0 && r.height > 0 && !node.closest('[hidden]');
  }

  // Moves the focus to the nearest visible element in the arrow's direction; elements in line with
  // the current one (overlapping across the move) come before any others.
  function moveFocus(key) {
    var active = document.activeElement && document.activeElement !== document.body ? document.activeElement : null;
    var from = active ? active.getBoundingClientRect() : {left: 0, top: 0, right: 0, bottom: 0, width: 0, height: 0};
    var vertical = key === 'ArrowUp' || key === 'ArrowDown';
    var best = null, bestScore = Infinity;
    var nodes = document.querySelectorAll(FOCUSABLE);
    for (var i = 0; i < nodes.length; i++) {
      var node = nodes[i];
      // A card's star stays out of the way: tiles lead to the detail view, which has the toggle.
      if (node === active || !visible(node) || node.classList.contains('fav-toggle')) continue;
      var r = node.getBoundingClientRect();
      var main = key === 'ArrowDown' ? r.top - from.bottom : key === 'ArrowUp' ? from.top - r.bottom :
        key === 'ArrowRight' ? r.left - from.right : from.left - r.right;
      var centreMain = key === 'ArrowDown' ? r.top - from.top : key === 'ArrowUp' ? from.bottom - r.bottom :
        key === 'ArrowRight' ? r.left - from.left : from.right - r.right;
      if (centreMain <= 1 || main < -from[vertical ? 'height' : 'width'] / 2) continue;
      var overlap = vertical ? r.left < from.right && r.right > from.left : r.top < from.bottom && r.bottom > from.top;
      var cross = vertical ? Math.abs((r.left + r.right) - (from.left + from.right)) / 2 :
        Math.abs((r.top + r.bottom) - (from.top + from.bottom)) / 2;
      var score = Math.max(0, main) + cross * 2 + (overlap ? 0 : 100000);
      if (score < bestScore) { bestScore = score; best = node; }
    }
    if (best) {
      best.focus();
      best.scrollIntoView({block: 'center', inline: 'nearest'});
    }
  }

  function onKey(event) {
    if (document.body.classList.contains('playing')) return;  // the player has its own keys
    var inField = typing(event.target);
    if ((event.key === '/' && !inField) || (event.key === 'k' && (event.ctrlKey || event.metaKey))) {
      event.preventDefault();
      var input = document.getElementById('search-input');
      input.focus();
      input.select();
      return;
    }
    if (event.key === 'Escape') {
      if (inField) event.target.blur();
      else if (current && current.view === 'detail') history.back();
      return;
    }
    if (event.altKey && (event.key === 'ArrowLeft' || event.key === 'ArrowRight')) {
      event.preventDefault();
      if (event.key === 'ArrowLeft') history.back(); else history.forward();
      return;
    }
    if (!document.body.classList.contains('tv') || inField) return;
    if (event.key === 'Backspace' || event.key === 'BrowserBack' || event.key === 'GoBack') {
      event.preventDefault();
      history.back();
    } else if (/^Arrow/.test(event.key)) {
      event.preventDefault();
      moveFocus(event.key);
    } else if (event.key === 'Enter' && (event.target.tagName === 'A' || event.target.getAttribute('tabindex') === '0')) {
      // Remotes send Enter as a plain key: it acts on links and tiles the same as a click.
      event.preventDefault();
      event.target.click();
    }
  }

  function onSearch(event) {
    event.preventDefault();
    var wd = document.getElementById('search-input').value.trim();
    if (wd) KQ.go('search', {wd: wd});
  }

  KQ.start = function () {
    document.addEventListener('keydown', onKey);
    document.getElementById('search-form').addEventListener('submit', onSearch);
    KQ.invoke('version').then(function (version) {
      document.getElementById('version').textContent = 'v' + version;
      KQ.version = version;
    }).catch(function () {});
    var storage = KQ.invoke('storage_error').then(function (text) {
      KQ.storageError = text || null;
      showBanner(KQ.storageError);
    }, function () {});
    Promise.all([storage, KQ.loadState()]).then(function () {
      global.addEventListener('hashchange', route);
      route();
      if (KQ.state.settings && KQ.state.settings.update_auto && KQ.updates) KQ.updates.checkAtStart();
    }).catch(function (reason) {
      showBanner(KQ.messageOf(reason));
    });
  };

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', KQ.start);
  } else {
    setTimeout(KQ.start, 0);
  }
})(typeof window !== 'undefined' ? window : globalThis);
