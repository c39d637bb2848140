// Loopback collection APIs (127.0.0.1 only) serving the real MacCMS replies of the shared fixtures,
// with covers, a class tree, a paged class and a class of 1,000 titles added, and one source that
// answers every search with its home list (a site that ignores the keyword).
import http from 'node:http';
import fs from 'node:fs';
import path from 'node:path';
import zlib from 'node:zlib';

export const MARKUP_NAME = '<img src=x onerror="window.__kqPwned=1">';
export const MARKUP_REMARKS = '<script>window.__kqPwned=2</script>';
const PER_PAGE = 20;

// A small solid PNG, its colour taken from the title id, so covers are told apart on screenshots.
function png(seed) {
  const w = 40, h = 60;
  const crcTable = (buf) => zlib.crc32(buf);
  const chunk = (type, data) => {
    const len = Buffer.alloc(4); len.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4); crc.writeUInt32BE(crcTable(body));
    return Buffer.concat([len, body, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(w, 0); ihdr.writeUInt32BE(h, 4); ihdr[8] = 8; ihdr[9] = 2;
  const r = (seed * 67) % 200 + 40, g = (seed * 131) % 200 + 40, b = (seed * 29) % 200 + 40;
  const row = Buffer.alloc(1 + w * 3);
  for (let x = 0; x < w; x++) { row[1 + x * 3] = r; row[2 + x * 3] = g; row[3 + x * 3] = b; }
  const raw = Buffer.concat(Array.from({length: h}, () => row));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]), chunk('IHDR', ihdr),
    chunk('IDAT', zlib.deflateSync(raw)), chunk('IEND', Buffer.alloc(0))]);
}

export async function startCatalogueServer(fixtures) {
  const read = (name) => fs.readFileSync(path.join(fixtures, 'maccms', name), 'utf8');
  const m10List = JSON.parse(read('m10_doc_list.json'));
  const m10Detail = JSON.parse(read('m10_doc_detail.json'));
  const okzy = JSON.parse(read('okzy_detail_raw.json'));
  const m8List = read('m8_doc_list.xml');
  const m8Detail = read('m8_doc_detail.xml');
  let base = '';
  const pic = (id) => `${base}/pic/${id}.png`;
  const counts = {};

  // The JSON site: the fixture's 15 titles, the okzy title, one title whose texts are markup, and
  // generated titles for the paged class (6, three pages) and the class of 1,000 (999).
  const server = http.createServer((req, res) => handle(req, res));
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  base = `http://127.0.0.1:${server.address().port}`;

  const okzyItem = okzy.list[0];
  const m10Items = m10List.list.map((v) => ({...v, vod_pic: pic(v.vod_id)}));
  m10Items.splice(1, 0, {vod_id: 9001, vod_name: MARKUP_NAME, type_id: 7, type_name: '喜剧片',
    vod_remarks: MARKUP_REMARKS, vod_pic: pic(9001)});
  m10Items.push({vod_id: okzyItem.vod_id, vod_name: okzyItem.vod_name, type_id: 13, type_name: '国产剧',
    vod_remarks: okzyItem.vod_remarks, vod_pic: pic(okzyItem.vod_id)});
  const generated = (typeId, typeName, count, from) => Array.from({length: count}, (_, i) => ({
    vod_id: from + i, vod_name: `${typeName}${i + 1}`, type_id: typeId, type_name: typeName,
    vod_remarks: `第${i + 1}集`, vod_pic: pic(from + i)}));
  const byClass = {
    6: m10Items.filter((v) => v.type_id === 6).concat(generated(6, '动作片样片', 41, 10000)),
    999: generated(999, '千部片', 1000, 20000),
  };
  const tree = [{type_id: 1, type_name: '电影'}, {type_id: 2, type_name: '连续剧'}]
    .concat(m10List.class.filter((c) => c.type_id >= 6 && c.type_id <= 12).map((c) => ({...c, type_pid: 1})))
    .concat(m10List.class.filter((c) => c.type_id >= 13 && c.type_id <= 16).map((c) => ({...c, type_pid: 2})))
    .concat([{type_id: 999, type_name: '千部片', type_pid: 1}]);

  function listReply(items, page, classes) {
    const pagecount = Math.max(1, Math.ceil(items.length / PER_PAGE));
    const at = Math.min(Math.max(1, page), pagecount);
    const reply = {...m10List, page: at, pagecount, total: items.length,
      list: items.length > 100 ? items : items.slice((at - 1) * PER_PAGE, at * PER_PAGE)};
    if (classes) reply.class = classes; else delete reply.class;
    return reply;
  }

  function m10(q, lazy) {
    const home = lazy ? m10List.list.map((v) => ({...v, vod_pic: pic(v.vod_id + 500)})) : m10Items;
    if (q.get('ac') === 'detail' || q.get('ids')) {
      const id = q.get('ids');
      if (!lazy && id === String(okzyItem.vod_id)) {
        return {...okzy, list: [{...okzyItem, vod_pic: pic(okzyItem.vod_id)}]};
      }
      const card = home.find((v) => String(v.vod_id) === id) ||
        Object.values(byClass).flat().find((v) => String(v.vod_id) === id);
      if (!card) return {...m10Detail, total: 0, list: []};
      return {...m10Detail, list: [{...m10Detail.list[0], vod_id: card.vod_id, vod_name: card.vod_name,
        vod_remarks: card.vod_remarks, vod_pic: card.vod_pic,
        vod_play_from: 'youku$$$ckm3u8',
        vod_play_url: m10Detail.list[0].vod_play_url + '$$$' +
          Array.from({length: 12}, (_, i) => `第${i + 1}集$${base}/v/${card.vod_id}/${i + 1}/index.m3u8`).join('#')}]};
    }
    const page = Number(q.get('pg')) || 1;
    if (q.has('wd')) {
      if (lazy) return listReply(home, 1, null);
      const wd = q.get('wd').trim().toLowerCase();
      return listReply(m10Items.filter((v) => v.vod_name.toLowerCase().includes(wd)), page, null);
    }
    const t = q.get('t');
    if (t) {
      const items = byClass[t] || home.filter((v) => String(v.type_id) === t);
      return listReply(items, page, null);
    }
    return listReply(home, page, lazy ? m10List.class : tree);
  }

  function m8(q) {
    if (q.get('ac') === 'detail' || q.get('ids')) return m8Detail.replace('http://localhost/uploads/20091130205750222.JPG', pic(493));
    const t = q.get('t');
    if (t && t !== '9') return m8List.replace(/<video>[\s\S]*<\/video>/, '').replace('recordcount="449"', 'recordcount="0"');
    return m8List.replace('<dt>dplayer</dt>', `<dt>dplayer</dt><pic>${pic(493)}</pic>`);
  }

  function handle(req, res) {
    const url = new URL(req.url, 'http://127.0.0.1');
    const key = url.pathname.split('/')[1];
    counts[key] = (counts[key] || 0) + 1;
    const send = (status, type, body) => {
      res.writeHead(status, {'Content-Type': type, 'Content-Length': Buffer.byteLength(body)});
      res.end(body);
    };
    if (key === 'pic') return send(200, 'image/png', png(Number(path.basename(url.pathname, '.png')) || 1));
    if (key === 'm10') return send(200, 'application/json', JSON.stringify(m10(url.searchParams, false)));
    if (key === 'lazy') return send(200, 'application/json', JSON.stringify(m10(url.searchParams, true)));
    if (key === 'm8') return send(200, 'text/xml; charset=utf-8', m8(url.searchParams));
    // A parse API that turns any address into a direct video file.
    if (key === 'parse') {
      return send(200, 'application/json', JSON.stringify({code: 200, msg: '解析成功', type: 'mp4',
        url: `${base}/v/direct.mp4?from=${encodeURIComponent(url.searchParams.get('url') || '')}`}));
    }
    send(404, 'text/plain', 'not found');
  }
  return {
    base,
    api: (name) => `${base}/${name}/api.php/provide/vod/`,
    counts,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
