// Every style sheet under ui/ read by a real CSS parser. A brace left open makes the browser
// read every later rule as a nested rule of the open one, where none of them matches any more;
// the boxes stay, so no layout check sees it. The sheets use no nesting on purpose: any rule,
// at-rule or unparsed text inside a style rule's block is a fault, as is a parse error, a
// block or a comment left open, or a closing brace with nothing to close.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const csstree = require('css-tree');

const UI = path.resolve(__dirname, '..', '..', 'ui');
const { LeftCurlyBracket, RightCurlyBracket, Comment } = csstree.tokenTypes;

// The faults of one sheet's text, one line each, with the line they start on.
function sheetFaults(text) {
  const faults = [];
  const lineOf = (offset) => text.slice(0, offset).split('\n').length;

  // Braces and comments first: the parser closes whatever is still open at the end of the
  // text without a word.
  const open = [];
  csstree.tokenize(text, (type, start, end) => {
    if (type === LeftCurlyBracket) open.push(start);
    else if (type === RightCurlyBracket) {
      if (open.length) open.pop();
      else faults.push(`line ${lineOf(start)}: "}" closes nothing`);
    } else if (type === Comment && !text.slice(start, end).endsWith('*/')) {
      faults.push(`line ${lineOf(start)}: comment never closed`);
    }
  });
  for (const at of open) faults.push(`line ${lineOf(at)}: "{" never closed`);

  const ast = csstree.parse(text, {
    positions: true,
    onParseError: (e) => faults.push(`line ${e.line}: ${e.message}`),
  });
  csstree.walk(ast, {
    visit: 'Rule',
    enter(rule) {
      for (const child of rule.block.children) {
        if (child.type !== 'Declaration') {
          const what = child.type === 'Raw' ? JSON.stringify(child.value.trim().slice(0, 60)) : child.type;
          faults.push(`line ${child.loc ? child.loc.start.line : '?'}: ${what} inside "${csstree.generate(rule.prelude)}"`);
        }
      }
    },
  });
  return faults;
}

function sheets(dir) {
  return fs.readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return sheets(p);
    return e.name.endsWith('.css') ? [p] : [];
  });
}

test('every style sheet of the page parses, with no rule nested by accident', () => {
  const found = sheets(UI);
  assert.ok(found.length >= 2, `style sheets under ${UI}: ${found}`);
  const faults = found.flatMap((f) => sheetFaults(fs.readFileSync(f, 'utf8')).map((l) => `${path.relative(UI, f)} ${l}`));
  assert.deepEqual(faults, []);
});

test('the sheet check finds each way a sheet can break', () => {
  const cases = [
    ['a rule left open before the next', '.a { color: red;\n.b { color: blue; }\n', /line 2: .*\.b \{ color: blue; \}.* inside "\.a"|line 1: "\{" never closed/],
    ['a rule left open before an element rule', '.a { color: red;\ndiv { color: blue; }\n.c { top: 0; }\n', /inside "\.a"/],
    ['a rule left open at the end', '.a { color: red; }\n.b { color: blue;\n', /line 2: "\{" never closed/],
    ['a media block left open', '@media (max-width: 600px) {\n  .a { color: red; }\n', /line 1: "\{" never closed/],
    ['a nested rule written on purpose', '.a { color: red; &:hover { color: blue; } }\n', /Rule inside "\.a"/],
    ['a comment left open', '.a { color: red; }\n/* the rest\n.b { color: blue; }\n', /line 2: comment never closed/],
    ['a stray closing brace', '.a { color: red; }\n}\n.b { color: blue; }\n', /line 2: "\}" closes nothing/],
    ['a declaration without its colon', '.a { color red; }\n', /line 1: /],
  ];
  for (const [what, text, expected] of cases) {
    const faults = sheetFaults(text);
    assert.ok(faults.some((l) => expected.test(l)), `${what}: ${JSON.stringify(faults)}`);
  }
  // What the sheets do use stays clean: at-rules holding rules, key frames, custom properties.
  assert.deepEqual(sheetFaults('@media (hover: hover) { .a:hover { color: red; } }\n' +
    '@keyframes k { from { opacity: 0; } 50% { opacity: 0.3; } to { opacity: 1; } }\n' +
    ':root { --x: 0px; }\n.a { width: calc(1px + var(--x)); }\n'), []);
});
