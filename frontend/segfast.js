// The segment accelerator's client for hls.js: which playlist can go through a segment session and
// with which fragment and support lists, the session of the level being played (begin, end, retry
// when the backend holds too many), and the loaders that hls.js is given: fragments from `seg_get`,
// keys and init segments from hls.js's own loader with `seg_support` after its failure, and a
// playlist text handed over by a parse API.
'use strict';

(function (global) {
  var MAX_FRAGMENTS = 20000;
  var BUSY = '已有播放任务';

  function isWebAddress(url) {
    return typeof url === 'string' && /^https?:\/\//i.test(url);
  }

  function hasRange(range) {
    return Array.isArray(range) && range.length === 2 && range[1] > range[0];
  }

  function pushOnce(list, seen, url) {
    if (!seen[url]) {
      seen[url] = true;
      list.push(url);
    }
  }

  // Pure parts, shared with the node tests.
  var logic = {
    // What a session for a parsed media playlist (hls.js's level details) would hold: the fragments'
    // absolute addresses in playlist order (a fragment's sn in the session is its index), the key and
    // init-segment addresses, and the playlist's first sequence number. A playlist the backend cannot
    // serve fragment by fragment answers {ok: false, why}: fragments that are byte ranges of a file
    // (the backend fetches whole files), fragments that are not http(s) addresses, too many.
    sessionPlan: function (details) {
      var fragments = (details && details.fragments) || [];
      if (!fragments.length) return {ok: false, why: 'empty'};
      if (fragments.length > MAX_FRAGMENTS) return {ok: false, why: 'too many fragments'};
      var urls = [], keys = [], inits = [], seenKeys = {}, seenInits = {};
      for (var i = 0; i < fragments.length; i++) {
        var frag = fragments[i];
        if (hasRange(frag.byteRange)) return {ok: false, why: 'byte ranges'};
        if (!isWebAddress(frag.url)) return {ok: false, why: 'not a web address'};
        urls.push(frag.url);
        var key = frag.decryptdata;
        if (key && key.method && key.method !== 'NONE' && isWebAddress(key.uri)) pushOnce(keys, seenKeys, key.uri);
        var init = frag.initSegment;
        if (init && isWebAddress(init.url)) pushOnce(inits, seenInits, init.url);
      }
      return {ok: true, firstSn: fragments[0].sn, urls: urls, support: {keys: keys, inits: inits}};
    },

    // The session index of a fragment hls.js asks for, or -1 when the session cannot serve it: another
    // level, an init segment, a byte range, or a playlist reload that moved the fragment's address.
    fragmentIndex: function (session, frag) {
      if (!session || !frag || typeof frag.sn !== 'number' || frag.level !== session.level) return -1;
      if (frag.type && frag.type !== 'main') return -1;
      if (hasRange(frag.byteRange)) return -1;
      var index = frag.sn - session.firstSn;
      if (index < 0 || index >= session.urls.length || session.urls[index] !== frag.url) return -1;
      return index;
    },

    // The index of the fragment that holds a moment of the playlist (the last one past its end).
    indexAt: function (details, time) {
      var fragments = (details && details.fragments) || [];
      if (!fragments.length) return 0;
      var t = Math.max(0, Number(time) || 0);
      var lo = 0, hi = fragments.length - 1;
      while (lo < hi) {
        var mid = (lo + hi + 1) >> 1;
        if (fragments[mid].start <= t) lo = mid; else hi = mid - 1;
      }
      return lo;
    },

    // `seg_ranges` pairs [first, end) of fragment indices as [start, end] seconds of the playlist.
    rangesToTimes: function (ranges, details) {
      var fragments = (details && details.fragments) || [];
      var out = [];
      (ranges || []).forEach(function (pair) {
        var first = Math.max(0, pair[0]), end = Math.min(fragments.length, pair[1]);
        if (end <= first) return;
        var last = fragments[end - 1];
        out.push([fragments[first].start, last.start + last.duration]);
      });
      return out;
    },

    // `seg_progress` [done, count, bytes, active, finished, failed] for the status line.
    progressText: function (progress, bytesPerSecond) {
      if (!Array.isArray(progress) || progress.length < 6 || !progress[1]) return '';
      var text = '已缓存 ' + progress[0] + ' / ' + progress[1];
      if (bytesPerSecond > 0) text += ' · ' + (bytesPerSecond / 1048576).toFixed(1) + ' MB/s';
      if (progress[5] > 0) text += ' · 失败 ' + progress[5];
      return text;
    },

    // The bytes hls.js wants of a support answer: the whole body, or the byte range an init segment
    // names (the backend fetches whole files); null when the body is too short for the range.
    supportSlice: function (buffer, rangeStart, rangeEnd) {
      if (!buffer || !buffer.byteLength) return null;
      if (!(rangeEnd > rangeStart)) return buffer;
      if (buffer.byteLength < rangeEnd) return null;
      return buffer.slice(rangeStart, rangeEnd);
    },

    BUSY: BUSY
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = logic;
    return;
  }

  var KQ = global.KQ;

  function now() { return global.performance.now(); }

  // --- the sessions of this page ---

  // One client per playback: it owns at most one session (the level being played) and ends it on
  // level switches and at the end. `invoke` is the bridge.
  function Client(invoke) {
    this.invoke = invoke;
    this.session = null;    // {level, firstSn, urls, support, details, ready (Promise of id or null), id}
    this.closed = false;
    this.lastBytes = null;  // for the speed of the status line
  }

  // Every session this page opened and has not ended, oldest first (across clients).
  var openIds = [];

  function forget(id) {
    var at = openIds.indexOf(id);
    if (at >= 0) openIds.splice(at, 1);
  }

  // Ends of this page still on their way: a new session waits for them, so the place an ending
  // session frees counts before the backend counts its sessions.
  var ending = [];

  function endSession(invoke, id) {
    forget(id);
    var done = invoke('seg_end', {id: id}).catch(function () { return null; }).then(function () {
      ending.splice(ending.indexOf(done), 1);
    });
    ending.push(done);
    return done;
  }

  // `seg_begin`; when the backend already holds three sessions, the oldest of this page goes and the
  // call is made once more.
  function beginSession(invoke, args) {
    return Promise.all(ending.slice()).then(function () {
      return invoke('seg_begin', args);
    }).catch(function (reason) {
      if (reason !== BUSY || !openIds.length) throw reason;
      return endSession(invoke, openIds[0]).then(function () { return invoke('seg_begin', args); });
    });
  }

  // Makes the session follow the level hls.js plays: a session for another level ends and one for
  // this level opens, with the fragment at `startTime` first.
  Client.prototype.follow = function (level, details, startTime) {
    if (this.closed) return null;
    if (this.session && this.session.level === level) return this.session;
    this.end();
    var plan = logic.sessionPlan(details);
    var session = {level: level, firstSn: plan.firstSn, urls: plan.urls || [], support: plan.support,
      details: details, id: null, why: plan.ok ? '' : plan.why};
    this.session = session;
    if (!plan.ok) {
      session.ready = Promise.resolve(null);
      return session;
    }
    var self = this;
    var args = {urls: plan.urls, start: logic.indexAt(details, startTime), support: plan.support};
    session.ready = beginSession(this.invoke, args).then(function (id) {
      if (self.session !== session || self.closed) {
        endSession(self.invoke, id);
        return null;
      }
      session.id = id;
      openIds.push(id);
      return id;
    }, function (reason) {
      session.why = KQ.messageOf(reason);
      return null;
    });
    return session;
  };

  Client.prototype.end = function () {
    var session = this.session;
    this.session = null;
    this.lastBytes = null;
    if (session && session.id) endSession(this.invoke, session.id);
  };

  Client.prototype.close = function () {
    this.end();
    this.closed = true;
  };

  Client.prototype.prioritize = function (time) {
    var session = this.session;
    if (!session || !session.id) return;
    this.invoke('seg_prioritize', {id: session.id, sn: logic.indexAt(session.details, time)})
      .catch(function () {});
  };

  // One poll: {progress, ranges (seconds), text} or null without a session.
  Client.prototype.poll = function () {
    var session = this.session, self = this;
    if (!session || !session.id) return Promise.resolve(null);
    var id = session.id;
    return Promise.all([this.invoke('seg_progress', {id: id}), this.invoke('seg_ranges', {id: id})])
      .then(function (both) {
        if (self.session !== session) return null;
        var t = now(), speed = 0;
        if (self.lastBytes && t > self.lastBytes.t) speed = (both[0][2] - self.lastBytes.bytes) * 1000 / (t - self.lastBytes.t);
        self.lastBytes = {t: t, bytes: both[0][2]};
        return {progress: both[0], ranges: logic.rangesToTimes(both[1], session.details),
          text: logic.progressText(both[0], speed)};
      }, function () { return null; });
  };

  // The stored bytes of the fragment at `time` for a thumbnail, or null when the store lacks it.
  Client.prototype.preview = function (time) {
    var session = this.session;
    if (!session || !session.id) return Promise.resolve(null);
    var index = logic.indexAt(session.details, time);
    return this.invoke('seg_get', {session: session.id, sn: index, preview: true}).then(function (bytes) {
      return bytes && bytes.byteLength ? {bytes: bytes, frag: session.details.fragments[index]} : null;
    }, function () { return null; });
  };

  // --- loaders for hls.js ---

  // Runs hls.js's own loader for a context, sharing the caller's stats object (hls.js reads the stats
  // of the loader it created).
  function ownLoad(outer, context, config, callbacks) {
    var Default = global.Hls.DefaultConfig.loader;
    var inner = new Default(outer.config);
    outer.stats.loading = {start: 0, first: 0, end: 0};
    outer.stats.loaded = 0;
    inner.stats = outer.stats;
    outer.inner = inner;
    inner.load(context, config, callbacks);
  }

  function answer(outer, context, callbacks, data) {
    if (outer.stats.aborted) return;
    var stats = outer.stats, t = now();
    if (!stats.loading.first) stats.loading.first = t;
    stats.loading.end = t;
    stats.loaded = stats.total = data.byteLength;
    callbacks.onSuccess({url: context.url, data: data}, stats, context, null);
  }

  function LoaderBase(config) {
    this.config = config;
    this.context = null;
    this.inner = null;
    this.stats = {aborted: false, loaded: 0, retry: 0, total: 0, chunkCount: 0, bwEstimate: 0,
      loading: {start: 0, first: 0, end: 0}, parsing: {start: 0, end: 0}, buffering: {start: 0, first: 0, end: 0}};
  }
  LoaderBase.prototype.abort = function () {
    this.stats.aborted = true;
    if (this.inner) this.inner.abort();
  };
  LoaderBase.prototype.getCacheAge = function () {
    return this.inner && this.inner.getCacheAge ? this.inner.getCacheAge() : null;
  };
  LoaderBase.prototype.getResponseHeader = function (name) {
    return this.inner && this.inner.getResponseHeader ? this.inner.getResponseHeader(name) : null;
  };
  LoaderBase.prototype.destroy = function () {
    this.stats.aborted = true;
    if (this.inner) this.inner.destroy();
    this.inner = null;
  };

  // hls.js's own loader first; after its failure the session's `seg_support` for a listed address.
  function loadWithSupport(outer, client, isKey, context, config, callbacks) {
    function viaSupport(fail) {
      return function () {
        var args = arguments;
        var session = client.session;
        var list = session && session.support ? (isKey ? session.support.keys : session.support.inits) : [];
        if (outer.stats.aborted || !session || !session.id || list.indexOf(context.url) < 0) {
          fail.apply(null, args);
          return;
        }
        client.invoke('seg_support', {session: session.id, url: context.url, key: isKey}).then(function (bytes) {
          var data = logic.supportSlice(bytes, context.rangeStart, context.rangeEnd);
          if (data) answer(outer, context, callbacks, data);
          else if (!outer.stats.aborted) fail.apply(null, args);
        }, function () {
          if (!outer.stats.aborted) fail.apply(null, args);
        });
      };
    }
    ownLoad(outer, context, config, {
      onSuccess: callbacks.onSuccess,
      onProgress: callbacks.onProgress,
      onAbort: callbacks.onAbort,
      onError: viaSupport(callbacks.onError),
      onTimeout: viaSupport(callbacks.onTimeout)
    });
  }

  // The loader classes of one playback. `manifest` is a playlist text already fetched by a parse API:
  // the first playlist request gets it without a second fetch.
  function loaders(client, manifest) {
    var counters = {seg: 0, own: 0};

    function FragmentLoader(config) { LoaderBase.call(this, config); }
    FragmentLoader.prototype = Object.create(LoaderBase.prototype);
    FragmentLoader.prototype.load = function (context, config, callbacks) {
      var self = this, frag = context.frag;
      this.context = context;
      if (frag && frag.sn === 'initSegment') {
        loadWithSupport(this, client, false, context, config, callbacks);
        return;
      }
      var level = global.Hls && client.hls ? client.hls.levels[frag.level] : null;
      if (frag && frag.type === 'main' && level && level.details) client.follow(frag.level, level.details, frag.start);
      var session = client.session;
      var index = logic.fragmentIndex(session, frag);
      if (index < 0) {
        counters.own++;
        ownLoad(this, context, config, callbacks);
        return;
      }
      this.stats.loading.start = now();
      session.ready.then(function (id) {
        if (self.stats.aborted) return null;
        if (!id || client.session !== session) return null;
        return client.invoke('seg_get', {session: id, sn: index}).catch(function () { return null; });
      }).then(function (bytes) {
        if (self.stats.aborted) return;
        if (bytes && bytes.byteLength) {
          counters.seg++;
          answer(self, context, callbacks, bytes);
        } else {
          counters.own++;
          ownLoad(self, context, config, callbacks);
        }
      });
    };

    function KeyLoader(config) { LoaderBase.call(this, config); }
    KeyLoader.prototype = Object.create(LoaderBase.prototype);
    KeyLoader.prototype.load = function (context, config, callbacks) {
      this.context = context;
      if (context.type === 'key') loadWithSupport(this, client, true, context, config, callbacks);
      else ownLoad(this, context, config, callbacks);
    };

    var given = manifest;
    function PlaylistLoader(config) { LoaderBase.call(this, config); }
    PlaylistLoader.prototype = Object.create(LoaderBase.prototype);
    PlaylistLoader.prototype.load = function (context, config, callbacks) {
      this.context = context;
      if (given && context.type === 'manifest') {
        var text = given, self = this;
        given = null;
        this.stats.loading.start = now();
        setTimeout(function () {
          if (self.stats.aborted) return;
          var t = now();
          self.stats.loading.first = self.stats.loading.end = t;
          self.stats.loaded = self.stats.total = text.length;
          callbacks.onSuccess({url: context.url, data: text}, self.stats, context, null);
        }, 0);
        return;
      }
      ownLoad(this, context, config, callbacks);
    };

    return {fLoader: FragmentLoader, loader: KeyLoader, pLoader: PlaylistLoader, counters: counters};
  }

  KQ.segfast = {
    logic: logic,
    supported: function () {
      return typeof global.Hls === 'function' && global.Hls.isSupported();
    },
    client: function (invoke) { return new Client(invoke); },
    loaders: loaders,
    // Ends every session this page still holds (the view is left).
    endAll: function () {
      openIds.slice().forEach(function (id) { endSession(KQ.invoke, id); });
    }
  };
})(typeof window !== 'undefined' ? window : globalThis);
