// Draws the Vaelmoor logo (694x241, 8-bit RGBA, transparent background) and
// writes it as a PNG. The artwork is a stroked word mark with a teal glow and
// an ornament line, rasterised from line segments so the image is reproducible
// on any machine without fonts or image tools: `npm run logo`.
import { writeFileSync } from 'node:fs';
import { deflateSync } from 'node:zlib';
import { fileURLToPath } from 'node:url';

const WIDTH = 694;
const HEIGHT = 241;
const CAP_HEIGHT = 72;
const STROKE_HALF = 6;
const LETTER_GAP = 0.27;
const TEXT_TOP = 62;

// Letters as polylines in a box one unit high (y grows downwards).
function ellipse(cx, cy, rx, ry, from = 0, to = 360, steps = 48) {
  const points = [];
  for (let i = 0; i <= steps; i++) {
    const a = ((from + ((to - from) * i) / steps) * Math.PI) / 180;
    points.push([cx + rx * Math.cos(a), cy + ry * Math.sin(a)]);
  }
  return points;
}

const GLYPHS = {
  V: { width: 0.8, strokes: [[[0, 0], [0.4, 1], [0.8, 0]]] },
  A: { width: 0.8, strokes: [[[0, 1], [0.4, 0], [0.8, 1]], [[0.19, 0.62], [0.61, 0.62]]] },
  E: { width: 0.58, strokes: [[[0.58, 0], [0, 0], [0, 1], [0.58, 1]], [[0, 0.5], [0.46, 0.5]]] },
  L: { width: 0.56, strokes: [[[0, 0], [0, 1], [0.56, 1]]] },
  M: { width: 0.92, strokes: [[[0, 1], [0, 0], [0.46, 0.68], [0.92, 0], [0.92, 1]]] },
  O: { width: 0.9, strokes: [ellipse(0.45, 0.5, 0.45, 0.5)] },
  R: {
    width: 0.66,
    strokes: [
      [[0, 1], [0, 0], [0.36, 0], ...ellipse(0.36, 0.26, 0.26, 0.26, -90, 90, 24), [0, 0.52]],
      [[0.3, 0.52], [0.66, 1]],
    ],
  },
};

function wordSegments(word) {
  const total = [...word].reduce((sum, ch) => sum + GLYPHS[ch].width, 0) + LETTER_GAP * (word.length - 1);
  let x = (WIDTH - total * CAP_HEIGHT) / 2;
  const segments = [];
  for (const ch of word) {
    const glyph = GLYPHS[ch];
    for (const stroke of glyph.strokes) {
      for (let i = 1; i < stroke.length; i++) {
        const [ax, ay] = stroke[i - 1];
        const [bx, by] = stroke[i];
        segments.push([x + ax * CAP_HEIGHT, TEXT_TOP + ay * CAP_HEIGHT, x + bx * CAP_HEIGHT, TEXT_TOP + by * CAP_HEIGHT]);
      }
    }
    x += (glyph.width + LETTER_GAP) * CAP_HEIGHT;
  }
  return segments;
}

function distanceToSegment(px, py, [ax, ay, bx, by]) {
  const dx = bx - ax;
  const dy = by - ay;
  const lengthSq = dx * dx + dy * dy;
  const t = lengthSq === 0 ? 0 : Math.max(0, Math.min(1, ((px - ax) * dx + (py - ay) * dy) / lengthSq));
  return Math.hypot(px - (ax + t * dx), py - (ay + t * dy));
}

const clamp01 = (v) => Math.max(0, Math.min(1, v));
const mix = (a, b, t) => a.map((v, i) => v + (b[i] - v) * t);

const TEAL = [6, 146, 163];
const BRAND_BLUE = [12, 86, 129];
const FILL_TOP = [240, 250, 252];
const FILL_BOTTOM = [104, 190, 206];

// Premultiplied "over" of a colour with alpha onto the pixel accumulator.
function over(pixel, colour, alpha) {
  const outAlpha = alpha + pixel[3] * (1 - alpha);
  if (outAlpha <= 0) return [0, 0, 0, 0];
  const rgb = colour.map((c, i) => (c * alpha + pixel[i] * pixel[3] * (1 - alpha)) / outAlpha);
  return [...rgb, outAlpha];
}

function render() {
  const letters = wordSegments('VAELMOOR');
  const ornamentY = TEXT_TOP + CAP_HEIGHT + 38;
  const centreX = WIDTH / 2;
  const ornament = [
    [120, ornamentY, centreX - 24, ornamentY],
    [centreX + 24, ornamentY, WIDTH - 120, ornamentY],
  ];
  const rgba = Buffer.alloc(WIDTH * HEIGHT * 4);
  for (let y = 0; y < HEIGHT; y++) {
    for (let x = 0; x < WIDTH; x++) {
      const px = x + 0.5;
      const py = y + 0.5;
      let pixel = [0, 0, 0, 0];

      let d = Infinity;
      for (const s of letters) d = Math.min(d, distanceToSegment(px, py, s));
      const glow = 0.55 * Math.exp(-Math.max(0, d - STROKE_HALF) / 9);
      pixel = over(pixel, TEAL, glow);

      // Ornament: a hairline that thickens towards a diamond in the middle.
      let o = Infinity;
      for (const s of ornament) o = Math.min(o, distanceToSegment(px, py, s));
      const towardsCentre = 1 - Math.min(1, Math.abs(px - centreX) / (centreX - 120));
      const lineHalf = 0.4 + 1.6 * towardsCentre;
      pixel = over(pixel, TEAL, 0.35 * Math.exp(-Math.max(0, o - lineHalf) / 5));
      pixel = over(pixel, mix(BRAND_BLUE, TEAL, towardsCentre), clamp01(lineHalf + 0.5 - o) * (0.4 + 0.6 * towardsCentre));
      const diamond = Math.abs(px - centreX) + Math.abs(py - ornamentY);
      pixel = over(pixel, TEAL, 0.5 * Math.exp(-Math.max(0, diamond - 11) / 6));
      pixel = over(pixel, FILL_TOP, clamp01(11.5 - diamond));
      pixel = over(pixel, TEAL, clamp01(6.5 - diamond));

      const cover = clamp01(STROKE_HALF + 0.5 - d);
      if (cover > 0) {
        const shade = clamp01((py - TEXT_TOP) / CAP_HEIGHT);
        const rim = clamp01((d - (STROKE_HALF - 2.2)) / 2.2);
        pixel = over(pixel, mix(mix(FILL_TOP, FILL_BOTTOM, shade), BRAND_BLUE, rim * 0.85), cover);
      }

      const at = (y * WIDTH + x) * 4;
      rgba[at] = Math.round(pixel[0]);
      rgba[at + 1] = Math.round(pixel[1]);
      rgba[at + 2] = Math.round(pixel[2]);
      rgba[at + 3] = Math.round(pixel[3] * 255);
    }
  }
  return rgba;
}

const CRC_TABLE = Array.from({ length: 256 }, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});

function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = CRC_TABLE[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
  const length = Buffer.alloc(4);
  length.writeUInt32BE(data.length);
  const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(body));
  return Buffer.concat([length, body, crc]);
}

export function encodePng(width, height, rgba) {
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header[8] = 8; // bit depth
  header[9] = 6; // colour type: RGBA
  const rows = Buffer.alloc((width * 4 + 1) * height);
  for (let y = 0; y < height; y++) {
    rows[y * (width * 4 + 1)] = 0; // filter: none
    rgba.copy(rows, y * (width * 4 + 1) + 1, y * width * 4, (y + 1) * width * 4);
  }
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header),
    chunk('IDAT', deflateSync(rows, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}

const target = fileURLToPath(new URL('../src/assets/logo.png', import.meta.url));
writeFileSync(target, encodePng(WIDTH, HEIGHT, render()));
console.log(`wrote ${WIDTH}x${HEIGHT} logo`);
