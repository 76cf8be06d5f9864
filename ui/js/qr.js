// QR Code model 2 encoder for the recovery code: byte mode, error-correction
// level L, versions 1 to 20. Published as the global `QR`.
(function (root) {
  'use strict';

  // Level L block structure per version: [ec codewords per block,
  // blocks in group 1, data codewords each, blocks in group 2, data codewords each].
  var BLOCKS_L = [
    null,
    [7, 1, 19, 0, 0], [10, 1, 34, 0, 0], [15, 1, 55, 0, 0], [20, 1, 80, 0, 0],
    [26, 1, 108, 0, 0], [18, 2, 68, 0, 0], [20, 2, 78, 0, 0], [24, 2, 97, 0, 0],
    [30, 2, 116, 0, 0], [18, 2, 68, 2, 69], [20, 4, 81, 0, 0], [24, 2, 92, 2, 93],
    [26, 4, 107, 0, 0], [30, 3, 115, 1, 116], [22, 5, 87, 1, 88], [24, 5, 98, 1, 99],
    [28, 1, 107, 5, 108], [30, 5, 120, 1, 121], [28, 3, 113, 4, 114], [28, 3, 107, 5, 108]
  ];

  // Alignment pattern centre coordinates per version.
  var ALIGN = [
    null, [], [6, 18], [6, 22], [6, 26], [6, 30], [6, 34],
    [6, 22, 38], [6, 24, 42], [6, 26, 46], [6, 28, 50], [6, 30, 54], [6, 32, 58], [6, 34, 62],
    [6, 26, 46, 66], [6, 26, 48, 70], [6, 26, 50, 74], [6, 30, 54, 78], [6, 30, 56, 82],
    [6, 30, 58, 86], [6, 34, 62, 90]
  ];

  var MAX_VERSION = 20;

  function dataCapacity(version) {
    var b = BLOCKS_L[version];
    return b[1] * b[2] + b[3] * b[4];
  }

  function utf8Bytes(text) {
    var out = [];
    var s = String(text);
    for (var i = 0; i < s.length; i++) {
      var c = s.charCodeAt(i);
      if (c >= 0xd800 && c <= 0xdbff && i + 1 < s.length) {
        var d = s.charCodeAt(i + 1);
        if (d >= 0xdc00 && d <= 0xdfff) {
          c = 0x10000 + ((c - 0xd800) << 10) + (d - 0xdc00);
          i++;
        }
      }
      if (c >= 0xd800 && c <= 0xdfff) c = 0xfffd;  // a lone surrogate has no UTF-8 form
      if (c < 0x80) {
        out.push(c);
      } else if (c < 0x800) {
        out.push(0xc0 | (c >> 6), 0x80 | (c & 63));
      } else if (c < 0x10000) {
        out.push(0xe0 | (c >> 12), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      } else {
        out.push(0xf0 | (c >> 18), 0x80 | ((c >> 12) & 63), 0x80 | ((c >> 6) & 63), 0x80 | (c & 63));
      }
    }
    return out;
  }

  // GF(256) with the field polynomial 0x11D.
  var EXP = new Array(512);
  var LOG = new Array(256);
  (function () {
    var x = 1;
    for (var i = 0; i < 255; i++) {
      EXP[i] = x;
      LOG[x] = i;
      x <<= 1;
      if (x & 0x100) x ^= 0x11d;
    }
    for (var j = 255; j < 512; j++) EXP[j] = EXP[j - 255];
  })();

  function gfMul(a, b) {
    if (a === 0 || b === 0) return 0;
    return EXP[LOG[a] + LOG[b]];
  }

  // Generator with roots alpha^0 .. alpha^(e-1), highest coefficient first (monic, leading 1 dropped).
  function rsGenerator(e) {
    var poly = [1];
    for (var i = 0; i < e; i++) {
      var next = new Array(poly.length + 1).fill(0);
      for (var j = 0; j < poly.length; j++) {
        next[j] ^= poly[j];
        next[j + 1] ^= gfMul(poly[j], EXP[i]);
      }
      poly = next;
    }
    return poly.slice(1);
  }

  function rsRemainder(data, gen) {
    var rem = new Array(gen.length).fill(0);
    for (var i = 0; i < data.length; i++) {
      var factor = data[i] ^ rem[0];
      rem.shift();
      rem.push(0);
      for (var j = 0; j < gen.length; j++) rem[j] ^= gfMul(gen[j], factor);
    }
    return rem;
  }

  function chooseVersion(byteCount) {
    for (var v = 1; v <= MAX_VERSION; v++) {
      var countBits = v <= 9 ? 8 : 16;
      if (4 + countBits + 8 * byteCount <= dataCapacity(v) * 8) return v;
    }
    return 0;
  }

  function dataCodewords(bytes, version) {
    var capBits = dataCapacity(version) * 8;
    var bits = [];
    function put(value, n) {
      for (var i = n - 1; i >= 0; i--) bits.push((value >>> i) & 1);
    }
    put(4, 4);
    put(bytes.length, version <= 9 ? 8 : 16);
    for (var i = 0; i < bytes.length; i++) put(bytes[i], 8);
    put(0, Math.min(4, capBits - bits.length));
    while (bits.length % 8) bits.push(0);
    var words = [];
    for (var k = 0; k < bits.length; k += 8) {
      var w = 0;
      for (var b = 0; b < 8; b++) w = (w << 1) | bits[k + b];
      words.push(w);
    }
    for (var pad = 0xec; words.length < capBits / 8; pad ^= 0xec ^ 0x11) words.push(pad);
    return words;
  }

  function interleave(words, version) {
    var b = BLOCKS_L[version];
    var ecLen = b[0];
    var gen = rsGenerator(ecLen);
    var blocks = [];
    var ecs = [];
    var pos = 0;
    var groups = [[b[1], b[2]], [b[3], b[4]]];
    for (var g = 0; g < 2; g++) {
      for (var n = 0; n < groups[g][0]; n++) {
        var blk = words.slice(pos, pos + groups[g][1]);
        pos += groups[g][1];
        blocks.push(blk);
        ecs.push(rsRemainder(blk, gen));
      }
    }
    var out = [];
    var longest = Math.max(b[2], b[4]);
    for (var col = 0; col < longest; col++) {
      for (var i = 0; i < blocks.length; i++) if (col < blocks[i].length) out.push(blocks[i][col]);
    }
    for (var e = 0; e < ecLen; e++) {
      for (var k = 0; k < ecs.length; k++) out.push(ecs[k][e]);
    }
    return out;
  }

  function grid(size, value) {
    var rows = [];
    for (var i = 0; i < size; i++) rows.push(new Array(size).fill(value));
    return rows;
  }

  function buildFunctionPatterns(version) {
    var size = 4 * version + 17;
    var m = grid(size, 0);
    var r = grid(size, false);
    function set(row, col, dark) {
      m[row][col] = dark ? 1 : 0;
      r[row][col] = true;
    }
    // Finder patterns with their light separators.
    [[0, 0], [0, size - 7], [size - 7, 0]].forEach(function (origin) {
      for (var dr = -1; dr <= 7; dr++) {
        for (var dc = -1; dc <= 7; dc++) {
          var row = origin[0] + dr;
          var col = origin[1] + dc;
          if (row < 0 || col < 0 || row >= size || col >= size) continue;
          var ring = Math.max(Math.abs(dr - 3), Math.abs(dc - 3));
          set(row, col, ring !== 2 && ring !== 4);
        }
      }
    });
    // Alignment patterns, skipping those whose centre falls on a finder.
    var centres = ALIGN[version];
    for (var i = 0; i < centres.length; i++) {
      for (var j = 0; j < centres.length; j++) {
        var cr = centres[i];
        var cc = centres[j];
        if (r[cr][cc]) continue;
        for (var ar = -2; ar <= 2; ar++) {
          for (var ac = -2; ac <= 2; ac++) {
            set(cr + ar, cc + ac, Math.max(Math.abs(ar), Math.abs(ac)) !== 1);
          }
        }
      }
    }
    // Timing patterns.
    for (var t = 0; t < size; t++) {
      if (!r[6][t]) set(6, t, t % 2 === 0);
      if (!r[t][6]) set(t, 6, t % 2 === 0);
    }
    // Dark module.
    set(size - 8, 8, true);
    // Format areas (filled per mask later).
    for (var f = 0; f <= 8; f++) {
      if (!r[8][f]) set(8, f, false);
      if (!r[f][8]) set(f, 8, false);
    }
    for (var g = 0; g < 8; g++) {
      set(8, size - 1 - g, false);
      if (!r[size - 1 - g][8]) set(size - 1 - g, 8, false);
    }
    // Version information from version 7 on.
    if (version >= 7) {
      var rem = version;
      for (var k = 0; k < 12; k++) rem = (rem << 1) ^ ((rem >>> 11) * 0x1f25);
      var bits = (version << 12) | rem;
      for (var n = 0; n < 18; n++) {
        var bit = (bits >>> n) & 1;
        var a = size - 11 + (n % 3);
        var b = Math.floor(n / 3);
        set(b, a, bit);
        set(a, b, bit);
      }
    }
    return { m: m, r: r, size: size };
  }

  function placeData(sym, codewords) {
    var size = sym.size;
    var total = codewords.length * 8;
    var i = 0;
    for (var right = size - 1; right >= 1; right -= 2) {
      if (right === 6) right = 5;
      var upward = ((right + 1) & 2) === 0;
      for (var vert = 0; vert < size; vert++) {
        var row = upward ? size - 1 - vert : vert;
        for (var j = 0; j < 2; j++) {
          var col = right - j;
          if (sym.r[row][col] || i >= total) continue;
          sym.m[row][col] = (codewords[i >>> 3] >>> (7 - (i & 7))) & 1;
          i++;
        }
      }
    }
  }

  var MASKS = [
    function (i, j) { return (i + j) % 2 === 0; },
    function (i) { return i % 2 === 0; },
    function (i, j) { return j % 3 === 0; },
    function (i, j) { return (i + j) % 3 === 0; },
    function (i, j) { return (Math.floor(i / 2) + Math.floor(j / 3)) % 2 === 0; },
    function (i, j) { return (i * j) % 2 + (i * j) % 3 === 0; },
    function (i, j) { return ((i * j) % 2 + (i * j) % 3) % 2 === 0; },
    function (i, j) { return ((i + j) % 2 + (i * j) % 3) % 2 === 0; }
  ];

  function writeFormat(m, size, mask) {
    var data = (1 << 3) | mask;  // level L is 01
    var rem = data;
    for (var k = 0; k < 10; k++) rem = (rem << 1) ^ ((rem >>> 9) * 0x537);
    var bits = ((data << 10) | rem) ^ 0x5412;
    function bit(n) { return (bits >>> n) & 1; }
    for (var i = 0; i <= 5; i++) m[i][8] = bit(i);
    m[7][8] = bit(6);
    m[8][8] = bit(7);
    m[8][7] = bit(8);
    for (var j = 9; j < 15; j++) m[8][14 - j] = bit(j);
    for (var a = 0; a < 8; a++) m[8][size - 1 - a] = bit(a);
    for (var b = 8; b < 15; b++) m[size - 15 + b][8] = bit(b);
    m[size - 8][8] = 1;
  }

  function penalty(m, size) {
    var score = 0;
    var dark = 0;
    for (var line = 0; line < size; line++) {
      var runRow = 1;
      var runCol = 1;
      for (var k = 1; k <= size; k++) {
        if (k < size && m[line][k] === m[line][k - 1]) {
          runRow++;
        } else {
          if (runRow >= 5) score += runRow - 2;
          runRow = 1;
        }
        if (k < size && m[k][line] === m[k - 1][line]) {
          runCol++;
        } else {
          if (runCol >= 5) score += runCol - 2;
          runCol = 1;
        }
      }
    }
    for (var i = 0; i < size; i++) {
      for (var j = 0; j < size; j++) {
        dark += m[i][j];
        if (i + 1 < size && j + 1 < size) {
          var c = m[i][j];
          if (m[i][j + 1] === c && m[i + 1][j] === c && m[i + 1][j + 1] === c) score += 3;
        }
      }
    }
    var p = (dark * 100) / (size * size);
    score += 2 * Math.abs(5 * Math.floor(p / 5) - 50);
    return score;
  }

  function encode(text) {
    var bytes = utf8Bytes(text == null ? '' : text);
    var version = chooseVersion(bytes.length);
    if (!version) return null;
    var codewords = interleave(dataCodewords(bytes, version), version);
    var base = buildFunctionPatterns(version);
    placeData(base, codewords);
    var size = base.size;
    var best = null;
    var bestScore = Infinity;
    for (var mask = 0; mask < 8; mask++) {
      var m = base.m.map(function (row) { return row.slice(); });
      var fn = MASKS[mask];
      for (var i = 0; i < size; i++) {
        for (var j = 0; j < size; j++) {
          if (!base.r[i][j] && fn(i, j)) m[i][j] ^= 1;
        }
      }
      writeFormat(m, size, mask);
      var s = penalty(m, size);
      if (s < bestScore) {
        bestScore = s;
        best = m;
      }
    }
    return { m: best, r: base.r, size: size };
  }

  function render(canvas, text, cell) {
    var sym = encode(text);
    if (!sym) return false;
    var c = cell || 4;
    var side = (sym.size + 8) * c;
    canvas.width = side;
    canvas.height = side;
    var ctx = canvas.getContext('2d');
    ctx.fillStyle = '#ffffff';
    ctx.fillRect(0, 0, side, side);
    ctx.fillStyle = '#000000';
    for (var i = 0; i < sym.size; i++) {
      for (var j = 0; j < sym.size; j++) {
        if (sym.m[i][j]) ctx.fillRect((j + 4) * c, (i + 4) * c, c, c);
      }
    }
    return true;
  }

  root.QR = { encode: encode, render: render };
})(typeof window !== 'undefined' ? window : globalThis);
