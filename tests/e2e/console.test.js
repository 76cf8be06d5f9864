// The RPC console against the real host and the development node: how a typed
// line becomes a method and its parameters (read off the wire), answers and node
// errors as the node gives them, the history on the arrow keys, "clear" and
// "help", lines that carry a passphrase, and answers that arrive out of order; and the
// node log's level filter.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

const WARNING = "Do not paste commands from anyone you don't know or trust.";

async function openConsole(s) {
  s.wallet = await new h.Wallet({}).start();
  s.page = await h.openPage(s.wallet);
  await f.reachWalletList(s.page);
  await s.wallet.rpc('createwallet', ['desk'], null);
  await s.page.reload();
  await f.reachWalletList(s.page);
  await s.page.click('.wallet-item');
  await f.waitForWalletOpen(s.page, 'desk');
  await s.page.click('.nav-item[data-tab="console"]');
  await s.page.waitForSelector('#tab-console.active');
  // The node calls the page sends, with their arguments.
  s.calls = [];
  s.page.on('request', (req) => {
    if (req.method() !== 'POST' || !req.url().endsWith('/invoke')) return;
    try {
      const b = JSON.parse(req.postData() || '{}');
      if (b.cmd === 'rpc_call') s.calls.push(b.args);
    } catch { /* not ours */ }
  });
}

async function enter(page, line) {
  await page.fill('#console-input', line);
  await page.press('#console-input', 'Enter');
}

// The output as lines of [class, text]; the initial warning counts as one.
const outputLines = (page) => page.evaluate(() => {
  const out = [];
  let cls = '';
  let text = '';
  const flush = () => { out.push([cls, text]); cls = ''; text = ''; };
  for (const n of document.getElementById('console-output').childNodes) {
    const piece = n.textContent;
    const parts = piece.split('\n');
    parts.forEach((p, i) => {
      if (p && n.nodeType === 1 && !cls) cls = n.className;
      text += p;
      if (i < parts.length - 1) flush();
    });
  }
  if (text) flush();
  return out;
});

test('a typed line: tokens and parameter types as sent to the node', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openConsole(s);
    const cases = [
      ['echo "abc" true 5', ['abc', true, 5]],
      ['echo "5" "true" null false', [5, true, null, false]],
      ['echo 0x10 -2.5 1e3 Infinity', [16, -2.5, 1000, 'Infinity']],
      ['echo [1,2] [1, 2]', [[1, 2], '[1,', '2]']],
      ['echo {} [] {"a":1}', [{}, [], '{', 'a', ':1}']],
      ['echo ["x",{"k":[true]}]', ['[', 'x', ',{', 'k', ':[true]}]']],
      ['echo "two  words" tail"x"', ['two  words', 'tail', 'x']],
      ['echo "a\\"b" c\\d', ['a\\', 'b', 'c\\d']],
      ['echo "" " "', ['', ' ']],
      ['   spaced    out   ', ['out']],
      ['getblockcount', []],
    ];
    for (const [line, params] of cases) {
      const before = s.calls.length;
      await enter(s.page, line);
      await h.waitFor(`the call for ${line}`, async () => s.calls.length > before);
      const sent = s.calls[s.calls.length - 1];
      assert.equal(sent.method, line.trim().split(/\s+/)[0], line);
      assert.deepEqual(sent.params, params, line);
      assert.equal(sent.wallet, 'desk');
    }
  });
});

test('answers, node errors, clear, help and the history on the arrow keys', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openConsole(s);
    assert.deepEqual(await outputLines(s.page), [['console-muted', WARNING]]);

    const params = await s.wallet.rpc('getprotocolparams', [], null);
    await enter(s.page, 'getprotocolparams');
    await s.page.waitForFunction(() => document.getElementById('console-output').textContent.includes('renewalWindow'));
    const pretty = JSON.stringify(params, null, 2).split('\n');
    assert.deepEqual(await outputLines(s.page), [['console-cmd', '> getprotocolparams'], ...pretty.map((l) => ['', l])]);

    // An error as the node words it, not reworded.
    const nodeError = (await s.wallet.invoke('rpc_call', { method: 'nosuchmethod', params: [1], wallet: 'desk' })).error;
    assert.ok(nodeError);
    await enter(s.page, 'nosuchmethod 1');
    await s.page.waitForSelector('#console-output .console-err');
    const lines = await outputLines(s.page);
    assert.deepEqual(lines.slice(-2), [['console-cmd', '> nosuchmethod 1'], ['console-err', nodeError]]);
    // Markup typed into the console stays text.
    await enter(s.page, 'nosuchmethod <img src=x>');
    await h.waitFor('the second error', async () => (await s.page.locator('#console-output .console-err').count()) === 2);
    assert.equal(await s.page.locator('#console-output img').count(), 0);

    // History: newest first, Up stops at the oldest, Down past the newest empties the field.
    const press = async (key) => { await s.page.press('#console-input', key); return s.page.inputValue('#console-input'); };
    assert.equal(await press('ArrowUp'), 'nosuchmethod <img src=x>');
    assert.equal(await press('ArrowUp'), 'nosuchmethod 1');
    assert.equal(await press('ArrowUp'), 'getprotocolparams');
    assert.equal(await press('ArrowUp'), 'getprotocolparams');
    assert.equal(await press('ArrowDown'), 'nosuchmethod 1');
    assert.equal(await press('ArrowDown'), 'nosuchmethod <img src=x>');
    assert.equal(await press('ArrowDown'), '');
    assert.equal(await press('ArrowUp'), 'nosuchmethod <img src=x>');
    await s.page.fill('#console-input', '');

    // "clear" brings the warning back and the next output replaces it; the history stays.
    const before = s.calls.length;
    await enter(s.page, 'clear');
    assert.deepEqual(await outputLines(s.page), [['console-muted', WARNING]]);
    await enter(s.page, 'help');
    assert.deepEqual(await outputLines(s.page), [['console-muted', 'Documentation: docs.quorlane.org']]);
    const link = s.page.locator('#console-output a');
    assert.equal(await link.getAttribute('target'), '_blank');
    assert.match(await link.getAttribute('href'), /^https:\/\/docs\.quorlane\.org\/?$/);
    assert.equal(s.calls.length, before, 'clear and help reach no node');
    assert.equal(await press('ArrowUp'), 'help');
    assert.equal(await press('ArrowUp'), 'clear');
    assert.equal(await press('ArrowUp'), 'nosuchmethod <img src=x>');
  });
});

test('a line that carries a passphrase is masked and kept out of the history', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openConsole(s);
    await enter(s.page, 'getblockcount');
    await s.page.waitForSelector('#console-output .console-cmd');
    const cases = [
      ['encryptwallet "hunter two"', '> encryptwallet ********'],
      ['walletpassphrase "hunter two" 300', '> walletpassphrase ******** ********'],
      ['walletpassphrasechange "hunter two" "hunter three"', '> walletpassphrasechange ******** ********'],
      // The method in quotes is the same method.
      ['"walletpassphrase" "hunter two" 300', '> "walletpassphrase" ******** ********'],
      ['"EncryptWallet" hunter', '> "EncryptWallet" ********'],
      // Single quotes are no quotes to the console, but they are to the user: still that method.
      ["'walletpassphrase' hunter 300", "> 'walletpassphrase' ******** ********"],
      ["'walletpassphrase hunter 300'", "> 'walletpassphrase ******** ********"],
    ];
    for (const [line, echo] of cases) {
      const before = s.calls.length;
      await enter(s.page, line);
      await h.waitFor(`the call for ${line}`, async () => s.calls.length > before);
      await s.page.waitForFunction((e) => Array.from(document.querySelectorAll('#console-output .console-cmd'))
        .some((x) => x.textContent === e), echo);
    }
    // The node got the real passphrase: the wallet is encrypted and unlocked with it.
    const info = await s.wallet.rpc('getwalletinfo', [], 'desk');
    assert.deepEqual([info.encrypted, info.unlocked], [true, true]);
    const html = await s.page.evaluate(() => document.documentElement.outerHTML);
    assert.equal(html.includes('hunter'), false);
    assert.equal(await s.page.inputValue('#console-input'), '');
    await s.page.press('#console-input', 'ArrowUp');
    assert.equal(await s.page.inputValue('#console-input'), 'getblockcount');
    await s.page.press('#console-input', 'ArrowUp');
    assert.equal(await s.page.inputValue('#console-input'), 'getblockcount');
  });
});

test('an answer stands under its own command, however late it comes', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    await openConsole(s);
    const page = s.page;
    // The node keeps the first command's answer back for a moment: getblockcount waits
    // until it is let go, every other command goes straight through.
    let letGo = null;
    await h.interceptInvoke(page, async (cmd, args) => {
      if (cmd !== 'rpc_call' || args.method !== 'getblockcount') return undefined;
      await new Promise((r) => { letGo = r; });
      return undefined;
    });
    const count = String(await s.wallet.rpc('getblockcount', [], null));
    const nodeError = (await s.wallet.invoke('rpc_call', { method: 'nosuchmethod', params: [1], wallet: 'desk' })).error;
    const answered = (method) => page.waitForEvent('requestfinished', {
      predicate: (req) => req.url().endsWith('/invoke') && (req.postData() || '').includes(`"${method}"`), timeout: 20000,
    });

    await enter(page, 'getblockcount');
    await h.waitFor('the first command held', async () => letGo !== null);
    await enter(page, 'nosuchmethod 1');
    await page.waitForSelector('#console-output .console-err');
    const late = answered('getblockcount');
    letGo();
    await late;
    await page.waitForFunction((c) => document.getElementById('console-output').textContent.includes(`getblockcount\n${c}\n`), count);
    assert.deepEqual(await outputLines(page), [
      ['console-cmd', '> getblockcount'], ['', count],
      ['console-cmd', '> nosuchmethod 1'], ['console-err', nodeError],
    ]);

    // A command still waiting when the output is cleared: its answer goes with the output.
    letGo = null;
    await enter(page, 'getblockcount');
    await h.waitFor('the command held', async () => letGo !== null);
    await enter(page, 'clear');
    const cleared = answered('getblockcount');
    letGo();
    await cleared;
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.deepEqual(await outputLines(page), [['console-muted', WARNING]]);
    await enter(page, 'nosuchmethod 1');
    await page.waitForSelector('#console-output .console-err');
    assert.deepEqual(await outputLines(page), [['console-cmd', '> nosuchmethod 1'], ['console-err', nodeError]]);
  });
});

test('log level: lines with a level show from the chosen one up, other lines always', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    const lines = ['D) debug line', 'I) info line', 'W) warning line', 'E) error line', 'I)',
      '[quorlane] started qnd (pid 7)', 'X) not a level', 'i) lower case', 'I', '  I) indented'];
    let answer = lines;
    s.page = await h.openPage(s.wallet, {
      beforeLoad: (page) => h.interceptInvoke(page, (cmd) => (cmd === 'get_log' && answer ? { ok: answer } : undefined)),
    });
    await f.reachWalletList(s.page);
    await s.wallet.rpc('createwallet', ['logs'], null);
    await s.page.reload();
    await f.reachWalletList(s.page);
    await s.page.click('.wallet-item');
    await f.waitForWalletOpen(s.page, 'logs');
    const always = lines.slice(5);
    const cases = [
      { level: null, shown: [1, 2, 3, 4] },  // absent: Info
      { level: 'D', shown: [0, 1, 2, 3, 4] },
      { level: 'I', shown: [1, 2, 3, 4] },
      { level: 'W', shown: [2, 3] },
      { level: 'E', shown: [3] },
      { level: 'verbose', shown: [0, 1, 2, 3, 4] },  // not a level: everything
    ];
    for (const c of cases) {
      await s.page.evaluate((lvl) => { if (lvl === null) localStorage.removeItem('logLevel'); else localStorage.setItem('logLevel', lvl); }, c.level);
      await s.page.reload();
      await f.reachWalletList(s.page);
      await s.page.click('.wallet-item');
      await f.waitForWalletOpen(s.page, 'logs');
      await s.page.click('.nav-item[data-tab="log"]');
      await s.page.waitForSelector('#tab-log.active');
      const want = lines.filter((l, i) => c.shown.includes(i) || always.includes(l)).join('\n');
      await s.page.waitForFunction((w) => document.getElementById('log-output').textContent === w, want);
      const select = await s.page.inputValue('#setting-loglevel');
      assert.equal(select, ['D', 'I', 'W', 'E'].includes(c.level) ? c.level : c.level === null ? 'I' : '', String(c.level));
    }

    // The select stores the level and filters at once; the real node's log obeys it too.
    answer = undefined;
    await s.page.click('.nav-item[data-tab="settings"]');
    await s.page.selectOption('#setting-loglevel', 'I');
    assert.equal(await s.page.evaluate(() => localStorage.getItem('logLevel')), 'I');
    await s.page.click('.nav-item[data-tab="log"]');
    await s.page.waitForFunction(() => /P2P listening/.test(document.getElementById('log-output').textContent));
    const shownLines = (await f.text(s.page, '#log-output')).split('\n');
    assert.ok(!shownLines.some((l) => l.startsWith('D)')), shownLines.join('\n'));
    await s.page.click('.nav-item[data-tab="settings"]');
    await s.page.selectOption('#setting-loglevel', 'D');
    await s.page.click('.nav-item[data-tab="log"]');
    await s.page.waitForFunction(() => /^D\)/m.test(document.getElementById('log-output').textContent));
    // The view keeps to the end of the log.
    const atEnd = await s.page.evaluate(() => {
      const box = document.getElementById('log-container');
      return box.scrollHeight <= box.clientHeight || box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
    });
    assert.ok(atEnd);
  });
});
