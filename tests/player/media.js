// Media made with ffmpeg for the player's window tests: H.264 + AAC as MPEG-TS fragments, as fMP4
// fragments with an init segment, as AES-128 encrypted TS, and one MP4 file.
'use strict';
const {execFileSync} = require('node:child_process');
const fs = require('node:fs');
const path = require('node:path');
const crypto = require('node:crypto');

function ffmpeg(args) {
  execFileSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-f', 'lavfi',
    '-i', 'sine=frequency=440:sample_rate=44100', ...args], {stdio: ['ignore', 'ignore', 'inherit']});
}

const VIDEO = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '50', '-keyint_min', '50',
  '-sc_threshold', '0', '-c:a', 'aac', '-b:a', '64k'];

function hls(dir, seconds, extra) {
  fs.mkdirSync(dir, {recursive: true});
  ffmpeg(['-t', String(seconds), ...VIDEO, '-f', 'hls', '-hls_time', '2', '-hls_playlist_type', 'vod', ...extra,
    path.join(dir, 'index.m3u8')]);
}

// Makes the media sets under `root`; `seconds` is the length of the plain TS set.
function makeMedia(root, seconds) {
  hls(path.join(root, 'ts'), seconds, ['-hls_segment_filename', path.join(root, 'ts', 's%03d.ts')]);
  hls(path.join(root, 'fmp4'), 12, ['-hls_segment_type', 'fmp4', '-hls_fmp4_init_filename', 'init.mp4',
    '-hls_segment_filename', path.join(root, 'fmp4', 's%03d.m4s')]);
  const aes = path.join(root, 'aes');
  fs.mkdirSync(aes, {recursive: true});
  fs.writeFileSync(path.join(aes, 'key.bin'), crypto.randomBytes(16));
  fs.writeFileSync(path.join(aes, 'keyinfo'), 'key.bin\n' + path.join(aes, 'key.bin') + '\n');
  hls(aes, 12, ['-hls_key_info_file', path.join(aes, 'keyinfo'), '-hls_segment_filename', path.join(aes, 's%03d.ts')]);
  fs.mkdirSync(path.join(root, 'file'), {recursive: true});
  ffmpeg(['-t', '8', ...VIDEO, '-movflags', '+faststart', path.join(root, 'file', 'movie.mp4')]);
  // A variant playlist over two copies of the TS set.
  fs.writeFileSync(path.join(root, 'master.m3u8'), '#EXTM3U\n' +
    '#EXT-X-STREAM-INF:BANDWIDTH=2000000,RESOLUTION=640x360,CODECS="avc1.42c01e,mp4a.40.2"\nts3/index.m3u8\n' +
    '#EXT-X-STREAM-INF:BANDWIDTH=2100000,RESOLUTION=640x360,CODECS="avc1.42c01e,mp4a.40.2"\nts4/index.m3u8\n');
  // Copies of the TS set under other names: other titles and episodes open sessions of their own.
  for (const name of ['ts2', 'ts3', 'ts4']) {
    fs.mkdirSync(path.join(root, name), {recursive: true});
    for (const f of fs.readdirSync(path.join(root, 'ts'))) fs.copyFileSync(path.join(root, 'ts', f), path.join(root, name, f));
  }
}

module.exports = {makeMedia};
