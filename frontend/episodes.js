// The player: the play route of an episode (parse APIs for HLS playlists, hls.js through the segment
// accelerator, direct files in the video element), own controls over one video element, keys, the
// watch-position writes, auto-next with its countdown, the first-TS stall watchdog and the seek bar's
// thumbnails.
'use strict';

(function (global) {
  var DIRECT_FILE = /\.(mp4|m4v|webm|mkv|mov|ogv)$/;

  function pathOf(url) {
    try {
      return new URL(url).pathname.toLowerCase();
    } catch (e) {
      return '';
    }
  }

  // Pure parts, shared with the node tests.
  var logic = {
    // Whether an episode address is an HLS playlist (its path ends ".m3u8").
    isHls: function (url) { return pathOf(url).slice(-5) === '.m3u8'; },

    // How an episode address plays: "resolve" (through the parse APIs first), "hls" or "direct".
    // Addresses that are neither a playlist nor a known video file go to hls.js, which tells.
    playRoute: function (url, parsesEnabled) {
      if (logic.isHls(url)) return parsesEnabled ? 'resolve' : 'hls';
      return DIRECT_FILE.test(pathOf(url)) ? 'direct' : 'hls';
    },

    // What a `resolve_play_url` answer plays: a Parsed with a playlist text, a Parsed direct file, or
    // the original address when the answer is null (or the call failed: pass `parsed` null).
    afterResolve: function (url, parsed) {
      if (!parsed || typeof parsed.url !== 'string' || !parsed.url) return {kind: 'hls', url: url, manifest: null};
      if (typeof parsed.manifest === 'string') return {kind: 'hls', url: parsed.url, manifest: parsed.manifest};
      return {kind: 'direct', url: parsed.url, manifest: null};
    },

    // The episode after (step 1) or before (step -1) one on a line, or null at the line's ends.
    neighbour: function (lines, line, episode, step) {
      var eps = lines && lines[line] ? lines[line].episodes : [];
      var at = episode + step;
      return at >= 0 && at < eps.length ? {line: line, episode: at} : null;
    },

    // The same episode on the next line that has it (by index), for "换线路"; null when none.
    otherLine: function (lines, line, episode) {
      for (var k = 1; lines && k < lines.length; k++) {
        var candidate = (line + k) % lines.length;
        if (lines[candidate].episodes.length > episode) return {line: candidate, episode: episode};
      }
      return null;
    },

    // The watched fraction, within 0 to 1.
    progressOf: function (time, duration) {
      if (!(duration > 0) || !(time > 0)) return 0;
      return Math.min(1, time / duration);
    },

    // Where a resumed episode starts: the stored fraction of its length, from the start when that
    // falls into the last 10 s (the episode was seen to its end).
    resumeSeconds: function (progress, duration) {
      var p = Number(progress) || 0;
      if (!(duration > 0) || p <= 0) return 0;
      var t = Math.min(p, 1) * duration;
      return t > duration - 10 ? 0 : t;
    },

    // Counts played seconds (not wall time, not jumps) and says when the next history write is due:
    // at most once per `interval` seconds of playback; `leave()` is always due when anything played
    // since the last write.
    historyThrottle: function (interval) {
      var last = null, played = 0, dirty = false;
      return {
        // One reading of the play position while playing; true when a write is due now.
        advance: function (time) {
          if (last !== null) {
            var step = time - last;
            if (step > 0 && step < 2) {
              played += step;
              dirty = true;
            }
          }
          last = time;
          if (played >= interval) {
            played = 0;
            dirty = false;
            return true;
          }
          return false;
        },
        // The position jumped (seek) or playback paused: the next reading starts afresh.
        rebase: function () { last = null; },
        leave: function () {
          var due = dirty;
          dirty = false;
          played = 0;
          return due;
        }
      };
    },

    // The auto-next countdown: `delay` seconds from `start`; `remaining(now)` in whole seconds shown,
    // due when it reaches 0, nothing once cancelled.
    countdown: function (delay, start) {
      var cancelled = false;
      var end = start + Math.max(0, Number(delay) || 0) * 1000;
      return {
        remaining: function (now) { return cancelled ? null : Math.max(0, Math.ceil((end - now) / 1000)); },
        due: function (now) { return !cancelled && now >= end; },
        cancel: function () { cancelled = true; },
        cancelled: function () { return cancelled; }
      };
    },

    // The first-TS stall: playing, data buffered ahead, but the position has not moved for `after` ms.
    // `sample` answers true when a re-seek to the current position is due (at most once per `after`).
    stallWatch: function (after) {
      var lastTime = -1, since = 0, lastKick = -Infinity;
      return {
        sample: function (now, media) {
          var moving = media.currentTime !== lastTime;
          if (moving || media.paused || media.ended || !(media.bufferedAhead > 0.3)) {
            lastTime = media.currentTime;
            since = now;
            return false;
          }
          if (now - since < after || now - lastKick < after) return false;
          lastKick = now;
          since = now;
          return true;
        }
      };
    },

    // "1:05", "1:02:03"
    timeText: function (seconds) {
      var s = Math.max(0, Math.floor(Number(seconds) || 0));
      var h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60, r = s % 60;
      var two = function (n) { return (n < 10 ? '0' : '') + n; };
      return h ? h + ':' + two(m) + ':' + two(r) : m + ':' + two(r);
    },

    // An hls.js error in words.
    hlsErrorText: function (data) {
      var details = (data && data.details) || '';
      var code = data && data.response && data.response.code;
      var words = {
        manifestLoadError: '播放列表无法读取', manifestLoadTimeOut: '播放列表读取超时',
        manifestParsingError: '地址不是可播放的 HLS 播放列表', levelEmptyError: '播放列表里没有分片',
        levelLoadError: '清晰度列表无法读取', levelLoadTimeOut: '清晰度列表读取超时',
        fragLoadError: '视频分片无法读取', fragLoadTimeOut: '视频分片读取超时',
        keyLoadError: '解密密钥无法读取', keyLoadTimeOut: '解密密钥读取超时',
        fragDecryptError: '视频分片解密失败', fragParsingError: '视频分片格式无法识别',
        manifestIncompatibleCodecsError: '视频编码不受支持', bufferAddCodecError: '视频编码不受支持',
        bufferIncompatibleCodecsError: '视频编码不受支持', bufferAppendError: '视频数据无法解码'
      };
      var text = words[details] || ('播放出错（' + (details || '未知错误') + '）');
      if (code) text += '（HTTP ' + code + '）';
      return text;
    },

    // A video element's error in words.
    mediaErrorText: function (code) {
      return ['播放出错', '播放被中止', '网络错误，视频无法读取', '视频无法解码', '视频格式不受支持或地址无法打开'][code] ||
        '播放出错';
    }
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = logic;
    return;
  }

  var KQ = global.KQ;
  KQ.episodes = logic;
  var h = KQ.h;

  var HISTORY_EVERY = 10;       // seconds of playback between history writes
  var CONTROLS_HIDE_MS = 3000;
  var SPEEDS = [0.5, 0.75, 1, 1.25, 1.5, 2, 3];

  function settings() { return (KQ.state && KQ.state.settings) || {}; }
  function parsesEnabled() {
    return ((KQ.state && KQ.state.parses) || []).some(function (p) { return p.enabled; });
  }
  // Keys typed into a text field or a list are theirs, not the player's.
  function typing(target) {
    var tag = target && target.tagName;
    return tag === 'INPUT' && /^(text|search|number|url|email|password)$/.test(target.type) ||
      tag === 'TEXTAREA' || tag === 'SELECT';
  }
  function fullscreenElement() { return document.fullscreenElement || document.webkitFullscreenElement || null; }

  // Off-screen decoding of one stored fragment for the seek bar's thumbnail: a hidden video element
  // with an hls.js of its own that plays a one-fragment playlist whose bytes are already here.
  function Thumbnails(canvas) {
    this.canvas = canvas;
    this.video = document.createElement('video');
    this.video.className = 'pl-thumb-source';
    this.video.muted = true;
    this.hls = null;
    this.frag = null;
    this.offset = 0;
    var self = this;
    this.video.addEventListener('seeked', function () { self.draw(); });
    this.video.addEventListener('loadeddata', function () { self.settle(); });
  }
  // Seeks the hidden video to the wanted moment once it has a frame (a seek before that is only
  // remembered, without a seeked event), or draws when it is there already.
  Thumbnails.prototype.settle = function () {
    if (!this.hls || this.video.readyState < 2) return;
    if (Math.abs(this.video.currentTime - this.offset) > 0.04) this.video.currentTime = this.offset;
    else this.draw();
  };
  Thumbnails.prototype.draw = function () {
    var ctx = this.canvas.getContext('2d');
    if (this.video.videoWidth) ctx.drawImage(this.video, 0, 0, this.canvas.width, this.canvas.height);
    this.canvas.hidden = false;
  };
  Thumbnails.prototype.playlist = function (frag) {
    var lines = ['#EXTM3U', '#EXT-X-VERSION:7', '#EXT-X-TARGETDURATION:' + Math.ceil(frag.duration),
      '#EXT-X-MEDIA-SEQUENCE:' + frag.sn, '#EXT-X-PLAYLIST-TYPE:VOD'];
    if (frag.initSegment && frag.initSegment.url) lines.push('#EXT-X-MAP:URI="' + frag.initSegment.url + '"');
    var key = frag.decryptdata;
    if (key && key.method === 'AES-128' && key.uri) {
      var iv = '';
      if (key.iv && !key.ivImplicit) {
        iv = ',IV=0x' + Array.prototype.map.call(key.iv, function (b) { return (b < 16 ? '0' : '') + b.toString(16); }).join('');
      }
      lines.push('#EXT-X-KEY:METHOD=AES-128,URI="' + key.uri + '"' + iv);
    }
    lines.push('#EXTINF:' + frag.duration + ',', frag.url, '#EXT-X-ENDLIST', '');
    return lines.join('\n');
  };
  Thumbnails.prototype.show = function (stored, time) {
    var self = this, frag = stored.frag, offset = Math.max(0, time - frag.start);
    this.offset = offset;
    if (this.frag === frag && this.hls) {
      this.settle();
      return;
    }
    this.stop();
    this.frag = frag;
    var bytes = stored.bytes, text = this.playlist(frag);
    function Base(config) {
      this.config = config;
      this.stats = {aborted: false, loaded: 0, total: 0, retry: 0, chunkCount: 0, bwEstimate: 0,
        loading: {start: 0, first: 0, end: 0}, parsing: {start: 0, end: 0}, buffering: {start: 0, first: 0, end: 0}};
      this.inner = null;
    }
    Base.prototype.abort = function () { this.stats.aborted = true; if (this.inner) this.inner.abort(); };
    Base.prototype.destroy = function () { this.abort(); };
    Base.prototype.reply = function (context, callbacks, data) {
      var stats = this.stats, t = performance.now();
      stats.loading.start = stats.loading.first = stats.loading.end = t;
      stats.loaded = stats.total = data.byteLength || data.length;
      setTimeout(function () { if (!stats.aborted) callbacks.onSuccess({url: context.url, data: data}, stats, context, null); }, 0);
    };
    Base.prototype.load = function (context, config, callbacks) {
      if (context.type === 'manifest' || context.type === 'level') return this.reply(context, callbacks, text);
      if (context.frag && typeof context.frag.sn === 'number') return this.reply(context, callbacks, bytes);
      this.inner = new Hls.DefaultConfig.loader(this.config);
      this.inner.stats = this.stats;
      this.inner.load(context, config, callbacks);
    };
    var hls = this.hls = new Hls({pLoader: Base, fLoader: Base, loader: Base, autoStartLoad: true,
      startPosition: offset, maxBufferLength: 1, enableWorker: false});
    hls.on(Hls.Events.FRAG_BUFFERED, function () { if (self.hls === hls) self.settle(); });
    hls.on(Hls.Events.ERROR, function (e, data) { if (data.fatal && self.hls === hls) self.stop(); });
    hls.attachMedia(this.video);
    hls.loadSource(frag.url.replace(/[?#].*$/, '') + '.thumb.m3u8');
  };
  Thumbnails.prototype.stop = function () {
    if (this.hls) this.hls.destroy();
    this.hls = null;
    this.frag = null;
  };
  Thumbnails.prototype.hide = function () { this.canvas.hidden = true; };

  // One open player view inside the page's container.
  function PlayerView(request) {
    var self = this;
    this.box = request.container || document.getElementById('player');
    this.lines = request.lines || [];
    this.lineAt = Number(request.line) || 0;
    this.episodeAt = Number(request.episode !== undefined ? request.episode : request.episodeIndex) || 0;
    this.info = request.info || {source: request.source, id: request.id, name: request.name || '',
      pic: request.pic || '', remarks: request.remarks || ''};
    this.defaults = request.defaults || KQ.playerDefaults || {};
    this.token = 0;
    this.hls = null;
    this.client = null;
    this.loaderSet = null;
    this.details = null;
    this.kicks = 0;
    this.error = '';
    this.left = false;
    this.build();
    this.timers = [
      setInterval(function () { self.watch(); }, 250),
      setInterval(function () { self.poll(); }, 1000)
    ];
    this.onKey = function (event) { self.key(event); };
    document.addEventListener('keydown', this.onKey);
    // Going to another view (the sidebar, back) leaves the player.
    this.onHash = function () { KQ.closePlayer(); };
    global.addEventListener('hashchange', this.onHash);
    this.play(this.lineAt, this.episodeAt, Number(request.position !== undefined ? request.position : request.resume) || 0);
  }

  PlayerView.prototype.build = function () {
    var self = this, video = this.video = h('video', {className: 'pl-video', preload: 'auto'});
    video.autoplay = true;
    video.volume = Math.min(1, Math.max(0, this.defaults.volume === undefined ? 1 : this.defaults.volume));
    // The element resets playbackRate whenever hls.js gives it a new source; the default rate stays.
    video.defaultPlaybackRate = video.playbackRate = this.defaults.speed || 1;
    var bar = this.buildBar();
    this.message = h('div', {className: 'pl-message', hidden: true, role: 'alert'});
    this.countdownBox = h('div', {className: 'pl-countdown', hidden: true});
    this.status = h('div', {className: 'pl-status', hidden: true});
    this.title = h('div', {className: 'pl-title'});
    this.list = this.buildList();
    // The overlay-comment layer: the system has no source of comments, so it stays empty.
    var danmu = h('div', {className: 'pl-danmu', 'aria-hidden': 'true', hidden: !settings().danmu});
    this.stage = h('div', {className: 'pl-stage' + (settings().tv_mode ? ' tv' : '')}, [video, danmu,
      h('div', {className: 'pl-top'}, [h('button', {type: 'button', className: 'pl-back', text: '← 返回',
        title: '返回 (Esc)', onclick: function () { KQ.closePlayer(); }}), this.title]),
      this.message, this.countdownBox, this.status, this.list, bar, this.thumbs.video]);
    KQ.clear(this.box).appendChild(this.stage);
    this.stage.addEventListener('mousemove', function () { self.wake(); });
    video.addEventListener('click', function () { self.toggle(); });
    video.addEventListener('dblclick', function () { self.fullscreen(); });
    this.bindVideo();
    this.wake();
  };

  // The control icons are drawn, not taken from a font: the system's fonts here have no glyphs for
  // the media symbols (they showed as empty boxes). Each is a list of [path, stroked] in a 24 × 24 box.
  var ICONS = {
    play: [['M8 5v14l11-7z', false]],
    pause: [['M6 5h4v14H6zM14 5h4v14h-4z', false]],
    prev: [['M6 6h2v12H6zM9.5 12 18 6v12z', false]],
    next: [['M16 6h2v12h-2zM6 18l8.5-6L6 6z', false]],
    sound: [['M4 9v6h4l5 4V5L8 9z', false], ['M16 9a4 4 0 0 1 0 6M18.5 6.5a7.5 7.5 0 0 1 0 11', true]],
    muted: [['M4 9v6h4l5 4V5L8 9z', false], ['M16 9.5l5 5M21 9.5l-5 5', true]],
    pip: [['M3 5h18v14H3z', true], ['M12 12h7v5h-7z', false]],
    full: [['M4 9V4h5M15 4h5v5M20 15v5h-5M9 20H4v-5', true]],
  };
  var SVG_NS = 'http://www.w3.org/2000/svg';

  function setIcon(el, name) {
    var svg = document.createElementNS(SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 24 24');
    svg.setAttribute('class', 'pl-icon');
    svg.setAttribute('aria-hidden', 'true');
    ICONS[name].forEach(function (part) {
      var path = document.createElementNS(SVG_NS, 'path');
      path.setAttribute('d', part[0]);
      path.setAttribute('fill', part[1] ? 'none' : 'currentColor');
      if (part[1]) {
        path.setAttribute('stroke', 'currentColor');
        path.setAttribute('stroke-width', '2');
        path.setAttribute('stroke-linecap', 'round');
        path.setAttribute('stroke-linejoin', 'round');
      }
      svg.appendChild(path);
    });
    el.replaceChildren(svg);
    el.setAttribute('data-icon', name);
  }

  PlayerView.prototype.buildBar = function () {
    var self = this, video = this.video;
    // `face` names a drawn icon, or is the button's text.
    function button(cls, face, title, action) {
      var b = h('button', {type: 'button', className: 'pl-btn ' + cls, title: title, 'aria-label': title,
        onclick: action});
      if (ICONS[face]) setIcon(b, face);
      else b.textContent = face;
      return b;
    }
    this.held = h('div', {className: 'pl-layer pl-held'});
    this.buffered = h('div', {className: 'pl-layer pl-buffered'});
    this.played = h('div', {className: 'pl-played'});
    this.hoverTime = h('span', {className: 'pl-hover-time'});
    this.thumbCanvas = h('canvas', {className: 'pl-thumb', width: 160, height: 90, hidden: true});
    this.hover = h('div', {className: 'pl-hover', hidden: true}, [this.thumbCanvas, this.hoverTime]);
    this.seek = h('div', {className: 'pl-seek', role: 'slider', tabindex: '0', 'aria-label': '进度'},
      [this.held, this.buffered, this.played, this.hover]);
    this.thumbs = new Thumbnails(this.thumbCanvas);
    this.bindSeek();
    this.playButton = button('pl-play', 'play', '播放/暂停 (空格)', function () { self.toggle(); });
    this.time = h('span', {className: 'pl-time', text: '0:00 / 0:00'});
    this.muteButton = button('pl-mute', 'sound', '静音 (M)', function () { video.muted = !video.muted; });
    this.volume = h('input', {type: 'range', className: 'pl-volume', min: '0', max: '1', step: '0.05',
      'aria-label': '音量', value: String(video.volume)});
    this.volume.addEventListener('input', function () {
      video.muted = false;
      video.volume = Number(self.volume.value);
    });
    var speed = this.speed = h('select', {className: 'pl-speed', 'aria-label': '播放速度'});
    var rate = this.defaults.speed || 1;
    SPEEDS.concat(SPEEDS.indexOf(rate) < 0 ? [rate] : []).sort(function (a, b) { return a - b; }).forEach(function (v) {
      speed.appendChild(h('option', {value: String(v), text: v + '×'}));
    });
    speed.value = String(rate);
    speed.addEventListener('change', function () { self.setSpeed(Number(speed.value)); });
    this.autoNext = h('input', {type: 'checkbox', className: 'pl-auto-next', checked: this.defaults.autoNext});
    this.autoNext.addEventListener('change', function () {
      self.defaults.autoNext = self.autoNext.checked;
      KQ.invoke('set_auto_next', {enabled: self.autoNext.checked}).catch(function (reason) {
        self.flash(KQ.messageOf(reason));
      });
    });
    var pipButton = button('pl-pip', 'pip', '画中画', function () { self.pip(); });
    pipButton.hidden = !(document.pictureInPictureEnabled ||
      (video.webkitSupportsPresentationMode && video.webkitSupportsPresentationMode('picture-in-picture')));
    return h('div', {className: 'pl-bar'}, [this.seek, h('div', {className: 'pl-row'}, [
      button('pl-prev', 'prev', '上一集', function () { self.step(-1); }), this.playButton,
      button('pl-next', 'next', '下一集 (N)', function () { self.step(1); }), this.time,
      h('span', {className: 'pl-spacer'}),
      h('label', {className: 'pl-auto', title: '自动连播'}, [this.autoNext, '连播']),
      button('pl-stat', 'ⓘ', '加速状态', function () { self.status.hidden = !self.status.hidden; }),
      speed, this.muteButton, this.volume,
      button('pl-list-toggle', '☰', '选集', function () { self.list.hidden = !self.list.hidden; }),
      pipButton, button('pl-full', 'full', '全屏 (F)', function () { self.fullscreen(); })])]);
  };

  PlayerView.prototype.buildList = function () {
    var self = this, box = h('aside', {className: 'pl-list', hidden: true, 'aria-label': '选集'});
    this.paintList = function () {
      KQ.clear(box);
      var tabs = h('div', {className: 'pl-lines'});
      self.lines.forEach(function (line, i) {
        tabs.appendChild(h('button', {type: 'button', className: 'tab' + (i === self.listLine ? ' current' : ''),
          text: line.name, onclick: function () { self.listLine = i; self.paintList(); }}));
      });
      box.appendChild(tabs);
      var grid = h('div', {className: 'pl-episodes'});
      var line = self.lines[self.listLine] || {episodes: []};
      line.episodes.forEach(function (episode, e) {
        var on = self.listLine === self.lineAt && e === self.episodeAt;
        grid.appendChild(h('button', {type: 'button', className: 'episode' + (on ? ' current' : ''),
          text: episode.title, title: episode.title, onclick: function () { self.play(self.listLine, e, 0); }}));
      });
      box.appendChild(grid);
    };
    this.listLine = this.lineAt;
    return box;
  };

  PlayerView.prototype.bindSeek = function () {
    var self = this, seek = this.seek, lastHover = 0;
    function fraction(event) {
      var r = seek.getBoundingClientRect();
      return r.width > 0 ? Math.min(1, Math.max(0, (event.clientX - r.left) / r.width)) : 0;
    }
    seek.addEventListener('click', function (event) {
      var d = self.video.duration;
      if (d > 0 && isFinite(d)) self.video.currentTime = fraction(event) * d;
    });
    seek.addEventListener('mousemove', function (event) {
      var d = self.video.duration;
      if (!(d > 0 && isFinite(d))) return;
      var f = fraction(event), t = f * d;
      self.hover.hidden = false;
      self.hover.style.left = (f * 100) + '%';
      self.hoverTime.textContent = logic.timeText(t);
      var now = performance.now();
      if (now - lastHover < 150) return;
      lastHover = now;
      self.thumbnail(t);
    });
    seek.addEventListener('mouseleave', function () {
      self.hover.hidden = true;
      self.thumbs.hide();
    });
    seek.addEventListener('keydown', function (event) {
      if (event.key === 'Home') self.video.currentTime = 0;
      else if (event.key === 'End' && isFinite(self.video.duration)) self.video.currentTime = self.video.duration - 1;
    });
  };

  // A frame of that moment when the accelerator holds its fragment; nothing otherwise.
  PlayerView.prototype.thumbnail = function (time) {
    var self = this, client = this.client;
    if (!client) return;
    client.preview(time).then(function (stored) {
      if (self.client !== client || self.hover.hidden) return;
      if (stored) self.thumbs.show(stored, time);
      else self.thumbs.hide();
    });
  };

  PlayerView.prototype.bindVideo = function () {
    var self = this, video = this.video, volumeSave = null;
    video.addEventListener('timeupdate', function () {
      self.paintTime();
      if (!video.paused && !video.seeking && self.throttle && self.throttle.advance(video.currentTime)) self.writeHistory();
    });
    video.addEventListener('seeking', function () {
      if (self.marks && self.marks.firstFrame) {
        self.marks.seekStart = performance.now();
        self.marks.seekEnd = null;
      }
      if (self.throttle) self.throttle.rebase();
      if (self.client) self.client.prioritize(video.currentTime);
    });
    video.addEventListener('progress', function () { self.paintBuffered(); });
    // When the first frame, and the first frame after a seek, are there (for the status of speed).
    video.addEventListener('loadeddata', function () {
      if (self.marks && !self.marks.firstFrame) self.marks.firstFrame = performance.now() - self.marks.opened;
    });
    video.addEventListener('seeked', function () {
      var marks = self.marks;
      if (marks && marks.seekStart !== null && marks.seekEnd === null) marks.seekEnd = performance.now() - marks.seekStart;
    });
    video.addEventListener('play', function () { setIcon(self.playButton, 'pause'); });
    video.addEventListener('pause', function () { setIcon(self.playButton, 'play'); });
    video.addEventListener('playing', function () { self.hideMessage(); });
    video.addEventListener('ended', function () {
      self.writeHistory();
      if (self.client) self.client.end();
      self.offerNext();
    });
    video.addEventListener('error', function () {
      if (self.hls || !video.error) return;
      self.fail(logic.mediaErrorText(video.error.code));
    });
    video.addEventListener('volumechange', function () {
      setIcon(self.muteButton, video.muted || video.volume === 0 ? 'muted' : 'sound');
      self.volume.value = String(video.muted ? 0 : video.volume);
      clearTimeout(volumeSave);
      volumeSave = setTimeout(function () {
        KQ.invoke('set_volume', {volume: video.volume}).catch(function () {});
      }, 400);
    });
  };

  // --- the play route ---

  PlayerView.prototype.play = function (line, episode, position) {
    var self = this, lines = this.lines;
    if (!lines[line] || !lines[line].episodes[episode]) return;
    this.stop();
    var token = ++this.token;
    this.lineAt = line;
    this.episodeAt = episode;
    this.listLine = line;
    this.paintList();
    this.resume = position || 0;
    this.marks = {opened: performance.now(), firstFrame: null, seekStart: null, seekEnd: null};
    this.throttle = logic.historyThrottle(HISTORY_EVERY);
    this.hideMessage();
    this.cancelNext();
    var ep = lines[line].episodes[episode];
    this.episode = ep;
    this.title.textContent = (this.info.name ? this.info.name + ' · ' : '') + ep.title +
      (lines.length > 1 ? ' · ' + lines[line].name : '');
    var route = logic.playRoute(ep.url, parsesEnabled());
    this.route = route;
    if (route !== 'resolve') {
      this.start({kind: route, url: ep.url, manifest: null});
      return;
    }
    this.say('正在解析播放地址……');
    KQ.invoke('resolve_play_url', {url: ep.url}).then(function (parsed) { return parsed; }, function () { return null; })
      .then(function (parsed) {
        if (token !== self.token) return;
        self.parsed = parsed;
        self.hideMessage();
        self.start(logic.afterResolve(ep.url, parsed));
      });
  };

  PlayerView.prototype.start = function (target) {
    this.target = target;
    if (target.kind === 'direct') this.startDirect(target.url);
    else this.startHls(target.url, target.manifest);
  };

  PlayerView.prototype.startDirect = function (url) {
    this.video.src = url;
    var p = this.video.play();
    if (p && p.catch) p.catch(function () {});
  };

  PlayerView.prototype.startHls = function (url, manifest) {
    var self = this, video = this.video;
    if (!KQ.segfast.supported()) {
      this.fail('这个窗口不能播放 HLS（缺少 H.264/AAC 解码组件 gstreamer1.0-libav）');
      return;
    }
    var client = this.client = KQ.segfast.client(KQ.invoke);
    var set = this.loaderSet = KQ.segfast.loaders(client, manifest);
    var hls = this.hls = new Hls({autoStartLoad: false, fLoader: set.fLoader, loader: set.loader,
      pLoader: set.pLoader, maxBufferLength: 30, backBufferLength: 60});
    client.hls = hls;
    var started = false, first = true, recovered = false;
    hls.on(Hls.Events.MANIFEST_PARSED, function (event, data) {
      if (data.levels[0] && data.levels[0].details) return;  // a media playlist: its level follows at once
      started = true;
      hls.startLoad(-1);
    });
    hls.on(Hls.Events.LEVEL_LOADED, function (event, data) {
      var at = first ? logic.resumeSeconds(self.resume, data.details.totalduration) : video.currentTime;
      if (data.level === hls.loadLevel || first) self.details = data.details;
      client.follow(data.level, data.details, at);
      if (!started) {
        started = true;
        hls.startLoad(at);
      } else if (first && at > 0) {
        video.currentTime = at;
      }
      first = false;
    });
    hls.on(Hls.Events.LEVEL_SWITCHED, function (event, data) {
      var level = hls.levels[data.level];
      if (level && level.details) {
        self.details = level.details;
        client.follow(data.level, level.details, video.currentTime);
      }
    });
    hls.on(Hls.Events.ERROR, function (event, data) {
      if (!data.fatal) return;
      if (data.details === 'manifestParsingError' && !logic.isHls(url) && self.route === 'hls') {
        self.stop();  // not a playlist after all: perhaps a video file the element can play
        self.startDirect(url);
        return;
      }
      if (data.type === Hls.ErrorTypes.MEDIA_ERROR && !recovered) {
        recovered = true;
        hls.recoverMediaError();
        return;
      }
      self.fail(logic.hlsErrorText(data));
    });
    hls.attachMedia(video);
    hls.loadSource(url);
  };

  // Ends what plays now: the history write, the session, hls.js, the element's source.
  PlayerView.prototype.stop = function () {
    if (this.throttle && this.throttle.leave()) this.writeHistory();
    this.throttle = null;
    if (this.client) this.client.close();
    this.client = null;
    if (this.hls) this.hls.destroy();
    this.hls = null;
    this.thumbs.stop();
    this.details = null;
    this.held.textContent = '';
    this.status.textContent = '';
    if (this.video.getAttribute('src')) {
      this.video.removeAttribute('src');
      this.video.load();
    }
  };

  PlayerView.prototype.writeHistory = function () {
    var video = this.video, ep = this.episode, info = this.info;
    if (!ep || !(video.duration > 0)) return;
    var line = this.lines[this.lineAt];
    var record = {key: KQ.library.historyKey(info.source, info.id, ep.title), source: info.source, id: info.id,
      name: info.name || '', pic: info.pic || '', remarks: info.remarks || '', line: line ? line.name : '',
      progress: logic.progressOf(video.currentTime, video.duration), ts: Date.now()};
    KQ.library.recordHistory(record).catch(function () {});
  };

  // --- errors, auto-next ---

  PlayerView.prototype.say = function (text) {
    KQ.clear(this.message).appendChild(h('p', {text: text}));
    this.message.hidden = false;
  };

  PlayerView.prototype.flash = function (text) {
    var self = this;
    this.say(text);
    setTimeout(function () { if (!self.error) self.hideMessage(); }, 2500);
  };

  PlayerView.prototype.hideMessage = function () {
    this.error = '';
    this.message.hidden = true;
  };

  PlayerView.prototype.fail = function (text) {
    var self = this, other = logic.otherLine(this.lines, this.lineAt, this.episodeAt);
    var progress = logic.progressOf(this.video.currentTime, this.video.duration);
    this.stop();
    this.error = text;
    KQ.clear(this.message).appendChild(h('p', {className: 'pl-error', text: '无法播放：' + text}));
    this.message.appendChild(h('div', {className: 'pl-actions'}, [
      h('button', {type: 'button', text: '重试', onclick: function () { self.play(self.lineAt, self.episodeAt, progress); }}),
      other ? h('button', {type: 'button', className: 'primary', text: '换线路',
        onclick: function () { self.play(other.line, other.episode, progress); }}) : null]));
    this.message.hidden = false;
  };

  PlayerView.prototype.offerNext = function () {
    var self = this, next = logic.neighbour(this.lines, this.lineAt, this.episodeAt, 1);
    if (!next || !this.defaults.autoNext) return;
    var title = this.lines[next.line].episodes[next.episode].title;
    var countdown = this.countdown = logic.countdown(this.defaults.autoNextDelay, Date.now());
    var text = h('span');
    KQ.clear(this.countdownBox);
    this.countdownBox.appendChild(text);
    this.countdownBox.appendChild(h('button', {type: 'button', className: 'primary', text: '立即播放',
      onclick: function () { self.play(next.line, next.episode, 0); }}));
    this.countdownBox.appendChild(h('button', {type: 'button', className: 'pl-cancel', text: '取消',
      onclick: function () { self.cancelNext(); }}));
    this.countdownBox.hidden = false;
    function tick() {
      if (self.countdown !== countdown || countdown.cancelled()) return;
      if (countdown.due(Date.now())) {
        self.play(next.line, next.episode, 0);
        return;
      }
      text.textContent = countdown.remaining(Date.now()) + ' 秒后播放下一集：' + title;
      self.countdownTimer = setTimeout(tick, 200);
    }
    tick();
  };

  PlayerView.prototype.cancelNext = function () {
    if (this.countdown) this.countdown.cancel();
    this.countdown = null;
    clearTimeout(this.countdownTimer);
    this.countdownBox.hidden = true;
  };

  PlayerView.prototype.step = function (direction) {
    var to = logic.neighbour(this.lines, this.lineAt, this.episodeAt, direction);
    if (to) this.play(to.line, to.episode, 0);
  };

  // --- controls ---

  PlayerView.prototype.toggle = function () {
    var video = this.video;
    if (video.paused) {
      var p = video.play();
      if (p && p.catch) p.catch(function () {});
    } else {
      video.pause();
    }
  };

  PlayerView.prototype.setSpeed = function (rate) {
    this.video.defaultPlaybackRate = this.video.playbackRate = rate;
    var s = settings();
    if (!KQ.state || s.speed === rate) return;
    var next = Object.assign({}, s, {speed: rate});
    KQ.change('set_settings', {s: next}).catch(function () {});
  };

  PlayerView.prototype.fullscreen = function () {
    if (fullscreenElement()) {
      (document.exitFullscreen || document.webkitExitFullscreen).call(document);
      return;
    }
    var el = this.stage;
    var request = el.requestFullscreen || el.webkitRequestFullscreen;
    if (request) {
      var p = request.call(el);
      if (p && p.catch) p.catch(function () {});
    }
  };

  PlayerView.prototype.pip = function () {
    var video = this.video;
    if (document.pictureInPictureEnabled) {
      var p = document.pictureInPictureElement ? document.exitPictureInPicture() : video.requestPictureInPicture();
      if (p && p.catch) p.catch(function () {});
    } else if (video.webkitSetPresentationMode) {
      video.webkitSetPresentationMode(video.webkitPresentationMode === 'picture-in-picture' ? 'inline' : 'picture-in-picture');
    }
  };

  PlayerView.prototype.wake = function () {
    var stage = this.stage;
    stage.classList.remove('idle');
    clearTimeout(this.idleTimer);
    this.idleTimer = setTimeout(function () { stage.classList.add('idle'); }, CONTROLS_HIDE_MS);
  };

  PlayerView.prototype.key = function (event) {
    if (event.ctrlKey || event.altKey || event.metaKey || typing(event.target)) return;
    var video = this.video, tv = Boolean(settings().tv_mode), key = event.key;
    this.wake();
    if (tv && /^Arrow/.test(key)) {
      event.preventDefault();
      this.moveFocus(key === 'ArrowLeft' || key === 'ArrowUp' ? -1 : 1);
      return;
    }
    var handled = true;
    if (key === ' ' || key === 'Spacebar') {
      if (event.target && event.target.tagName === 'BUTTON') return;
      this.toggle();
    } else if (key === 'ArrowLeft') video.currentTime = Math.max(0, video.currentTime - 5);
    else if (key === 'ArrowRight') video.currentTime = Math.min(video.duration || 0, video.currentTime + 5);
    else if (key === 'ArrowUp') video.volume = Math.min(1, video.volume + 0.1);
    else if (key === 'ArrowDown') video.volume = Math.max(0, video.volume - 0.1);
    else if (key === 'f' || key === 'F') this.fullscreen();
    else if (key === 'm' || key === 'M') video.muted = !video.muted;
    else if (key === 'n' || key === 'N') this.step(1);
    else if (key === 'Escape') {
      if (fullscreenElement()) this.fullscreen();
      else KQ.closePlayer();
    } else handled = false;
    if (handled) event.preventDefault();
  };

  // tv_mode: arrows walk the player's controls in order.
  PlayerView.prototype.moveFocus = function (direction) {
    var nodes = Array.prototype.filter.call(this.stage.querySelectorAll('button, input, select, [tabindex="0"]'),
      function (node) { return !node.disabled && !node.closest('[hidden]') && node.getBoundingClientRect().width > 0; });
    if (!nodes.length) return;
    var at = nodes.indexOf(document.activeElement);
    var next = at < 0 ? 0 : (at + direction + nodes.length) % nodes.length;
    nodes[next].focus();
  };

  // --- painting and timers ---

  PlayerView.prototype.paintTime = function () {
    var video = this.video, d = video.duration;
    this.time.textContent = logic.timeText(video.currentTime) + ' / ' + logic.timeText(isFinite(d) ? d : 0);
    this.played.style.width = (d > 0 && isFinite(d) ? Math.min(100, video.currentTime / d * 100) : 0) + '%';
  };

  function paintSpans(layer, spans, duration) {
    KQ.clear(layer);
    if (!(duration > 0) || !isFinite(duration)) return;
    spans.forEach(function (span) {
      var left = Math.max(0, span[0] / duration * 100), right = Math.min(100, span[1] / duration * 100);
      if (right <= left) return;
      var part = document.createElement('div');
      part.className = 'pl-span';
      part.style.left = left + '%';
      part.style.width = (right - left) + '%';
      layer.appendChild(part);
    });
  }

  PlayerView.prototype.paintBuffered = function () {
    var b = this.video.buffered, spans = [];
    for (var i = 0; i < b.length; i++) spans.push([b.start(i), b.end(i)]);
    paintSpans(this.buffered, spans, this.video.duration);
  };

  PlayerView.prototype.poll = function () {
    var self = this, client = this.client;
    if (!client || this.video.paused) return;
    client.poll().then(function (result) {
      if (!result || self.client !== client) return;
      self.heldRanges = result.ranges;
      paintSpans(self.held, result.ranges, self.video.duration);
      self.status.textContent = result.text;
    });
  };

  PlayerView.prototype.bufferedAhead = function () {
    var b = this.video.buffered, t = this.video.currentTime;
    for (var i = 0; i < b.length; i++) {
      if (b.start(i) <= t + 0.05 && b.end(i) > t) return b.end(i) - t;
    }
    return 0;
  };

  // The first-TS stall: re-seek to the same place after about 1 s without progress.
  PlayerView.prototype.watch = function () {
    var video = this.video;
    if (!this.watchdog) this.watchdog = logic.stallWatch(1000);
    var stuck = this.watchdog.sample(performance.now(), {currentTime: video.currentTime, paused: video.paused,
      ended: video.ended, bufferedAhead: this.bufferedAhead()});
    if (stuck) {
      this.kicks++;
      video.currentTime = video.currentTime;
    }
  };

  PlayerView.prototype.leave = function () {
    if (this.left) return;
    this.left = true;
    this.cancelNext();
    this.stop();
    this.timers.forEach(clearInterval);
    clearTimeout(this.idleTimer);
    document.removeEventListener('keydown', this.onKey);
    global.removeEventListener('hashchange', this.onHash);
    if (fullscreenElement()) this.fullscreen();
    KQ.clear(this.box);
  };

  // What the player does now, for the status line and the window tests.
  PlayerView.prototype.snapshot = function () {
    var s = this.client && this.client.session;
    return {line: this.lineAt, episode: this.episodeAt, route: this.route, target: this.target || null,
      session: s ? s.id : null, level: s ? s.level : null, sessionWhy: s ? s.why : '',
      loads: this.loaderSet ? this.loaderSet.counters : null, kicks: this.kicks, error: this.error,
      currentTime: this.video.currentTime, duration: this.video.duration, paused: this.video.paused,
      countdown: this.countdown ? this.countdown.remaining(Date.now()) : null, marks: this.marks};
  };

  var current = null;

  KQ.player = {
    open: function (request) {
      if (current) current.leave();
      current = new PlayerView(request);
    },
    close: function () {
      if (current) current.leave();
      current = null;
      KQ.segfast.endAll();
    },
    snapshot: function () { return current ? current.snapshot() : null; }
  };
})(typeof window !== 'undefined' ? window : globalThis);
