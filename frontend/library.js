// History and favourites views: they come later.
'use strict';

(function (KQ) {
  KQ.library = {
    // A favourite's key is the source name, "|" and the film id.
    favoriteKey: function (source, id) {
      return source + '|' + id;
    }
  };
})(window.KQ);
