// The segment accelerator's client for hls.js: it comes later.
'use strict';

(function (KQ) {
  KQ.segfast = {
    supported: function () {
      return typeof window.Hls === 'function' && window.Hls.isSupported();
    }
  };
})(window.KQ);
