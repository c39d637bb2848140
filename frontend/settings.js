// The settings and management view: preferences (applied at once), video sources, parse APIs,
// TVBox import and export, the update, caches and the about line.
'use strict';

(function (global) {
  // The eleven settings as the view edits them.
  var FIELDS = [
    {key: 'speed', label: '默认播放速度', kind: 'number', step: 0.25, min: 0.25, max: 4},
    {key: 'volume', label: '默认音量', kind: 'number', step: 0.05, min: 0, max: 1},
    {key: 'auto_next', label: '自动播放下一集', kind: 'bool'},
    {key: 'auto_next_delay', label: '下一集前等待（秒）', kind: 'integer', step: 1, min: 0, max: 600},
    {key: 'history', label: '记录观看历史', kind: 'bool'},
    {key: 'danmu', label: '弹幕', kind: 'bool'},
    {key: 'font_scale', label: '字体缩放', kind: 'number', step: 0.05, min: 0.8, max: 1.5},
    {key: 'tv_mode', label: '电视模式（方向键操作）', kind: 'bool'},
    {key: 'ad_filter', label: '按分类名过滤', kind: 'bool'},
    {key: 'block_classes', label: '屏蔽的分类词', kind: 'words'},
    {key: 'update_auto', label: '启动时检查更新', kind: 'bool'}
  ];

  // Pure parts, shared with the node tests.
  var logic = {
    FIELDS: FIELDS,
    parseWords: function (text) {
      return String(text || '').split(/[\s,，、;；]+/).filter(function (w) { return w.length > 0; });
    },
    wordsText: function (words) { return (words || []).join('，'); },
    // The settings with one field taken from the form: {settings} or {error} when the input cannot
    // be that field's type at all (ranges are the backend's to judge, with its own texts).
    settingsWith: function (current, key, raw) {
      var field = FIELDS.filter(function (f) { return f.key === key; })[0];
      if (!field) return {error: '未知设置 ' + key};
      var next = {};
      Object.keys(current || {}).forEach(function (k) { next[k] = current[k]; });
      if (field.kind === 'bool') {
        next[key] = Boolean(raw);
      } else if (field.kind === 'words') {
        next[key] = logic.parseWords(raw);
      } else {
        var text = String(raw).trim();
        var value = Number(text);
        if (text === '' || !isFinite(value)) return {error: '请输入数字'};
        if (field.kind === 'integer' && Math.floor(value) !== value) return {error: '请输入整数'};
        next[key] = value;
      }
      return {settings: next};
    },
    // A copy of `list` with the element at `from` moved to `to`, weights renumbered by position.
    moveItem: function (list, from, to) {
      var copy = list.slice();
      if (from < 0 || from >= copy.length || to < 0 || to >= copy.length) return logic.renumber(copy);
      var item = copy.splice(from, 1)[0];
      copy.splice(to, 0, item);
      return logic.renumber(copy);
    },
    renumber: function (list) {
      return list.map(function (item, i) {
        var copy = {};
        Object.keys(item).forEach(function (k) { copy[k] = item[k]; });
        copy.weight = i;
        return copy;
      });
    },
    sizeText: function (bytes) {
      var b = Number(bytes) || 0;
      if (b < 1024) return b + ' B';
      if (b < 1024 * 1024) return (b / 1024).toFixed(1) + ' KB';
      if (b < 1024 * 1024 * 1024) return (b / 1024 / 1024).toFixed(1) + ' MB';
      return (b / 1024 / 1024 / 1024).toFixed(2) + ' GB';
    },
    // 0..1 from a download state, null while the total is unknown.
    downloadFraction: function (state) {
      if (!state || !(state.total > 0)) return null;
      return Math.min(1, Math.max(0, state.downloaded / state.total));
    },
    healthText: function (row) {
      if (!row) return '';
      var parts = ['成功 ' + row.ok, '失败 ' + row.fail];
      if (row.last_ms >= 0) parts.push(row.last_ms + ' ms');
      if (row.tripped) parts.push('已暂停（连续失败）');
      return parts.join(' · ');
    }
  };
  if (typeof module === 'object' && module.exports) {
    module.exports = logic;
    return;
  }

  var KQ = global.KQ;
  var h = KQ.h;

  function settings() { return (KQ.state && KQ.state.settings) || {}; }
  function card(title, id, children) {
    return h('section', {className: 'settings-card', id: id}, [h('h2', {text: title})].concat(children));
  }
  function msgLine() { return h('span', {className: 'msg', hidden: true}); }

  // --- preferences ---

  function preferenceRow(field) {
    var msg = msgLine();
    var input;
    var value = settings()[field.key];
    if (field.kind === 'bool') {
      input = h('input', {type: 'checkbox', checked: value});
    } else if (field.kind === 'words') {
      input = h('input', {type: 'text', value: logic.wordsText(value), placeholder: '用逗号或空格分隔'});
    } else {
      input = h('input', {type: 'number', value: String(value), step: field.step, min: field.min, max: field.max});
    }
    input.id = 'set-' + field.key;
    input.setAttribute('data-setting', field.key);
    input.addEventListener('change', function () {
      var raw = field.kind === 'bool' ? input.checked : input.value;
      var next = logic.settingsWith(settings(), field.key, raw);
      if (next.error) {
        KQ.say(msg, next.error, 'error');
        return;
      }
      KQ.busy(input, msg, function () { return KQ.change('set_settings', {s: next.settings}); }).then(function () {
        KQ.say(msg, '已保存', 'ok');
        setTimeout(function () { if (msg.textContent === '已保存') KQ.say(msg, ''); }, 1500);
        KQ.invalidate('home');
        KQ.invalidate('category');
      }, function () {
        // The stored value stays; the control shows it again beside the refusal.
        var stored = settings()[field.key];
        if (field.kind === 'bool') input.checked = Boolean(stored);
        else if (field.kind === 'words') input.value = logic.wordsText(stored);
        else input.value = String(stored);
      });
    });
    return h('div', {className: 'setting-row'}, [h('label', {for: input.id, text: field.label}), input, msg]);
  }

  // --- video sources ---

  function sourcesCard() {
    var table = h('div', {className: 'source-table'});
    var msg = msgLine();
    var results = {};      // name → test text
    var health = {};       // name → SourceHealth
    var editing = -1;
    var form = {
      name: h('input', {type: 'text', placeholder: '标识（唯一，不含 |）', 'data-field': 'name'}),
      label: h('input', {type: 'text', placeholder: '显示名称', 'data-field': 'label'}),
      api: h('input', {type: 'url', placeholder: 'http://…/api.php/provide/vod/', 'data-field': 'api'}),
      format: h('select', {'data-field': 'format'}, [h('option', {value: 'auto', text: '自动'}),
        h('option', {value: 'json', text: 'JSON'}), h('option', {value: 'xml', text: 'XML'})]),
      group: h('input', {type: 'text', placeholder: '分组（可空）', 'data-field': 'group'})
    };
    var submit = h('button', {type: 'submit', className: 'primary', text: '添加视频源'});
    var cancel = h('button', {type: 'button', text: '取消编辑', hidden: true});
    var formMsg = msgLine();
    var benchButton = h('button', {type: 'button', text: '全部测速'});

    function sources() { return (KQ.state && KQ.state.sources) || []; }
    function save(list, button, where) {
      return KQ.busy(button, where || msg, function () {
        return KQ.change('set_sources', {sources: logic.renumber(list)});
      }).then(function () {
        KQ.invalidate('home');
        KQ.invalidate('category');
        draw();
      });
    }
    function loadHealth() {
      return KQ.invoke('source_health').then(function (rows) {
        health = {};
        rows.forEach(function (r) { health[r.name] = r; });
        draw();
      }, function () {});
    }
    function draw() {
      KQ.clear(table);
      var list = sources();
      if (!list.length) {
        table.appendChild(h('p', {className: 'muted', text: '还没有视频源 — 在下面添加，或导入 TVBox 配置'}));
        return;
      }
      list.forEach(function (s, i) {
        var test = h('button', {type: 'button', text: '测试', disabled: !s.enabled, title: s.enabled ? '' : '先启用再测试'});
        var enabled = h('input', {type: 'checkbox', checked: s.enabled, title: '启用', 'aria-label': '启用 ' + (s.label || s.name)});
        var row = h('div', {className: 'source-row', draggable: 'true', 'data-name': s.name, 'data-index': String(i)}, [
          h('span', {className: 'handle', text: '⋮⋮', title: '拖动排序', 'aria-hidden': 'true'}),
          enabled,
          h('div', {className: 'source-main'}, [
            h('div', {className: 'title', text: (s.label || s.name) + (s.group ? ' · ' + s.group : '')}),
            h('div', {className: 'meta', text: s.name + ' · ' + s.format + ' · ' + s.api})]),
          h('div', {className: 'source-status'}, [
            h('div', {className: 'test-result', text: results[s.name] || ''}),
            h('div', {className: 'health muted', text: logic.healthText(health[s.name]),
              title: health[s.name] && health[s.name].last_error ? health[s.name].last_error : null})]),
          h('div', {className: 'row-actions'}, [test,
            h('button', {type: 'button', text: '编辑', onclick: function () { edit(i); }}),
            h('button', {type: 'button', text: '↑', title: '上移', className: 'move-up', disabled: i === 0,
              onclick: function (e) { save(logic.moveItem(sources(), i, i - 1), e.currentTarget); }}),
            h('button', {type: 'button', text: '↓', title: '下移', className: 'move-down', disabled: i === list.length - 1,
              onclick: function (e) { save(logic.moveItem(sources(), i, i + 1), e.currentTarget); }}),
            h('button', {type: 'button', text: '删除', className: 'danger', onclick: function (e) {
              save(sources().filter(function (_, k) { return k !== i; }), e.currentTarget);
            }})])]);
        enabled.addEventListener('change', function () {
          var list2 = sources().map(function (x, k) {
            var c = Object.assign({}, x);
            if (k === i) c.enabled = enabled.checked;
            return c;
          });
          save(list2, enabled).catch(function () { enabled.checked = s.enabled; });
        });
        test.addEventListener('click', function () {
          results[s.name] = '正在测试……';
          row.querySelector('.test-result').textContent = results[s.name];
          KQ.busy(test, msg, function () { return KQ.invoke('test_source', {sourceName: s.name}); }).then(function (r) {
            results[s.name] = (r[0] ? '✓ ' : '✗ ') + r[3] + (r[1] >= 0 ? '（' + r[1] + ' ms）' : '');
            loadHealth();
          }, function () {});
        });
        row.addEventListener('dragstart', function (e) {
          e.dataTransfer.setData('text/plain', String(i));
          row.classList.add('dragging');
        });
        row.addEventListener('dragend', function () { row.classList.remove('dragging'); });
        row.addEventListener('dragover', function (e) { e.preventDefault(); });
        row.addEventListener('drop', function (e) {
          e.preventDefault();
          var from = Number(e.dataTransfer.getData('text/plain'));
          if (from !== i) save(logic.moveItem(sources(), from, i), null);
        });
        table.appendChild(row);
      });
    }
    function edit(i) {
      var s = sources()[i];
      editing = i;
      form.name.value = s.name;
      form.label.value = s.label;
      form.api.value = s.api;
      form.format.value = s.format;
      form.group.value = s.group;
      submit.textContent = '保存修改';
      cancel.hidden = false;
      form.name.focus();
    }
    function reset() {
      editing = -1;
      Object.keys(form).forEach(function (k) { form[k].value = k === 'format' ? 'auto' : ''; });
      submit.textContent = '添加视频源';
      cancel.hidden = true;
    }
    var formNode = h('form', {className: 'inline-form', id: 'source-form'}, [form.name, form.label, form.api,
      form.format, form.group, submit, cancel, formMsg]);
    formNode.addEventListener('submit', function (e) {
      e.preventDefault();
      var list = sources().slice();
      var old = editing >= 0 ? list[editing] : null;
      var entry = {name: form.name.value.trim(), api: form.api.value.trim(), format: form.format.value,
        enabled: old ? old.enabled : true, label: form.label.value.trim() || form.name.value.trim(),
        group: form.group.value.trim(), weight: 0};
      if (old) list[editing] = entry; else list.push(entry);
      save(list, submit, formMsg).then(reset, function () {});
    });
    cancel.addEventListener('click', reset);
    benchButton.addEventListener('click', function () {
      KQ.busy(benchButton, msg, function () { return KQ.invoke('bench'); }).then(function (pairs) {
        pairs.forEach(function (p) { results[p[0]] = p[1] >= 0 ? '测速 ' + p[1] + ' ms' : '测速失败'; });
        loadHealth();
      }, function () {});
    });
    draw();
    loadHealth();
    return card('视频源', 'settings-sources', [
      h('div', {className: 'card-tools'}, [benchButton, msg]), table, formNode]);
  }

  // --- parse APIs ---

  function parsesCard() {
    var table = h('div', {className: 'parse-table'});
    var msg = msgLine();
    var sample = h('input', {type: 'url', placeholder: '测试用的播放地址（.m3u8）', className: 'wide', id: 'parse-sample'});
    var name = h('input', {type: 'text', placeholder: '名称', id: 'parse-name'});
    var template = h('input', {type: 'text', placeholder: 'https://…?url={url}', className: 'wide', id: 'parse-template'});
    var add = h('button', {type: 'submit', className: 'primary', text: '添加解析接口'});
    var formMsg = msgLine();
    var lines = {};
    function parses() { return (KQ.state && KQ.state.parses) || []; }
    function save(list, button, where) {
      return KQ.busy(button, where || msg, function () {
        return KQ.change('set_parses', {parses: logic.renumber(list)});
      }).then(draw);
    }
    function draw() {
      KQ.clear(table);
      var list = parses();
      if (!list.length) table.appendChild(h('p', {className: 'muted', text: '没有解析接口：m3u8 地址直接播放'}));
      list.forEach(function (p, i) {
        var enabled = h('input', {type: 'checkbox', checked: p.enabled, 'aria-label': '启用 ' + p.name});
        var test = h('button', {type: 'button', text: '测试'});
        var result = h('div', {className: 'test-result', text: lines[p.name] || ''});
        enabled.addEventListener('change', function () {
          save(parses().map(function (x, k) {
            var c = Object.assign({}, x);
            if (k === i) c.enabled = enabled.checked;
            return c;
          }), enabled).catch(function () { enabled.checked = p.enabled; });
        });
        test.addEventListener('click', function () {
          KQ.busy(test, msg, function () {
            return KQ.invoke('test_parse', {template: p.template, url: sample.value.trim()});
          }).then(function (line) { lines[p.name] = line; result.textContent = line; }, function () {});
        });
        table.appendChild(h('div', {className: 'source-row', 'data-parse': p.name}, [enabled,
          h('div', {className: 'source-main'}, [h('div', {className: 'title', text: p.name}),
            h('div', {className: 'meta', text: p.template})]),
          result,
          h('div', {className: 'row-actions'}, [test,
            h('button', {type: 'button', text: '↑', disabled: i === 0,
              onclick: function (e) { save(logic.moveItem(parses(), i, i - 1), e.currentTarget); }}),
            h('button', {type: 'button', text: '↓', disabled: i === list.length - 1,
              onclick: function (e) { save(logic.moveItem(parses(), i, i + 1), e.currentTarget); }}),
            h('button', {type: 'button', text: '删除', className: 'danger', onclick: function (e) {
              save(parses().filter(function (_, k) { return k !== i; }), e.currentTarget);
            }})])]));
      });
    }
    var formNode = h('form', {className: 'inline-form', id: 'parse-form'}, [name, template, add, formMsg]);
    formNode.addEventListener('submit', function (e) {
      e.preventDefault();
      var list = parses().concat([{name: name.value.trim(), template: template.value.trim(), enabled: true, weight: 0}]);
      save(list, add, formMsg).then(function () { name.value = ''; template.value = ''; }, function () {});
    });
    draw();
    return card('解析接口', 'settings-parses', [h('div', {className: 'card-tools'}, [sample, msg]), table, formNode]);
  }

  // --- TVBox import and export ---

  function tvboxCard() {
    var text = h('textarea', {rows: 5, placeholder: '粘贴 TVBox 配置（JSON）', id: 'tvbox-text', spellcheck: 'false'});
    var file = h('input', {type: 'file', accept: '.json,.txt,application/json,text/plain', className: 'file-input', tabindex: '-1'});
    var fileName = h('span', {className: 'muted'});
    var picker = h('label', {className: 'button', tabindex: '0', title: '选择配置文件'}, ['选择文件…', file]);
    picker.addEventListener('keydown', function (e) {
      if (e.key === 'Enter' || e.key === ' ') { e.preventDefault(); file.click(); }
    });
    var importButton = h('button', {type: 'button', className: 'primary', text: '导入', id: 'tvbox-import'});
    var msg = msgLine();
    var report = h('div', {className: 'report', id: 'tvbox-report'});
    var exportButton = h('button', {type: 'button', text: '导出当前配置', id: 'tvbox-export'});
    var exported = h('textarea', {rows: 5, readonly: true, hidden: true, id: 'tvbox-exported', spellcheck: 'false'});
    var copy = h('button', {type: 'button', text: '复制到剪贴板', hidden: true});
    var saveFile = h('button', {type: 'button', text: '保存为文件', hidden: true});
    var exportMsg = msgLine();
    file.addEventListener('change', function () {
      var chosen = file.files && file.files[0];
      if (!chosen) return;
      fileName.textContent = chosen.name;
      chosen.text().then(function (t) { text.value = t; }, function (e) { KQ.say(msg, KQ.messageOf(e), 'error'); });
    });
    importButton.addEventListener('click', function () {
      KQ.clear(report);
      KQ.busy(importButton, msg, function () { return KQ.change('import_tvbox', {text: text.value}); }).then(function (r) {
        report.appendChild(h('p', {className: 'ok', text: '新增 ' + r.added + ' 个 · 更新 ' + r.updated + ' 个 · 跳过 ' +
          r.skipped + ' 个 · 解析接口 ' + r.parses_added + ' 个'}));
        if (r.messages && r.messages.length) {
          report.appendChild(h('ul', {className: 'messages'}, r.messages.map(function (m) { return h('li', {text: m}); })));
        }
        KQ.invalidate('home');
        KQ.invalidate('category');
        KQ.invalidate('settings');
      }, function () {});
    });
    exportButton.addEventListener('click', function () {
      KQ.busy(exportButton, exportMsg, function () { return KQ.invoke('export_tvbox'); }).then(function (t) {
        exported.value = t;
        exported.hidden = copy.hidden = saveFile.hidden = false;
      }, function () {});
    });
    copy.addEventListener('click', function () {
      var done = navigator.clipboard && navigator.clipboard.writeText ?
        navigator.clipboard.writeText(exported.value) : Promise.reject('剪贴板不可用');
      done.then(function () { KQ.say(exportMsg, '已复制', 'ok'); }, function () {
        exported.select();
        KQ.say(exportMsg, document.execCommand('copy') ? '已复制' : '无法写入剪贴板，请手动复制', 'ok');
      });
    });
    saveFile.addEventListener('click', function () {
      var url = URL.createObjectURL(new Blob([exported.value], {type: 'application/json'}));
      var a = h('a', {href: url, download: 'tvbox.json', hidden: true});
      document.body.appendChild(a);
      a.click();
      setTimeout(function () { URL.revokeObjectURL(url); a.remove(); }, 1000);
    });
    return card('TVBox', 'settings-tvbox', [text, h('div', {className: 'card-tools'}, [picker, fileName, importButton, msg]), report,
      h('div', {className: 'card-tools'}, [exportButton, copy, saveFile, exportMsg]), exported]);
  }

  // --- update ---

  var update = {info: null, path: null, polling: null, node: null};

  function updateCard() {
    var box = h('div', {className: 'update-box', id: 'update-box'});
    update.node = box;
    drawUpdate();
    return card('更新', 'settings-update', [box]);
  }

  function drawUpdate(message, kind) {
    var box = update.node;
    if (!box) return;
    KQ.clear(box);
    var msg = msgLine();
    var check = h('button', {type: 'button', text: '检查更新', id: 'update-check'});
    check.addEventListener('click', function () {
      KQ.busy(check, msg, function () { return KQ.invoke('update_check'); }).then(function (info) {
        update.info = info;
        document.getElementById('update-badge').hidden = !info.has_update;
        drawUpdate(info.has_update ? '' : '已是最新版本（' + info.current + '）', 'ok');
      }, function () {});
    });
    box.appendChild(h('div', {className: 'card-tools'}, [check,
      h('span', {className: 'muted', text: '当前版本 ' + (KQ.version || '')}), msg]));
    if (message) KQ.say(msg, message, kind);
    var info = update.info;
    if (!info || !info.has_update) return;
    var download = h('button', {type: 'button', className: 'primary', text: '下载更新', id: 'update-download'});
    var bar = h('div', {className: 'progress', id: 'update-progress', hidden: true}, [h('span', {className: 'fill'})]);
    var state = h('span', {className: 'muted', id: 'update-state'});
    var dlMsg = msgLine();
    box.appendChild(h('div', {className: 'update-info'}, [
      h('p', {className: 'title', text: '新版本 ' + info.latest + (info.published_at ? '（' + info.published_at + '）' : '')}),
      info.notes ? h('pre', {className: 'notes', text: info.notes}) : null,
      h('p', {className: 'muted', text: (info.asset_name || '') + (info.asset_size ? ' · ' + logic.sizeText(info.asset_size) : '')}),
      h('div', {className: 'card-tools'}, [download, state, dlMsg]), bar]));
    download.addEventListener('click', function () {
      bar.hidden = false;
      var args = {url: info.asset_url, name: info.asset_name, size: info.asset_size};
      if (info.asset_md5) args.md5 = info.asset_md5;
      pollDownload(bar, state);
      KQ.busy(download, dlMsg, function () { return KQ.invoke('update_download', args); }).then(function (path) {
        stopPolling();
        update.path = path;
        bar.firstChild.style.width = '100%';
        state.textContent = '下载完成，已校验';
        var apply = h('button', {type: 'button', className: 'primary', text: '立即更新并重启', id: 'update-apply'});
        var applyMsg = msgLine();
        apply.addEventListener('click', function () {
          KQ.busy(apply, applyMsg, function () { return KQ.invoke('update_apply', {path: path}); }).then(function () {
            KQ.say(applyMsg, '正在替换程序，稍后自动重启……', 'ok');
          }, function () {});
        });
        box.appendChild(h('div', {className: 'card-tools'}, [apply, applyMsg]));
      }, function () { stopPolling(); });
    });
  }

  function stopPolling() {
    if (update.polling) clearInterval(update.polling);
    update.polling = null;
  }

  function pollDownload(bar, label) {
    stopPolling();
    var phases = {idle: '准备中', downloading: '正在下载', verifying: '正在校验', ready: '已完成', error: '出错'};
    update.polling = setInterval(function () {
      KQ.invoke('update_download_state').then(function (s) {
        var f = logic.downloadFraction(s);
        bar.firstChild.style.width = (f === null ? 0 : Math.round(f * 100)) + '%';
        bar.setAttribute('data-fraction', f === null ? '' : String(f));
        label.textContent = (phases[s.phase] || s.phase) + ' ' + logic.sizeText(s.downloaded) +
          (s.total ? ' / ' + logic.sizeText(s.total) : '') + (s.message ? ' · ' + s.message : '');
      }, function (reason) { label.textContent = KQ.messageOf(reason); stopPolling(); });
    }, 300);
  }

  KQ.updates = {
    checkAtStart: function () {
      KQ.invoke('update_check').then(function (info) {
        update.info = info;
        document.getElementById('update-badge').hidden = !info.has_update;
        drawUpdate();
      }, function () {});
    }
  };

  // --- caches and about ---

  function cachesCard() {
    var img = h('span', {className: 'muted', id: 'cache-img'});
    var seg = h('span', {className: 'muted', id: 'cache-seg'});
    var msg = msgLine();
    function refresh() {
      KQ.invoke('imgcache_stats').then(function (s) {
        img.textContent = '封面缓存：' + s[0] + ' 个文件，' + logic.sizeText(s[1]);
      }, function (r) { img.textContent = '封面缓存：' + KQ.messageOf(r); });
      KQ.invoke('seg_usage').then(function (s) {
        seg.textContent = '分片缓存：' + s[1] + ' 个文件，' + logic.sizeText(s[0]);
      }, function (r) { seg.textContent = '分片缓存：' + KQ.messageOf(r); });
    }
    var clearImg = h('button', {type: 'button', text: '清空封面缓存'});
    clearImg.addEventListener('click', function () {
      KQ.busy(clearImg, msg, function () { return KQ.invoke('imgcache_clear'); }).then(function () {
        KQ.say(msg, '封面缓存已清空', 'ok');
        refresh();
      }, function () {});
    });
    var purge = h('button', {type: 'button', text: '清理分片缓存'});
    purge.addEventListener('click', function () {
      KQ.busy(purge, msg, function () { return KQ.invoke('seg_purge'); }).then(function (r) {
        KQ.say(msg, '已释放 ' + logic.sizeText(r[0]) + '（' + r[1] + ' 个文件）', 'ok');
        refresh();
      }, function () {});
    });
    var lists = h('button', {type: 'button', text: '清空目录缓存'});
    lists.addEventListener('click', function () {
      KQ.busy(lists, msg, function () { return KQ.invoke('clear_caches'); }).then(function () {
        KQ.say(msg, '目录缓存已清空，下次打开会重新读取', 'ok');
        KQ.invalidate('home');
        KQ.invalidate('category');
      }, function () {});
    });
    refresh();
    return card('缓存', 'settings-caches', [h('div', {className: 'cache-line'}, [img, clearImg]),
      h('div', {className: 'cache-line'}, [seg, purge]), h('div', {className: 'cache-line'}, [lists, msg])]);
  }

  KQ.views.settings = {
    render: function (section) {
      KQ.clear(section);
      section.appendChild(h('header', {className: 'view-head'}, [h('h1', {text: '设置'})]));
      var prefs = FIELDS.filter(function (f) { return f.key !== 'update_auto'; }).map(preferenceRow);
      section.appendChild(card('播放与显示', 'settings-prefs', prefs));
      section.appendChild(sourcesCard());
      section.appendChild(parsesCard());
      section.appendChild(tvboxCard());
      var up = updateCard();
      up.insertBefore(preferenceRow(FIELDS[FIELDS.length - 1]), up.children[1]);
      section.appendChild(up);
      section.appendChild(cachesCard());
      section.appendChild(card('关于', 'settings-about', [h('p', {
        text: 'Korvid Qeld 版本 ' + (KQ.version || '') + ' · 高效影视聚合'})]));
    }
  };
})(typeof window !== 'undefined' ? window : globalThis);
