// The recovery-code encoder on its own: version choice at every capacity
// boundary, UTF-8 byte mode, and every symbol read back by an independent
// decoder (jsQR) rather than compared with another encoder's bitmap.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const jsQR = require('jsqr');

require(path.join(__dirname, '..', '..', 'ui', 'js', 'qr.js'));
const QR = globalThis.QR;

// Byte-mode capacities at level L, versions 1 to 20, as the standard tabulates them.
const CAPACITY = [17, 32, 53, 78, 106, 134, 154, 192, 230, 271,
  321, 367, 425, 458, 520, 586, 644, 718, 792, 858];

// Draws the symbol with a four-module quiet zone, as QR.render does, into RGBA.
function rasterise(sym, cell = 3) {
  const side = (sym.size + 8) * cell;
  const px = new Uint8ClampedArray(side * side * 4).fill(255);
  for (let r = 0; r < sym.size; r++) {
    for (let c = 0; c < sym.size; c++) {
      if (!sym.m[r][c]) continue;
      for (let y = 0; y < cell; y++) {
        for (let x = 0; x < cell; x++) {
          const o = (((r + 4) * cell + y) * side + (c + 4) * cell + x) * 4;
          px[o] = px[o + 1] = px[o + 2] = 0;
        }
      }
    }
  }
  return { px, side };
}

function decode(sym) {
  const { px, side } = rasterise(sym);
  const res = jsQR(px, side, side, { inversionAttempts: 'dontInvert' });
  assert.ok(res, `version ${(sym.size - 17) / 4} symbol did not decode`);
  return { bytes: Buffer.from(res.binaryData), version: res.version };
}

function text(n, unit = 'a') {
  let s = '';
  for (let i = 0; s.length < n; i++) s += String.fromCharCode(97 + (i * 7) % 26);
  return unit === 'a' ? s.slice(0, n) : s;
}

function versionOf(sym) { return (sym.size - 17) / 4; }

test('each capacity boundary picks the smallest version that holds the text', () => {
  for (let v = 1; v <= 20; v++) {
    const full = text(CAPACITY[v - 1]);
    const fullSym = QR.encode(full);
    assert.equal(versionOf(fullSym), v, `${full.length} bytes`);
    const got = decode(fullSym);
    assert.equal(got.version, v);
    assert.deepEqual(got.bytes, Buffer.from(full, 'utf8'));
    if (v < 20) {
      const over = text(CAPACITY[v - 1] + 1);
      const overSym = QR.encode(over);
      assert.equal(versionOf(overSym), v + 1, `${over.length} bytes`);
      assert.deepEqual(decode(overSym).bytes, Buffer.from(over, 'utf8'));
    }
  }
});

test('the named boundaries: 17/18 bytes and 857/858/859 bytes', () => {
  const cases = [[17, 1], [18, 2], [857, 20], [858, 20], [859, null], [2000, null]];
  for (const [n, version] of cases) {
    const sym = QR.encode(text(n));
    if (version === null) {
      assert.equal(sym, null, `${n} bytes must not fit`);
    } else {
      assert.equal(versionOf(sym), version, `${n} bytes`);
      assert.deepEqual(decode(sym).bytes, Buffer.from(text(n), 'utf8'));
    }
  }
});

test('a three-letter text is a 21 x 21 version-1 symbol with reserved-cell flags', () => {
  const sym = QR.encode('abc');
  assert.equal(sym.size, 21);
  assert.equal(sym.m.length, 21);
  assert.equal(sym.r.length, 21);
  assert.ok(sym.m.every((row) => row.length === 21 && row.every((v) => v === 0 || v === 1)));
  // Finder corners and timing cells are reserved; the bottom-right data corner is not.
  assert.equal(sym.r[0][0], true);
  assert.equal(sym.r[6][10], true);
  assert.equal(sym.r[20][20], false);
  assert.deepEqual(decode(sym).bytes, Buffer.from('abc'));
});

test('characters are encoded as UTF-8 bytes, four per character beyond U+FFFF', () => {
  const cases = [
    '\u{1F600}',                              // one 4-byte character
    'wallet \u{1F511}\u{1F30D} key',         // mixed widths
    '\u00e9t\u00e9 \u4e2d\u6587 \u{10348}',  // 2-, 3- and 4-byte forms
    '<script>&"\'',                           // markup characters are plain bytes
  ];
  for (const s of cases) {
    const sym = QR.encode(s);
    assert.ok(sym, s);
    assert.deepEqual(decode(sym).bytes, Buffer.from(s, 'utf8'));
  }
  // 4-byte characters count four bytes against the capacity: 4 x 4 = 16 fits version 1,
  // 4 x 5 = 20 does not.
  assert.equal(versionOf(QR.encode('\u{1F600}'.repeat(4))), 1);
  assert.equal(versionOf(QR.encode('\u{1F600}'.repeat(5))), 2);
  assert.equal(QR.encode('\u{1F600}'.repeat(215)), null);  // 860 bytes
});

test('a 24-word recovery phrase round-trips', () => {
  const words = ('abandon ability able about above absent absorb abstract absurd abuse access accident ' +
    'account accuse achieve acid acoustic acquire across act action actor actress actual').split(' ');
  const phrase = words.join(' ');
  assert.deepEqual(decode(QR.encode(phrase)).bytes, Buffer.from(phrase));
});

test('render draws a quiet-zoned symbol, or leaves the canvas alone when the text does not fit', () => {
  const calls = [];
  const ctx = { fillStyle: '', fillRect: (...a) => calls.push([ctx.fillStyle, ...a]) };
  const canvas = { width: 7, height: 7, getContext: () => ctx };
  assert.equal(QR.render(canvas, text(859), 4), false);
  assert.equal(canvas.width, 7);
  assert.equal(calls.length, 0);

  assert.equal(QR.render(canvas, 'abc'), true);  // default cell size 4
  assert.equal(canvas.width, (21 + 8) * 4);
  assert.equal(canvas.height, (21 + 8) * 4);
  assert.deepEqual(calls[0], ['#ffffff', 0, 0, 116, 116]);
  const dark = calls.slice(1);
  assert.ok(dark.every((c) => c[0] === '#000000' && c[3] === 4 && c[4] === 4));
  // Top-left finder corner sits after the four-module quiet zone.
  assert.ok(dark.some((c) => c[1] === 16 && c[2] === 16));
  assert.ok(dark.every((c) => c[1] >= 16 && c[2] >= 16 && c[1] < 100 && c[2] < 100));
});
