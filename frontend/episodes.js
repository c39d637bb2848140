// Episode lists and the player: they come later.
'use strict';

(function (KQ) {
  KQ.episodes = {
    // Whether an episode address is an HLS playlist (its path ends ".m3u8").
    isHls: function (url) {
      try {
        return new URL(url).pathname.toLowerCase().endsWith('.m3u8');
      } catch (e) {
        return false;
      }
    }
  };
})(window.KQ);
