// Draws the page's icons into generated/public, which Vite copies into dist:
//   app-icon.svg          the application icon (the brand glyph on a green tile)
//   agent-icons/<file>    one monogram tile per file of the agent icon table
// The output depends only on this script and the table, so every run writes
// the same bytes. Files that no longer belong in agent-icons are removed.
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';

const TABLE = new URL('../src/widgets/agentIconTable.ts', import.meta.url);
const PUBLIC = new URL('../generated/public/', import.meta.url);
const AGENT_ICONS = new URL('agent-icons/', PUBLIC);

// ---------------------------------------------------------------- the table

/** The distinct file names of the agent icon table, in table order. */
function readIconFiles() {
  const source = readFileSync(TABLE, 'utf8');
  const block = /export const AGENT_ICONS = \{\n([^}]*)\}/.exec(source);
  if (!block) throw new Error(`${TABLE.pathname}: the AGENT_ICONS table was not found`);
  const files = [];
  for (const line of block[1].split('\n')) {
    if (line.trim() === '') continue;
    const entry = /^\s*[a-z0-9_]+: '([a-z0-9_]+\.(?:png|svg))',$/.exec(line);
    if (!entry) throw new Error(`${TABLE.pathname}: unexpected line in AGENT_ICONS: ${line.trim()}`);
    if (!files.includes(entry[1])) files.push(entry[1]);
  }
  if (files.length === 0) throw new Error(`${TABLE.pathname}: the AGENT_ICONS table is empty`);
  return files;
}

// ---------------------------------------------------------------- the application icon

// The brand glyph on the 512 by 512 tile: two brackets and two lines.
const APP_ICON = `<svg xmlns="http://www.w3.org/2000/svg" width="512" height="512" viewBox="0 0 512 512">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#235f4e"/>
      <stop offset="1" stop-color="#143c31"/>
    </linearGradient>
    <linearGradient id="highlight" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="#fff" stop-opacity="0.16"/>
      <stop offset="0.5" stop-color="#fff" stop-opacity="0"/>
      <stop offset="1" stop-color="#000" stop-opacity="0.14"/>
    </linearGradient>
    <filter id="shadow" x="-15%" y="-15%" width="130%" height="130%" color-interpolation-filters="sRGB">
      <feDropShadow dx="0" dy="8" stdDeviation="10" flood-color="#0a2119" flood-opacity="0.32"/>
    </filter>
  </defs>
  <rect x="36" y="36" width="440" height="440" rx="100" fill="url(#tile)" filter="url(#shadow)"/>
  <rect x="36" y="36" width="440" height="440" rx="100" fill="url(#highlight)"/>
  <rect x="37.5" y="37.5" width="437" height="437" rx="98.5" fill="none" stroke="#fff" stroke-opacity="0.22" stroke-width="3"/>
  <g fill="none" stroke="#fff" stroke-width="26" stroke-linecap="round" stroke-linejoin="round">
    <path d="M174 112H141a41 41 0 0 0-41 41v206a41 41 0 0 0 41 41h33"/>
    <path d="M338 112h33a41 41 0 0 1 41 41v206a41 41 0 0 1-41 41h-33"/>
    <path d="M174 220h164"/>
    <path d="M174 292h106"/>
  </g>
</svg>
`;

// ---------------------------------------------------------------- the monogram font

// Letters on a grid: seven rows from the cap line to the baseline, then the
// descender rows of g, j, p, q and y. Glyphs differ in width.
const FONT = {
  A: '.###./#...#/#...#/#####/#...#/#...#/#...#',
  B: '####./#...#/#...#/####./#...#/#...#/####.',
  C: '.###./#...#/#..../#..../#..../#...#/.###.',
  D: '####./#...#/#...#/#...#/#...#/#...#/####.',
  E: '#####/#..../#..../####./#..../#..../#####',
  F: '#####/#..../#..../####./#..../#..../#....',
  G: '.###./#...#/#..../#.###/#...#/#...#/.####',
  H: '#...#/#...#/#...#/#####/#...#/#...#/#...#',
  I: '###/.#./.#./.#./.#./.#./###',
  J: '..###/...#./...#./...#./#..#./#..#./.##..',
  K: '#...#/#..#./#.#../##.../#.#../#..#./#...#',
  L: '#..../#..../#..../#..../#..../#..../#####',
  M: '#...#/##.##/#.#.#/#.#.#/#...#/#...#/#...#',
  N: '#...#/#...#/##..#/#.#.#/#..##/#...#/#...#',
  O: '.###./#...#/#...#/#...#/#...#/#...#/.###.',
  P: '####./#...#/#...#/####./#..../#..../#....',
  Q: '.###./#...#/#...#/#...#/#.#.#/#..#./.##.#',
  R: '####./#...#/#...#/####./#.#../#..#./#...#',
  S: '.####/#..../#..../.###./....#/....#/####.',
  T: '#####/..#../..#../..#../..#../..#../..#..',
  U: '#...#/#...#/#...#/#...#/#...#/#...#/.###.',
  V: '#...#/#...#/#...#/#...#/#...#/.#.#./..#..',
  W: '#...#/#...#/#...#/#.#.#/#.#.#/#.#.#/.#.#.',
  X: '#...#/#...#/.#.#./..#../.#.#./#...#/#...#',
  Y: '#...#/#...#/.#.#./..#../..#../..#../..#..',
  Z: '#####/....#/...#./..#../.#.../#..../#####',
  a: '...../...../.###./....#/.####/#...#/.####',
  b: '#..../#..../####./#...#/#...#/#...#/####.',
  c: '...../...../.####/#..../#..../#..../.####',
  d: '....#/....#/.####/#...#/#...#/#...#/.####',
  e: '...../...../.###./#...#/#####/#..../.####',
  f: '..##/.#../####/.#../.#../.#../.#..',
  g: '...../...../.####/#...#/#...#/#...#/.####/....#/.###.',
  h: '#..../#..../####./#...#/#...#/#...#/#...#',
  i: '.#./.../##./.#./.#./.#./###',
  j: '...#/..../..##/...#/...#/...#/...#/#..#/.##.',
  k: '#.../#.../#..#/#.#./##../#.#./#..#',
  l: '##./.#./.#./.#./.#./.#./###',
  m: '...../...../##.#./#.#.#/#.#.#/#.#.#/#.#.#',
  n: '...../...../####./#...#/#...#/#...#/#...#',
  o: '...../...../.###./#...#/#...#/#...#/.###.',
  p: '...../...../####./#...#/#...#/#...#/####./#..../#....',
  q: '...../...../.####/#...#/#...#/#...#/.####/....#/....#',
  r: '..../..../#.##/##../#.../#.../#...',
  s: '...../...../.####/#..../.###./....#/####.',
  t: '.#../.#../####/.#../.#../.#../..##',
  u: '...../...../#...#/#...#/#...#/#...#/.####',
  v: '...../...../#...#/#...#/#...#/.#.#./..#..',
  w: '...../...../#...#/#...#/#.#.#/#.#.#/.#.#.',
  x: '...../...../#...#/.#.#./..#../.#.#./#...#',
  y: '...../...../#...#/#...#/#...#/#...#/.####/....#/.###.',
  z: '...../...../#####/...#./..#../.#.../#####',
};
const CAP_ROWS = 7;

function glyph(char) {
  const rows = FONT[char]?.split('/');
  if (!rows) throw new Error(`no glyph for ${JSON.stringify(char)}`);
  return rows;
}

// ---------------------------------------------------------------- one agent icon

const SIZE = 64;
const TILE = { left: 2, right: 62, radius: 14 };

/** One or two letters: the initials of the first two words, else the first two letters. */
function monogram(name) {
  const words = name.split(/[_\s-]+/).filter((word) => word !== '');
  if (words.length >= 2) return (words[0][0] + words[1][0]).toUpperCase();
  const word = words[0] ?? 'a';
  return word[0].toUpperCase() + word.slice(1, 2).toLowerCase();
}

/** 32-bit FNV-1a: a stable number per name, from which its colour is taken. */
function hash(text) {
  let value = 0x811c9dc5;
  for (const byte of Buffer.from(text, 'utf8')) value = Math.imul(value ^ byte, 0x01000193) >>> 0;
  return value;
}

function hslToRgb(hue, saturation, lightness) {
  const chroma = (1 - Math.abs(2 * lightness - 1)) * saturation;
  const channel = (offset) => {
    const k = (offset + hue / 30) % 12;
    return lightness - chroma / 2 * Math.max(-1, Math.min(k - 3, 9 - k, 1));
  };
  return [channel(0), channel(8), channel(4)].map((value) => Math.round(value * 255));
}

function luminance([red, green, blue]) {
  const linear = (value) => {
    const c = value / 255;
    return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(red) + 0.7152 * linear(green) + 0.0722 * linear(blue);
}

const mix = (from, to, share) => from.map((value, i) => Math.round(value + (to[i] - value) * share));
const hex = (rgb) => `#${rgb.map((value) => value.toString(16).padStart(2, '0')).join('')}`;

/** The tile's gradient for a name: a hue of its own, dark enough for white letters. */
function tileColours(name) {
  const value = hash(name);
  const hue = value % 360;
  const saturation = 0.4 + ((value >>> 9) % 24) / 100;
  let lightness = 0.46;
  let base = hslToRgb(hue, saturation, lightness);
  // White letters keep a contrast of at least 4.5 against the middle of the tile.
  while ((1.05 / (luminance(base) + 0.05)) < 4.5 && lightness > 0.2) {
    lightness -= 0.01;
    base = hslToRgb(hue, saturation, lightness);
  }
  return { top: mix(base, [255, 255, 255], 0.14), bottom: mix(base, [0, 0, 0], 0.12) };
}

/** The monogram's filled cells as rectangles in tile pixels, laid out in the centre. */
function letterCells(name) {
  const glyphs = [...monogram(name)].map(glyph);
  const units = glyphs.reduce((sum, rows) => sum + rows[0].length, 0) + glyphs.length - 1;
  const scale = glyphs.length === 1 ? 5 : 4; // two of the widest letters span 44 of the 60 pixels
  let x = Math.floor((SIZE - units * scale) / 2);
  const top = Math.floor((SIZE - CAP_ROWS * scale) / 2);
  const cells = [];
  for (const rows of glyphs) {
    rows.forEach((row, r) => {
      // Runs of filled cells in a row become one rectangle.
      for (const run of row.matchAll(/#+/g)) {
        cells.push({ x: x + run.index * scale, y: top + r * scale, width: run[0].length * scale, height: scale });
      }
    });
    x += (rows[0].length + 1) * scale;
  }
  return cells;
}

function agentIconSvg(name) {
  const { top, bottom } = tileColours(name);
  const side = TILE.right - TILE.left;
  const letters = letterCells(name).map((cell) => `M${cell.x} ${cell.y}h${cell.width}v${cell.height}h-${cell.width}z`).join('');
  return `<svg xmlns="http://www.w3.org/2000/svg" width="${SIZE}" height="${SIZE}" viewBox="0 0 ${SIZE} ${SIZE}">
  <defs>
    <linearGradient id="tile" x1="0" y1="0" x2="0" y2="1">
      <stop offset="0" stop-color="${hex(top)}"/>
      <stop offset="1" stop-color="${hex(bottom)}"/>
    </linearGradient>
  </defs>
  <rect x="${TILE.left}" y="${TILE.left}" width="${side}" height="${side}" rx="${TILE.radius}" fill="url(#tile)"/>
  <path fill="#fff" d="${letters}"/>
</svg>
`;
}

/** The share of a pixel that the rounded tile covers, from 4 by 4 samples. */
function tileCoverage(px, py) {
  const centre = (TILE.left + TILE.right) / 2;
  const straight = (TILE.right - TILE.left) / 2 - TILE.radius;
  let inside = 0;
  for (let sy = 0; sy < 4; sy += 1) {
    for (let sx = 0; sx < 4; sx += 1) {
      const dx = Math.abs(px + (sx + 0.5) / 4 - centre) - straight;
      const dy = Math.abs(py + (sy + 0.5) / 4 - centre) - straight;
      if (dx > TILE.radius || dy > TILE.radius) continue;
      if (Math.max(dx, 0) ** 2 + Math.max(dy, 0) ** 2 <= TILE.radius ** 2) inside += 1;
    }
  }
  return inside / 16;
}

/** The same drawing as agentIconSvg, as 64 by 64 straight-alpha RGBA pixels. */
function agentIconPixels(name) {
  const { top, bottom } = tileColours(name);
  const pixels = Buffer.alloc(SIZE * SIZE * 4);
  const letters = new Uint8Array(SIZE * SIZE);
  for (const cell of letterCells(name)) {
    for (let y = cell.y; y < cell.y + cell.height; y += 1) letters.fill(1, y * SIZE + cell.x, y * SIZE + cell.x + cell.width);
  }
  for (let y = 0; y < SIZE; y += 1) {
    const share = Math.min(1, Math.max(0, (y + 0.5 - TILE.left) / (TILE.right - TILE.left)));
    const tile = mix(top, bottom, share);
    for (let x = 0; x < SIZE; x += 1) {
      const coverage = tileCoverage(x, y);
      if (coverage === 0) continue;
      const colour = letters[y * SIZE + x] ? [255, 255, 255] : tile;
      pixels.set([...colour, Math.round(coverage * 255)], (y * SIZE + x) * 4);
    }
  }
  return pixels;
}

// ---------------------------------------------------------------- PNG

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let crc = 0xffffffff;
  for (const byte of bytes) crc = CRC_TABLE[(crc ^ byte) & 0xff] ^ (crc >>> 8);
  return (crc ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

/** An 8-bit RGBA PNG of the given pixels (rows unfiltered). */
function encodePng(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 6, 0, 0, 0], 8); // bit depth, RGBA, deflate, adaptive filtering, no interlace
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y += 1) rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

// ---------------------------------------------------------------- writing

/** Writes a file unless it already holds these bytes, so unchanged icons keep their times. */
function writeIfChanged(url, content) {
  const bytes = Buffer.from(content);
  try {
    if (readFileSync(url).equals(bytes)) return;
  } catch (error) {
    if (error.code !== 'ENOENT') throw error;
  }
  writeFileSync(url, bytes);
}

function main() {
  const files = readIconFiles();
  mkdirSync(AGENT_ICONS, { recursive: true });
  writeIfChanged(new URL('app-icon.svg', PUBLIC), APP_ICON);
  for (const file of files) {
    const name = file.replace(/\.(png|svg)$/, '');
    const content = file.endsWith('.png') ? encodePng(SIZE, SIZE, agentIconPixels(name)) : agentIconSvg(name);
    writeIfChanged(new URL(file, AGENT_ICONS), content);
  }
  for (const entry of readdirSync(AGENT_ICONS)) {
    if (!files.includes(entry)) rmSync(new URL(entry, AGENT_ICONS), { recursive: true, force: true });
  }
}

main();
