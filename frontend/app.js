// The page's entry: the bridge wrapper and the start view (version and what the state holds).
'use strict';

window.KQ = window.KQ || {};

(function (KQ) {
  // Every backend request goes through the shell's bridge; a missing bridge is a failed call.
  KQ.invoke = function (cmd, args) {
    var bridge = window.__KQ_INTERNALS__;
    if (!bridge || typeof bridge.invoke !== 'function') {
      return Promise.reject('桥接不可用');
    }
    return bridge.invoke(cmd, args === undefined ? {} : args);
  };

  function text(id, value) {
    document.getElementById(id).textContent = value;
  }

  function count(list) {
    return Array.isArray(list) ? list.length : 0;
  }

  function showState(state) {
    var summary = document.getElementById('state-summary');
    summary.textContent = '';
    var settings = state && state.settings ? state.settings : {};
    var rows = [
      ['视频源', count(state && state.sources) + ' 个'],
      ['收藏', count(state && state.favorites) + ' 条'],
      ['历史记录', count(state && state.history) + ' 条'],
      ['解析接口', count(state && state.parses) + ' 个'],
      ['播放速度', settings.speed !== undefined ? String(settings.speed) : '—'],
      ['音量', settings.volume !== undefined ? String(settings.volume) : '—']
    ];
    rows.forEach(function (row) {
      var dt = document.createElement('dt');
      dt.textContent = row[0];
      var dd = document.createElement('dd');
      dd.textContent = row[1];
      summary.appendChild(dt);
      summary.appendChild(dd);
    });
    document.getElementById('state').hidden = false;
  }

  function fail(message) {
    var status = document.getElementById('status');
    status.classList.add('error');
    status.textContent = '出错：' + String(message);
  }

  KQ.start = function () {
    KQ.invoke('version').then(function (version) {
      text('version', 'v' + version);
      return KQ.invoke('get_state');
    }).then(function (state) {
      text('status', '已就绪');
      showState(state);
    }).catch(fail);
  };

  if (document.readyState === 'loading') {
    document.addEventListener('DOMContentLoaded', KQ.start);
  } else {
    KQ.start();
  }
})(window.KQ);
