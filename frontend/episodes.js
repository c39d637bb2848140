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
})(typeof window !== 'undefined' ? window : globalThis);
