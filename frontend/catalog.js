// Catalogue views (home, category, search, detail): they come later. For now only the commands
// those views will call, through the bridge wrapper of app.js.
'use strict';

(function (KQ) {
  KQ.catalog = {
    home: function (sourceName) {
      return KQ.invoke('home', sourceName ? {sourceName: sourceName} : {});
    },
    search: function (wd, sourceName) {
      return KQ.invoke('search', sourceName ? {wd: wd, sourceName: sourceName} : {wd: wd});
    }
  };
})(window.KQ);
