// Catalogue views: home, category, search and a title's detail, with the cards they share and the
// covers loaded lazily through `cover`.
'use strict';

(function (global) {
  // Pure parts, shared with the node tests.
  var logic = {
    // Classes with a `type_pid` are children: grouped under their parent (when the list holds it),
    // in the order the parents first appear. Answers [{id, name, children: [class]}]; a group of
    // classes without a parent in the list has an empty name; top classes without children form
    // one group of their own.
    groupClasses: function (classes) {
      var byId = {};
      (classes || []).forEach(function (c) { byId[String(c.type_id)] = c; });
      var groups = [], index = {}, loose = [];
      (classes || []).forEach(function (c) {
        var pid = c.type_pid === undefined || c.type_pid === null ? '' : String(c.type_pid);
        if (pid === '' || pid === '0') return;
        if (!(pid in index)) {
          var parent = byId[pid];
          index[pid] = groups.length;
          groups.push({id: pid, name: parent ? String(parent.type_name) : '', children: []});
        }
        groups[index[pid]].children.push(c);
      });
      (classes || []).forEach(function (c) {
        var pid = c.type_pid === undefined || c.type_pid === null ? '' : String(c.type_pid);
        if ((pid === '' || pid === '0') && !(String(c.type_id) in index)) loose.push(c);
      });
      if (loose.length) groups.unshift({id: '', name: '', children: loose});
      return groups;
    },

    // The page buttons to show: first, last, and a window around the current one; 0 marks a gap.
    pageWindow: function (page, pagecount, span) {
      span = span || 2;
      var count = Math.max(1, Number(pagecount) || 1);
      var at = Math.min(Math.max(1, Number(page) || 1), count);
      var pages = [];
      for (var p = 1; p <= count; p++) {
        if (p === 1 || p === count || Math.abs(p - at) <= span) {
          if (pages.length && p - pages[pages.length - 1] > 1) pages.push(0);
          pages.push(p);
        }
      }
      return pages;
    },

    // One search answer per source, in source order, as groups; sources without a card stay out.
    // `answers` maps a source name to its cards (or is missing while the source has not answered).
    searchGroups: function (sources, answers) {
      var groups = [];
      sources.forEach(function (s) {
        var cards = answers[s.name];
        if (cards && cards.length) groups.push({source: s.name, label: s.label || s.name, items: cards});
      });
      return groups;
    },

    // The skipped sources to explain: searched-for names that the backend marks unsupported.
    skippedSources: function (sources, unsupported) {
      var marked = {};
      (unsupported || []).forEach(function (name) { marked[name] = true; });
      return sources.filter(function (s) { return marked[s.name]; })
        .map(function (s) { return s.label || s.name; });
    },

    // A description as plain text: sites send it as HTML (paragraphs, breaks, entities), and the page
    // shows it as text, so tags go and line breaks stay. The result is still inserted as text.
    plainText: function (html) {
      var named = {nbsp: ' ', amp: '&', lt: '<', gt: '>', quot: '"', apos: "'", ldquo: '“', rdquo: '”',
        hellip: '…', mdash: '—'};
      return String(html || '')
        .replace(/<\s*(br|\/p|\/div|\/li)\b[^>]*>/gi, '\n')
        .replace(/<[^>]*>/g, '')
        .replace(/&(#x[0-9a-f]+|#\d+|[a-z]+);/gi, function (all, code) {
          if (code[0] === '#') {
            var n = code[1] === 'x' || code[1] === 'X' ? parseInt(code.slice(2), 16) : parseInt(code.slice(1), 10);
            return n > 0 && n < 0x110000 ? String.fromCodePoint(n) : all;
          }
          return Object.prototype.hasOwnProperty.call(named, code.toLowerCase()) ? named[code.toLowerCase()] : all;
        })
        .replace(/[ \t\u00a0]+/g, ' ')
        .replace(/ *\n[ \n]*/g, '\n')
        .trim();
    },

    // A runner that starts at most `limit` jobs at a time, in the order they were queued.
    pool: function (limit) {
      var running = 0, queue = [];
      function next() {
        while (running < limit && queue.length) {
          var job = queue.shift();
          running++;
          Promise.resolve().then(job.work).then(job.resolve, job.reject).then(function () {
            running--;
            next();
          });
        }
      }
      return {
        run: function (work) {
          return new Promise(function (resolve, reject) {
            queue.push({work: work, resolve: resolve, reject: reject});
            next();
          });
        },
        running: function () { return running; },
        waiting: function () { return queue.length; }
      };
    }
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = logic;
    return;
  }

  var KQ = global.KQ;
  var h = KQ.h;
  KQ.catalogLogic = logic;

  // --- covers: a data URL per picture address, fetched lazily and a few at a time ---

  var coverPool = logic.pool(6);
  var coverMemory = {};
  var coverObserver = null;

  function loadCover(img) {
    var url = img.getAttribute('data-cover');
    if (!url) return;
    img.removeAttribute('data-cover');
    if (!coverMemory[url]) {
      coverMemory[url] = coverPool.run(function () { return KQ.invoke('cover', {url: url}); });
    }
    coverMemory[url].then(function (data) {
      if (typeof data === 'string' && data.indexOf('data:image/') === 0) {
        img.src = data;
        img.classList.add('loaded');
      }
    }, function () { delete coverMemory[url]; });
  }

  KQ.watchCover = function (img, url) {
    if (!url) return;
    img.setAttribute('data-cover', url);
    if (!coverObserver) {
      coverObserver = new IntersectionObserver(function (entries) {
        entries.forEach(function (entry) {
          if (!entry.isIntersecting) return;
          coverObserver.unobserve(entry.target);
          loadCover(entry.target);
        });
      }, {rootMargin: '300px'});
    }
    coverObserver.observe(img);
  };

  // --- cards ---

  KQ.detailHash = function (source, id) {
    return KQ.routes.build('detail', {source: source, id: id});
  };

  // One card: poster with the remarks as a badge, the title, the source's label, a favourite toggle.
  KQ.card = function (item, options) {
    options = options || {};
    var img = h('img', {alt: '', loading: 'lazy', decoding: 'async'});
    KQ.watchCover(img, item.pic);
    var poster = h('div', {className: 'poster'}, [img,
      item.remarks ? h('span', {className: 'remarks', text: item.remarks}) : null]);
    var link = h('a', {className: 'card-link', href: KQ.detailHash(item.source, item.id), title: item.name},
      [poster, h('div', {className: 'title', text: item.name}),
        h('div', {className: 'meta', text: options.meta !== undefined ? options.meta :
          KQ.sourceLabel(item.source) + (item.year ? ' · ' + item.year : '')})]);
    var card = h('div', {className: 'card'}, [link]);
    if (KQ.library) card.appendChild(KQ.library.favoriteButton(item, true));
    if (options.extra) card.appendChild(options.extra);
    return card;
  };

  // Large lists go in a chunk per frame, so no single task holds the page for long; the first chunk
  // fills the screen at once. A newer fill of the same grid stops an older one.
  var FIRST_CHUNK = 48, CHUNK = 96;
  function fillGrid(grid, items, options) {
    var run = (grid._fillRun || 0) + 1;
    grid._fillRun = run;
    function append(from, to) {
      var fragment = document.createDocumentFragment();
      for (var i = from; i < to; i++) fragment.appendChild(KQ.card(items[i], options));
      grid.appendChild(fragment);
    }
    KQ.clear(grid);
    append(0, Math.min(items.length, FIRST_CHUNK));
    var at = FIRST_CHUNK;
    function next() {
      if (grid._fillRun !== run || at >= items.length) return;
      append(at, Math.min(items.length, at + CHUNK));
      at += CHUNK;
      requestAnimationFrame(next);
    }
    if (at < items.length) requestAnimationFrame(next);
  }
  KQ.fillGrid = fillGrid;

  function noSources(section) {
    section.appendChild(KQ.emptyState('还没有视频源 — 去设置里添加，或导入 TVBox 配置',
      h('a', {className: 'button', href: '#/settings', text: '去设置'})));
  }

  // --- home: one row per enabled source, each filled as its source answers ---

  KQ.views.home = {
    render: function (section) {
      KQ.clear(section);
      var sources = KQ.enabledSources();
      if (!sources.length) return noSources(section);
      KQ.metrics.homeStart = performance.now();
      KQ.metrics.homeRows = [];
      sources.forEach(function (source) {
        var grid = h('div', {className: 'row-grid'}, KQ.skeletonCards(6));
        var note = h('p', {className: 'msg', hidden: true});
        var row = h('section', {className: 'row', 'data-source': source.name}, [
          h('header', {className: 'row-head'}, [
            h('h2', {text: source.label || source.name}),
            h('a', {className: 'more', href: KQ.routes.build('category', {source: source.name}), text: '更多'})
          ]), grid, note]);
        section.appendChild(row);
        KQ.invoke('home', {sourceName: source.name}).then(function (cards) {
          var answered = performance.now();
          if (!cards.length) {
            KQ.clear(grid);
            KQ.say(note, '这个视频源暂时没有返回影片');
          } else {
            fillGrid(grid, cards);
          }
          requestAnimationFrame(function () {
            KQ.metrics.homeRows.push({source: source.name, answered: answered,
              shown: performance.now(), cards: cards.length});
          });
        }, function (reason) {
          KQ.clear(grid);
          KQ.say(note, KQ.messageOf(reason), 'error');
        });
      });
    }
  };

  // --- category: a source picker, its classes grouped by parent, pages of one class ---

  KQ.views.category = {
    render: function (section, params) {
      var sources = KQ.enabledSources();
      var sourceName = params.source || (sources[0] && sources[0].name);
      // Another class or page of the source on screen: the class list stays, only the grid changes.
      var shown = section._kept;
      if (shown && shown.source === sourceName && shown.classes && section.contains(shown.body)) {
        var typeId = params.type || String(shown.classes[0].type_id);
        Array.prototype.forEach.call(section.querySelectorAll('.chip'), function (chip) {
          chip.classList.toggle('current', chip.getAttribute('data-type') === typeId);
        });
        browse(shown.body, sourceName, typeId, Number(params.page) || 1);
        return;
      }
      section._kept = null;
      KQ.clear(section);
      if (!sources.length) return noSources(section);
      var picker = h('select', {className: 'source-picker', 'aria-label': '视频源'},
        sources.map(function (s) {
          return h('option', {value: s.name, text: s.label || s.name, selected: s.name === sourceName});
        }));
      picker.value = sourceName;
      picker.addEventListener('change', function () { KQ.go('category', {source: picker.value}); });
      var classBox = h('div', {className: 'classes'}, [h('span', {className: 'muted', text: '正在读取分类……'})]);
      var body = h('div', {className: 'browse'});
      section.appendChild(h('header', {className: 'view-head'}, [h('h1', {text: '分类'}), picker]));
      section.appendChild(classBox);
      section.appendChild(body);
      KQ.invoke('classes', {sourceName: sourceName}).then(function (classes) {
        KQ.clear(classBox);
        if (!classes.length) {
          classBox.appendChild(h('span', {className: 'muted', text: '这个视频源没有返回分类'}));
          return;
        }
        var typeId = params.type || String(classes[0].type_id);
        section._kept = {source: sourceName, classes: classes, body: body};
        logic.groupClasses(classes).forEach(function (group) {
          classBox.appendChild(h('div', {className: 'class-group'}, [
            group.name ? h('span', {className: 'group-name', text: group.name}) : null,
            h('div', {className: 'chips'}, group.children.map(function (c) {
              var id = String(c.type_id);
              return h('a', {className: 'chip' + (id === typeId ? ' current' : ''), 'data-type': id,
                href: KQ.routes.build('category', {source: sourceName, type: id}), text: c.type_name});
            }))]));
        });
        browse(body, sourceName, typeId, Number(params.page) || 1);
      }, function (reason) {
        KQ.clear(classBox);
        classBox.appendChild(h('p', {className: 'msg error', text: KQ.messageOf(reason)}));
      });
    }
  };

  function browse(body, sourceName, typeId, page) {
    var grid = h('div', {className: 'grid'}, KQ.skeletonCards(12));
    KQ.clear(body).appendChild(grid);
    KQ.invoke('browse', {sourceName: sourceName, typeId: typeId, page: page}).then(function (reply) {
      if (reply.error) {
        KQ.clear(body).appendChild(h('div', {className: 'empty'}, [
          h('p', {className: 'msg error', text: reply.error}),
          h('button', {type: 'button', text: '重新加载', onclick: function () {
            browse(body, sourceName, typeId, page);
          }})]));
        return;
      }
      if (!reply.items.length) {
        KQ.clear(body).appendChild(KQ.emptyState('这个分类里暂时没有影片'));
        return;
      }
      var started = performance.now();
      fillGrid(grid, reply.items);
      KQ.metrics.browseCards = reply.items.length;
      KQ.metrics.browseFill = performance.now() - started;
      body.appendChild(pager(sourceName, typeId, reply.page, reply.pagecount, reply.total));
    });
  }

  function pager(sourceName, typeId, page, pagecount, total) {
    var nav = h('nav', {className: 'pager', 'aria-label': '翻页'});
    function link(p, text, current) {
      return h('a', {className: 'page' + (current ? ' current' : ''), text: text,
        href: KQ.routes.build('category', {source: sourceName, type: typeId, page: p})});
    }
    if (page > 1) nav.appendChild(link(page - 1, '上一页'));
    logic.pageWindow(page, pagecount).forEach(function (p) {
      nav.appendChild(p === 0 ? h('span', {className: 'gap', text: '…'}) : link(p, String(p), p === page));
    });
    if (page < pagecount) nav.appendChild(link(page + 1, '下一页'));
    nav.appendChild(h('span', {className: 'muted', text: '共 ' + total + ' 部 · 第 ' + page + '/' + Math.max(1, pagecount) + ' 页'}));
    return nav;
  }

  // --- search: one call per source at once, grouped by source, skipped sources explained ---

  KQ.views.search = {
    render: function (section, params) {
      KQ.clear(section);
      var wd = params.wd || '';
      document.getElementById('search-input').value = wd;
      if (!wd) {
        section.appendChild(KQ.emptyState('输入片名搜索所有视频源（按 / 或 Ctrl+K）'));
        return;
      }
      var sources = KQ.enabledSources();
      if (!sources.length) return noSources(section);
      var status = h('p', {className: 'muted', text: '正在搜索 ' + sources.length + ' 个视频源……'});
      var results = h('div', {className: 'search-results'});
      var skipped = h('p', {className: 'msg notice', hidden: true});
      section.appendChild(h('header', {className: 'view-head'}, [h('h1', {text: '搜索：' + wd}), status]));
      section.appendChild(skipped);
      section.appendChild(results);
      var answers = {}, failures = [], pending = sources.length;
      function redraw() {
        KQ.clear(results);
        logic.searchGroups(sources, answers).forEach(function (group) {
          results.appendChild(h('section', {className: 'row'}, [
            h('header', {className: 'row-head'}, [h('h2', {text: group.label}),
              h('span', {className: 'muted', text: group.items.length + ' 部'})]),
            (function () { var g = h('div', {className: 'grid'}); fillGrid(g, group.items); return g; })()]));
        });
      }
      function done() {
        var found = Object.keys(answers).reduce(function (n, k) { return n + answers[k].length; }, 0);
        status.textContent = found ? '找到 ' + found + ' 部' : '没有找到 “' + wd + '”';
        if (failures.length) status.textContent += '；' + failures.join('；');
        KQ.invoke('search_unsupported').then(function (names) {
          var labels = logic.skippedSources(sources, names);
          if (labels.length) {
            KQ.say(skipped, '以下视频源不支持按关键词搜索，已跳过：' + labels.join('、'), 'notice');
          }
        }, function () {});
      }
      sources.forEach(function (source) {
        KQ.invoke('search', {wd: wd, sourceName: source.name}).then(function (cards) {
          answers[source.name] = cards;
          redraw();
        }, function (reason) {
          failures.push((source.label || source.name) + '：' + KQ.messageOf(reason));
        }).then(function () {
          if (--pending === 0) done();
        });
      });
    }
  };

  // --- detail: the title's texts, its play lines as tabs and the episode grid ---

  function field(label, value) {
    return value ? h('div', {className: 'field'}, [h('span', {className: 'label', text: label}),
      h('span', {text: value})]) : null;
  }

  KQ.views.detail = {
    render: function (section, params) {
      KQ.clear(section);
      var source = params.source || '', id = params.id || '';
      var head = h('div', {className: 'detail-head'}, [h('div', {className: 'poster big skeleton'}),
        h('div', {className: 'detail-text'}, [h('p', {className: 'muted', text: '正在读取……'})])]);
      var linesBox = h('div', {className: 'lines'});
      var msg = h('p', {className: 'msg', hidden: true});
      section.appendChild(head);
      section.appendChild(msg);
      section.appendChild(linesBox);
      var vodCall = KQ.invoke('detail', {sourceName: source, id: id});
      var linesCall = KQ.invoke('play_lines', {sourceName: source, id: id});
      vodCall.then(function (vod) {
        if (!vod) {
          KQ.clear(head).appendChild(h('p', {className: 'msg error', text: '视频源 ' + source + ' 不存在或已停用'}));
          return;
        }
        showHead(head, vod, source);
      }, function (reason) {
        KQ.clear(head).appendChild(h('div', {className: 'empty'}, [
          h('p', {className: 'msg error', text: KQ.messageOf(reason)}),
          h('button', {type: 'button', text: '重新加载', onclick: function () {
            KQ.views.detail.render(section, params);
          }})]));
      });
      Promise.all([vodCall.catch(function () { return null; }), linesCall]).then(function (both) {
        showLines(linesBox, msg, both[0], both[1], source, id);
      }, function (reason) {
        KQ.say(msg, KQ.messageOf(reason), 'error');
      });
    }
  };

  function showHead(head, vod, source) {
    var img = h('img', {alt: ''});
    KQ.watchCover(img, vod.vod_pic);
    var synopsis = logic.plainText(vod.vod_content);
    var content = h('p', {className: 'synopsis clamped', text: synopsis});
    var more = h('button', {type: 'button', className: 'link', text: '展开', onclick: function () {
      var open = content.classList.toggle('clamped');
      more.textContent = open ? '展开' : '收起';
    }});
    var item = {source: source, id: String(vod.vod_id), name: vod.vod_name, pic: vod.vod_pic,
      remarks: vod.vod_remarks};
    KQ.clear(head);
    head.appendChild(h('div', {className: 'poster big'}, [img]));
    head.appendChild(h('div', {className: 'detail-text'}, [
      h('h1', {className: 'detail-title', text: vod.vod_name}),
      h('div', {className: 'facts'}, [vod.vod_remarks ? h('span', {className: 'tag', text: vod.vod_remarks}) : null,
        vod.vod_year ? h('span', {text: vod.vod_year}) : null,
        vod.vod_area ? h('span', {text: vod.vod_area}) : null,
        vod.type_name ? h('span', {text: vod.type_name}) : null,
        vod.vod_douban_score && vod.vod_douban_score !== '0' ? h('span', {text: '豆瓣 ' + vod.vod_douban_score}) : null,
        h('span', {className: 'muted', text: KQ.sourceLabel(source)})]),
      field('导演', vod.vod_director), field('主演', vod.vod_actor),
      synopsis ? content : null, synopsis ? more : null,
      h('div', {className: 'actions', id: 'detail-actions'}, [KQ.library.favoriteButton(item, false)])]));
  }

  function showLines(box, msg, vod, lines, source, id) {
    KQ.clear(box);
    if (!lines.length) {
      box.appendChild(KQ.emptyState('这部影片没有可播放的线路'));
      return;
    }
    var last = KQ.library.lastWatched(source, id);
    var lineAt = 0;
    if (last) {
      lines.forEach(function (line, i) { if (line.name === last.line) lineAt = i; });
    }
    var tabs = h('div', {className: 'tabs', role: 'tablist'});
    var grid = h('div', {className: 'episodes'});
    var info = {source: source, id: id, name: vod ? vod.vod_name : '', pic: vod ? vod.vod_pic : '',
      remarks: vod ? vod.vod_remarks : ''};
    function play(lineIndex, episodeIndex, position) {
      KQ.openPlayer({source: source, id: id, vod: vod, info: info, lines: lines, line: lineIndex,
        episode: episodeIndex, position: position || 0}, msg);
    }
    function showLine(index) {
      lineAt = index;
      Array.prototype.forEach.call(tabs.children, function (tab, i) {
        tab.classList.toggle('current', i === index);
        tab.setAttribute('aria-selected', i === index ? 'true' : 'false');
      });
      KQ.clear(grid);
      lines[index].episodes.forEach(function (episode, e) {
        var watched = last && last.line === lines[index].name && KQ.library.episodeOf(last) === episode.title;
        grid.appendChild(h('button', {type: 'button', className: 'episode' + (watched ? ' watched' : ''),
          text: episode.title, title: episode.title, onclick: function () { play(index, e, 0); }}));
      });
    }
    lines.forEach(function (line, i) {
      tabs.appendChild(h('button', {type: 'button', role: 'tab', className: 'tab',
        text: line.name + ' (' + line.episodes.length + ')', onclick: function () { showLine(i); }}));
    });
    box.appendChild(h('h2', {text: '播放线路'}));
    box.appendChild(tabs);
    box.appendChild(grid);
    showLine(lineAt);
    var actions = document.getElementById('detail-actions');
    if (last && actions) {
      var resume = KQ.library.resumeTarget(last, lines);
      if (resume) {
        actions.insertBefore(h('button', {type: 'button', className: 'primary', text: '继续播放 ' +
          resume.title + (last.progress > 0 ? ' ' + Math.round(last.progress * 100) + '%' : ''),
          onclick: function () { play(resume.line, resume.episode, last.progress); }}), actions.firstChild);
      }
    }
  }
})(typeof window !== 'undefined' ? window : globalThis);
