// A loopback media origin for the player's window tests: static files from a folder, a collection
// API of one title whose play lines point here, and a parse API. It logs every request (path, whether
// it came from the web view or from the backend, which sends no User-Agent), can wait before the head
// and pace the body, and sends no CORS headers unless told to.
'use strict';
const http = require('node:http');
const fs = require('node:fs');
const path = require('node:path');

const TYPES = {'.m3u8': 'application/vnd.apple.mpegurl', '.ts': 'video/mp2t', '.m4s': 'video/iso.segment',
  '.mp4': 'video/mp4', '.bin': 'application/octet-stream'};

function startOrigin(folder) {
  const origin = {
    log: [],
    headDelayMs: 0,         // wait before the status line of fragment, key and file answers
    playlistDelayMs: 0,     // the same for playlists
    bytesPerSecond: 0,      // pace media bodies (0: as fast as possible)
    cors: false,
    title: null,            // the collection API's one title (vod fields)
    parse: {status: 200, body: null},
    failing: new Set(),     // paths answered 404
    failingForPage: new Set(),  // paths answered 404 to the web view only
    url: '',
  };

  function send(res, status, type, body) {
    const headers = {'Content-Type': type, 'Content-Length': Buffer.byteLength(body), 'Cache-Control': 'no-store'};
    if (origin.cors) headers['Access-Control-Allow-Origin'] = '*';
    res.writeHead(status, headers);
    res.end(body);
  }

  function paced(res, body) {
    const step = Math.max(1024, Math.floor(origin.bytesPerSecond / 20));
    let at = 0;
    const next = () => {
      if (res.destroyed) return;
      const chunk = body.subarray(at, at + step);
      at += chunk.length;
      if (at >= body.length) res.end(chunk);
      else res.write(chunk, () => setTimeout(next, 50));
    };
    next();
  }

  function media(req, res, file) {
    const body = fs.readFileSync(file);
    setTimeout(() => {
      if (res.destroyed) return;
      const headers = {'Content-Type': TYPES[path.extname(file)] || 'application/octet-stream',
        'Content-Length': body.length, 'Cache-Control': 'no-store', 'Accept-Ranges': 'none'};
      if (origin.cors) headers['Access-Control-Allow-Origin'] = '*';
      res.writeHead(200, headers);
      if (req.method === 'HEAD') res.end();
      else if (origin.bytesPerSecond > 0 && !file.endsWith('.m3u8')) paced(res, body);
      else res.end(body);
    }, file.endsWith('.m3u8') ? origin.playlistDelayMs : origin.headDelayMs);
  }

  const server = http.createServer((req, res) => {
    const u = new URL(req.url, 'http://127.0.0.1');
    const ua = req.headers['user-agent'] || '';
    origin.log.push({path: u.pathname, query: u.search, t: Date.now(), fromPage: /Mozilla|AppleWebKit/.test(ua) && !/Windows NT/.test(ua),
      ua});
    const fromPage = origin.log[origin.log.length - 1].fromPage;
    if (origin.failing.has(u.pathname) || (fromPage && origin.failingForPage.has(u.pathname))) {
      return send(res, 404, 'text/plain', 'not here');
    }
    if (u.pathname === '/api.php/provide/vod/') {
      return send(res, 200, 'application/json', JSON.stringify({code: 1, msg: '数据列表', page: 1, pagecount: 1,
        limit: '20', total: 1, list: [origin.title]}));
    }
    if (u.pathname === '/parse') {
      return send(res, origin.parse.status, 'application/json', JSON.stringify(origin.parse.body || {}));
    }
    const file = path.join(folder, path.normalize(u.pathname).replace(/^(\.\.[/\\])+/, ''));
    if (!file.startsWith(folder + path.sep) || !fs.existsSync(file) || !fs.statSync(file).isFile()) {
      return send(res, 404, 'text/plain', 'not found');
    }
    media(req, res, file);
  });

  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      origin.url = 'http://127.0.0.1:' + server.address().port;
      origin.close = () => new Promise((done) => { server.closeAllConnections(); server.close(done); });
      // Requests since `mark`, of files under a folder with an extension.
      origin.since = (mark, folderName, ext) => origin.log.slice(mark).filter((r) =>
        r.path.startsWith('/' + folderName + '/') && (!ext || r.path.endsWith(ext)));
      resolve(origin);
    });
  });
}

module.exports = {startOrigin};
