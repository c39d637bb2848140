// Drives the bridge from the page and reports what it saw through the bridge itself:
// every report is the command "report/NAME/VALUE".
'use strict';

(function () {
  var bridge = window.__KQ_INTERNALS__;

  function report(name, value) {
    return bridge.invoke('report/' + name + '/' + value, {});
  }

  function outcome(promise) {
    return promise.then(function (v) { return 'resolved:' + JSON.stringify(v); },
                        function (e) { return 'rejected:' + e; });
  }

  function fnv1a(buffer) {
    var bytes = new Uint8Array(buffer);
    var h = 0x811c9dc5;
    for (var i = 0; i < bytes.length; i++) {
      h ^= bytes[i];
      h = Math.imul(h, 0x01000193) >>> 0;
    }
    return ('00000000' + h.toString(16)).slice(-8);
  }

  function loadFrame(src) {
    return new Promise(function (resolve) {
      var frame = document.createElement('iframe');
      frame.onload = function () { resolve(frame); };
      frame.src = src;
      document.body.appendChild(frame);
    });
  }

  window.KQTEST = {
    evalArrived: function () { report('eval', 'arrived'); }
  };

  async function run() {
    bridge.invoke('late', {});  // answered only after the window is gone
    await report('types', typeof window.__KQ_INTERNALS__ + ',' + typeof bridge.invoke);

    var forged = '{"key":"00000000000000000000","cmd":"must_not_run","args":{}}';
    var resp = await fetch('/__ipc', {method: 'POST', body: forged});
    await report('badkey', resp.status + ',' + await resp.text());
    var broken = await fetch('/__ipc', {method: 'POST', body: '{"cmd":"must_not_run"}'});
    await report('badcall', broken.status + ',' + await broken.text());

    var frame = await loadFrame('frame.html');
    await report('frame', typeof frame.contentWindow.__KQ_INTERNALS__);
    await report('open', String(window.open('app://localhost/frame.html') === null));

    var started = performance.now();
    var buffer = await bridge.invoke('bytes6m', {});
    var elapsed = Math.round(performance.now() - started);
    var isBuffer = buffer instanceof ArrayBuffer;
    await report('bytes', isBuffer + ',' + buffer.byteLength + ',' + fnv1a(buffer));
    var empty = await bridge.invoke('bytes0', {});
    await report('bytes0', (empty instanceof ArrayBuffer) + ',' + empty.byteLength);

    var calls = [];
    for (var i = 0; i < 200; i++) {
      (function (n) {
        calls.push(bridge.invoke('echo', {i: n}).then(function (v) { return v.i === n ? 1 : 0; },
                                                        function () { return 0; }));
      })(i);
    }
    var matched = (await Promise.all(calls)).reduce(function (a, b) { return a + b; }, 0);
    await report('timing', elapsed + 'ms-6MiB,' + Math.round(performance.now() - started) + 'ms-to-200-answered');
    await report('echo', matched);

    await report('json', await outcome(bridge.invoke('json', {})));
    await report('drop', await outcome(bridge.invoke('drop', {})));
    await report('fail', await outcome(bridge.invoke('fail', {})));
    await report('nope', await outcome(bridge.invoke('nope', {})));
    await report('twice', await outcome(bridge.invoke('twice', {})));

    await report('ready', 'yes');  // the test answers with a script evaluated from another thread
  }

  window.KQTEST.navigate = function (port) {
    location.href = 'http://127.0.0.1:' + port + '/away';
    setTimeout(function () { report('stayed', location.href); }, 500);
  };

  run().catch(function (e) { report('error', String(e)); });
})();
