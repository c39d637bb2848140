// Library views: watch history (newest first, with the resume place) and favourites; the favourite
// toggle that cards and the detail view share; the history write the player uses.
'use strict';

(function (global) {
  // Pure parts, shared with the node tests.
  var logic = {
    // A favourite's key is the source name, "|" and the film id.
    favoriteKey: function (source, id) { return source + '|' + id; },
    // A history record's key adds "|" and the episode title.
    historyKey: function (source, id, episodeTitle) { return source + '|' + id + '|' + episodeTitle; },
    // The episode title of a history record, from its key.
    episodeOf: function (record) {
      var prefix = record.source + '|' + record.id + '|';
      return record.key.indexOf(prefix) === 0 ? record.key.slice(prefix.length) : '';
    },
    isFavorite: function (favorites, source, id) {
      var key = logic.favoriteKey(source, id);
      return (favorites || []).some(function (r) { return r.key === key; });
    },
    // The newest history record of a title (the list is newest first).
    lastWatched: function (history, source, id) {
      var list = history || [];
      for (var i = 0; i < list.length; i++) {
        if (list[i].source === source && list[i].id === id) return list[i];
      }
      return null;
    },
    // Where "继续播放" leads: the record's line (else the first) and its episode by title.
    resumeTarget: function (record, lines) {
      var episode = logic.episodeOf(record);
      var order = [];
      lines.forEach(function (line, i) { if (line.name === record.line) order.unshift(i); else order.push(i); });
      for (var k = 0; k < order.length; k++) {
        var eps = lines[order[k]].episodes;
        for (var e = 0; e < eps.length; e++) {
          if (eps[e].title === episode) return {line: order[k], episode: e, title: episode};
        }
      }
      return null;
    },
    progressText: function (progress) {
      var p = Number(progress) || 0;
      if (p <= 0) return '未开始';
      if (p >= 0.98) return '已看完';
      return '看到 ' + Math.round(p * 100) + '%';
    },
    favoriteRecord: function (item, now) {
      return {key: logic.favoriteKey(item.source, item.id), source: item.source, id: item.id,
        name: item.name || '', pic: item.pic || '', remarks: item.remarks || '', line: '',
        progress: 0, ts: now};
    },
    // "2026-12-19 09:30" in local time.
    dateText: function (ts) {
      var d = new Date(Number(ts) || 0);
      function two(n) { return (n < 10 ? '0' : '') + n; }
      return d.getFullYear() + '-' + two(d.getMonth() + 1) + '-' + two(d.getDate()) + ' ' +
        two(d.getHours()) + ':' + two(d.getMinutes());
    }
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = logic;
    return;
  }

  var KQ = global.KQ;
  var h = KQ.h;

  function favorites() { return (KQ.state && KQ.state.favorites) || []; }
  function history() { return (KQ.state && KQ.state.history) || []; }

  KQ.library = {
    logic: logic,
    episodeOf: logic.episodeOf,
    resumeTarget: logic.resumeTarget,
    lastWatched: function (source, id) { return logic.lastWatched(history(), source, id); },

    // The star on a card (compact) or the button in the detail view.
    favoriteButton: function (item, compact) {
      var button = h('button', {type: 'button', className: compact ? 'fav-toggle' : 'fav-button'});
      var msg = h('span', {className: 'msg', hidden: true});
      function paint() {
        var on = logic.isFavorite(favorites(), item.source, item.id);
        button.classList.toggle('on', on);
        button.setAttribute('aria-pressed', on ? 'true' : 'false');
        button.textContent = compact ? (on ? '★' : '☆') : (on ? '★ 已收藏' : '☆ 收藏');
        button.title = on ? '取消收藏' : '收藏';
      }
      button.addEventListener('click', function (event) {
        event.preventDefault();
        event.stopPropagation();
        var on = logic.isFavorite(favorites(), item.source, item.id);
        var call = on ? KQ.change('del_favorite', {key: logic.favoriteKey(item.source, item.id)}) :
          KQ.change('add_favorite', {r: logic.favoriteRecord(item, Date.now())});
        KQ.busy(button, msg, function () { return call; }).then(function () {
          paint();
          KQ.invalidate('favorites');
        }, function () {
          if (compact) button.title = msg.textContent;
        });
      });
      paint();
      if (compact) return button;
      return h('span', {className: 'fav-wrap'}, [button, msg]);
    },

    // The player's watch-position write; nothing is recorded while the history setting is off.
    recordHistory: function (record) {
      var settings = (KQ.state && KQ.state.settings) || {};
      if (!settings.history) return Promise.resolve(false);
      return KQ.invoke('add_history', {r: record}).then(function () {
        KQ.invalidate('history');
        return true;
      });
    },
    historyKey: logic.historyKey
  };

  // --- history ---

  KQ.views.history = {
    always: true,
    render: function (section) {
      KQ.clear(section);
      var msg = h('p', {className: 'msg', hidden: true});
      var clearButton = h('button', {type: 'button', text: '清空历史'});
      var list = history();
      section.appendChild(h('header', {className: 'view-head'}, [h('h1', {text: '历史'}),
        list.length ? clearButton : null]));
      section.appendChild(msg);
      if (KQ.state && KQ.state.settings && !KQ.state.settings.history) {
        section.appendChild(h('p', {className: 'msg notice', text: '历史记录已关闭，播放时不会记录（设置 → 播放）'}));
      }
      if (!list.length) {
        section.appendChild(KQ.emptyState('还没有观看记录 — 去首页或搜索找部影片看看'));
        return;
      }
      var confirmed = false;
      clearButton.addEventListener('click', function () {
        if (!confirmed) {
          confirmed = true;
          clearButton.textContent = '确认清空？';
          setTimeout(function () { confirmed = false; clearButton.textContent = '清空历史'; }, 4000);
          return;
        }
        KQ.busy(clearButton, msg, function () { return KQ.change('clear_history'); })
          .then(function () { KQ.views.history.render(section); }, function () {});
      });
      var rows = h('ul', {className: 'history-list'});
      list.forEach(function (record) {
        var img = h('img', {alt: ''});
        KQ.watchCover(img, record.pic);
        var rowMsg = h('span', {className: 'msg', hidden: true});
        var del = h('button', {type: 'button', className: 'icon-button', text: '删除', title: '删除这条记录'});
        del.addEventListener('click', function () {
          KQ.busy(del, rowMsg, function () { return KQ.change('del_history', {key: record.key}); })
            .then(function () { KQ.views.history.render(section); }, function () {});
        });
        var episode = logic.episodeOf(record);
        rows.appendChild(h('li', {className: 'history-row', 'data-key': record.key}, [
          h('a', {className: 'history-link', href: KQ.detailHash(record.source, record.id)}, [
            h('div', {className: 'poster thumb'}, [img]),
            h('div', {className: 'history-text'}, [
              h('div', {className: 'title', text: record.name}),
              h('div', {className: 'meta', text: [episode, record.line, KQ.sourceLabel(record.source)]
                .filter(Boolean).join(' · ')}),
              h('div', {className: 'progress-line'}, [
                h('span', {className: 'bar'}, [h('span', {className: 'fill'})]),
                h('span', {className: 'muted', text: logic.progressText(record.progress) + ' · ' +
                  logic.dateText(record.ts)})])])]),
          del, rowMsg]));
        var fill = rows.lastChild.querySelector('.fill');
        fill.style.width = Math.round(Math.min(1, Math.max(0, Number(record.progress) || 0)) * 100) + '%';
      });
      section.appendChild(rows);
    }
  };

  // --- favourites ---

  KQ.views.favorites = {
    always: true,
    render: function (section) {
      KQ.clear(section);
      var list = favorites();
      section.appendChild(h('header', {className: 'view-head'}, [h('h1', {text: '收藏'}),
        h('span', {className: 'muted', text: list.length ? list.length + ' 部' : ''})]));
      if (!list.length) {
        section.appendChild(KQ.emptyState('还没有收藏 — 在影片详情或卡片上点 ☆ 收藏'));
        return;
      }
      var grid = h('div', {className: 'grid'});
      KQ.fillGrid(grid, list.map(function (r) {
        return {id: r.id, name: r.name, pic: r.pic, remarks: r.remarks, source: r.source};
      }));
      section.appendChild(grid);
    }
  };

  // A favourite removed from a card of the favourites view leaves the grid at once.
  KQ.onState(function () {
    var section = document.getElementById('view-favorites');
    if (section && !section.hidden) KQ.views.favorites.render(section);
  });
})(typeof window !== 'undefined' ? window : globalThis);
