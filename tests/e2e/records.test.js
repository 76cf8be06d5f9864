// The DNS records editor: its checks and the exact update it sends (under a
// stand-in shell), the records then answered by the development node's DNS
// server, and an editor whose records could not be read.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const { execFileSync } = require('node:child_process');
const a = require('./support/auction');
const { openStandIn, HEALTHY } = require('./support/standin');

const { h, f } = a;
const { skip, gate } = h;
const chromium = fs.existsSync(process.env.QUORLANE_CHROMIUM || '/usr/bin/chromium') ? false : 'waiting for: chromium';

test.after(() => h.closeBrowser());

const OWNER = `zb1q${'q'.repeat(38)}`;
// A registered name owned by the stand-in's wallet, with no records yet.
const OWNED_NAME = `
  if (cmd === 'rpc_call') {
    const m = args.method;
    if (m === 'getnameinfo') return { result: { name: 'quor', state: 'CLOSED', registered: true, height: 50, expirationHeight: 2050,
      owner: { address: '${OWNER}' }, auctionSubdomains: false } };
    if (m === 'getbids' || m === 'getauctionbids') return { result: [] };
    if (m === 'validateaddress') return { result: { isvalid: true, ismine: true } };
    if (m === 'getnameresource') return sessionStorage.getItem('resourceError')
      ? { error: sessionStorage.getItem('resourceError') } : { result: { records: [] } };
    if (m === 'sendupdate') return { result: { txid: 'ab'.repeat(32) } };
    if (m === 'gettransaction') return { result: { confirmations: 0 } };
  }
`;

async function ownedNamePage() {
  const page = await openStandIn({ script: OWNED_NAME + HEALTHY });
  await page.waitForSelector('.wallet-item');
  await page.click('.wallet-item');
  await page.waitForFunction(() => document.getElementById('app').style.opacity === '1');
  await a.openName(page, 'quor');
  return page;
}

const LONG = 'a'.repeat(63);
// type, field values in form order (TLSA: port, rest; choices are left as they start unless given),
// sub-name, the message shown (null: added).
const CASES = [
  ['NS', { ns: 'ns1.example.' }, '', null],
  ['NS', { ns: '-ns.example' }, '', 'Invalid nameserver hostname'],
  ['NS', { ns: 'ns..example' }, '', 'Invalid nameserver hostname'],
  ['NS', { ns: `${LONG}.example` }, '', null],
  ['NS', { ns: `${LONG}a.example` }, '', 'Invalid nameserver hostname'],
  ['NS', { ns: 'ns_1.Example' }, '', null],
  ['A', { address: '01.2.3.4' }, '', null],
  ['A', { address: '256.1.1.1' }, '', 'Invalid IPv4 address'],
  ['A', { address: '1.2.3' }, '', 'Invalid IPv4 address'],
  ['SYNTH4', { address: '1.2.3.4.5' }, '', 'Invalid IPv4 address'],
  ['AAAA', { address: '::1' }, '', null],
  ['AAAA', { address: 'fe80' }, '', 'Invalid IPv6 address'],
  ['SYNTH6', { address: '2001:db8::g' }, '', 'Invalid IPv6 address'],
  ['GLUE4', { ns: 'ns1.', address: 'x' }, '', 'Invalid IPv4 address'],
  ['GLUE6', { ns: 'bad name', address: '::1' }, '', 'Invalid nameserver hostname'],
  ['CNAME', { target: 'exa mple.' }, '', 'Invalid target hostname'],
  ['MX', { preference: '10x', exchange: 'mail.example.' }, '', null],
  ['MX', { preference: '5', exchange: '' }, '', 'Invalid mail server hostname'],
  ['TXT', { txt: '' }, '', ''],
  ['TXT', { txt: '  v=spf1 -all ' }, '', null],
  ['DS', { keyTag: '12345', digest: 'xyz' }, '', 'Digest must be valid hex'],
  ['DS', { keyTag: '', digest: 'ABCdef01' }, '', null],
  ['TLSA', { port: '443', rest: '3 1 1' }, '', 'Certificate must be valid hex'],
  ['TLSA', { port: '443', rest: ' 3  1 1 ab cd ' }, '', null],
  ['CAA', { value: '' }, '', 'Value is required'],
  ['CAA', { tag: 'issuewild', value: 'ca.example.net' }, '', null],
  ['WALLET', { address: `ZB1Q${'Q'.repeat(38)}` }, '', 'Invalid address (expected zb1q...)'],
  ['WALLET', { address: `zb1q${'q'.repeat(37)}` }, '', 'Invalid address (expected zb1q...)'],
  ['WALLET', { address: OWNER }, '', null],
  ['A', { address: '5.6.7.8' }, 'Www', null],
  ['AAAA', { address: '2001:db8::1' }, 'www', null],
  ['A', { address: '5.6.7.8' }, 'bad.sub', 'Invalid subdomain name'],
  ['A', { address: '5.6.7.8' }, `${LONG}b`, 'Invalid subdomain name'],
  ['TXT', { txt: 'only' }, LONG, null],
];

// What the editor must then publish, in its key order.
const EXPECTED_RECORDS = [
  { type: 'NS', ns: 'ns1.example.' },
  { type: 'NS', ns: `${LONG}.example` },
  { type: 'NS', ns: 'ns_1.Example' },
  { type: 'A', address: '01.2.3.4' },
  { type: 'AAAA', address: '::1' },
  { type: 'MX', preference: 10, exchange: 'mail.example.' },
  { type: 'TXT', txt: ['v=spf1 -all'] },
  { type: 'DS', keyTag: 0, algorithm: 8, digestType: 2, digest: 'ABCdef01' },
  { type: 'TLSA', port: 443, protocol: 6, usage: 3, selector: 1, matchingType: 1, certificate: 'abcd' },
  { type: 'CAA', flags: 0, tag: 'issuewild', value: 'ca.example.net' },
  { type: 'WALLET', address: OWNER },
  { type: 'SUB', name: 'Www', records: [{ type: 'A', address: '5.6.7.8' }, { type: 'AAAA', address: '2001:db8::1' }] },
  { type: 'SUB', name: LONG, records: [{ type: 'TXT', txt: ['only'] }] },
];

async function addRecord(page, type, values, sub) {
  await page.selectOption('#nd-rec-type', type);
  await page.fill('#nd-rec-sub', sub);
  for (const [key, value] of Object.entries(values)) {
    const field = page.locator(`#nd-rec-fields [data-key="${key}"]`);
    if ((await field.evaluate((e) => e.tagName)) === 'SELECT') await field.selectOption(value);
    else await field.fill(value);
  }
  await page.click('#btn-nd-add-record');
  const shown = await page.locator('#nd-rec-error').evaluate((e) => (e.classList.contains('hidden') ? null : e.textContent));
  return shown;
}

test('the records editor checks each type, groups sub-names and publishes the exact update', { skip: chromium }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.page = await ownedNamePage();
    const page = s.page;
    await f.waitText(page, '#nd-records-list', /^No records$/);
    assert.equal(await page.getAttribute('#nd-rec-sub', 'placeholder'), '(root)');
    assert.deepEqual(await page.locator('#nd-rec-type option').allTextContents(),
      ['NS', 'A', 'AAAA', 'CNAME', 'TXT', 'MX', 'GLUE4', 'GLUE6', 'SYNTH4', 'SYNTH6', 'DS', 'TLSA', 'CAA', 'WALLET']);
    let count = 0;
    for (const [type, values, sub, message] of CASES) {
      const shown = await addRecord(page, type, values, sub);
      const label = `${type} ${JSON.stringify(values)} ${sub}`;
      // An empty TXT field adds nothing and says nothing.
      assert.equal(shown, message === '' ? null : message, label);
      if (message === null) count += 1;
      const listed = await page.locator('#nd-records-list tr').count();
      assert.equal(listed, count, label);
      if (message === null) assert.equal(await page.inputValue('#nd-rec-fields input >> nth=0'), '', label);
    }
    assert.deepEqual(await page.locator('.nd-zone-label').evaluateAll((els) => els.map((e) => e.firstChild.textContent.trim())),
      ['quor', 'Www.quor', `${LONG}.quor`]);
    assert.ok((await page.locator('.record-value').allTextContents()).includes(':443/TCP 3 1 1 abcd'));

    // Deleting the only record of a sub-name removes its group; it comes back for the payload check.
    await page.locator('.record-delete-sub').last().click();
    assert.equal(await page.locator('.nd-zone-group').count(), 2);
    assert.equal(await addRecord(page, 'TXT', { txt: 'only' }, LONG), null);

    // Switching subdomain auctions on asks twice.
    await page.click('#nd-auction-subdomains + .slider');
    assert.equal(await page.isChecked('#nd-auction-subdomains'), true);
    await page.click('#btn-nd-save-records');
    await page.waitForSelector(f.visible('#confirm-modal'));
    assert.equal(await f.text(page, '#confirm-msg'),
      'Enable subdomain auctions for "quor"?\n\nThis allows others to register subdomains of your name. This cannot be undone.');
    await page.click('#confirm-ok');
    await page.waitForFunction(() => document.getElementById('confirm-msg').textContent === 'Update DNS records for "quor"?');
    await page.click('#confirm-ok');
    await a.toast(page, 'Records updated');
    const calls = await page.evaluate(() => window.__standin.calls.filter((c) => c.cmd === 'rpc_call' && c.args.method === 'sendupdate'));
    assert.equal(calls.length, 1);
    assert.equal(JSON.stringify(calls[0].args.params), JSON.stringify(['quor', { records: EXPECTED_RECORDS }, { auctionSubdomains: true }]));
    await f.waitText(page, '#nd-bid-section', /^PENDING Update transaction waiting for confirmation\.$/);
  });
});

test('an editor whose records could not be read offers no save', { skip: chromium }, async (t) => {
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.page = await openStandIn({ script: OWNED_NAME + HEALTHY });
    await s.page.evaluate(() => sessionStorage.setItem('resourceError', 'timed out'));
    await s.page.reload();
    await s.page.waitForSelector('.wallet-item');
    await s.page.click('.wallet-item');
    await s.page.waitForFunction(() => document.getElementById('app').style.opacity === '1');
    await a.openName(s.page, 'quor');
    await f.waitText(s.page, '#nd-records-list', /^Could not load the records: Request timed out\. The node may be busy\.$/);
    assert.equal(await s.page.locator('#btn-nd-save-records').isVisible(), false);
    assert.equal(await s.page.locator('#btn-nd-add-record').isVisible(), false);
    // The name page around it still works.
    assert.equal(await s.page.locator('#btn-nd-transfer').isVisible(), true);
  });
});

function dig(port, qname, qtype) {
  return execFileSync('dig', ['+short', '+time=2', '+tries=1', '-p', String(port), '@127.0.0.1', qname, qtype], { encoding: 'utf8' })
    .trim().split('\n').filter(Boolean).sort();
}

test('published records are answered by the node\'s DNS server and through the proxy', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    await s.wallet.waitForNode();
    const W = s.wallet;
    const w = await a.makeWallets(W, ['alice']);
    await a.registerByRpc(W, 'alice', 'garden', w.alice.address);
    s.page = await h.openPage(W);
    const page = s.page;
    await a.login(page, 'alice');
    await a.openName(page, 'garden');
    await f.waitText(page, '#nd-records-list', /^No records$/);
    const hash = 'e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855';
    assert.equal(await addRecord(page, 'A', { address: '127.0.0.1' }, ''), null);
    assert.equal(await addRecord(page, 'TXT', { txt: 'hello world' }, ''), null);
    assert.equal(await addRecord(page, 'TLSA', { port: '443', rest: `3 1 1 ${hash}` }, ''), null);
    assert.equal(await addRecord(page, 'A', { address: '10.1.2.3' }, 'WWW'), null);
    await page.click('#btn-nd-save-records');
    await a.confirm(page, 'Update DNS records for "garden"?');
    await a.toast(page, 'Records updated');
    await f.waitText(page, '#nd-bid-section', /^PENDING Update transaction waiting for confirmation\./);
    // Until the chain has them, the card shows what was published, marked as waiting.
    await f.waitText(page, '#nd-records-list', /hello world/);
    const waitingMark = () => page.locator('#nd-records-waiting').evaluate((e) => (e.classList.contains('hidden') ? '' : e.textContent));
    assert.equal(await waitingMark(), 'PENDING Published records, waiting for confirmation.');
    assert.equal(await page.locator('#nd-records-list .record-value').count(), 4);
    await a.mine(W, 1, w.alice.address);
    await page.waitForFunction(() => !/PENDING/.test(document.getElementById('nd-bid-section').textContent));
    await f.waitText(page, '#nd-records-list', /hello world/);
    assert.equal(await waitingMark(), '');

    const port = W.nodeDnsPort;
    assert.deepEqual(dig(port, 'garden', 'A'), ['127.0.0.1']);
    assert.deepEqual(dig(port, 'garden', 'TXT'), ['"hello world"']);
    assert.deepEqual(dig(port, '_443._tcp.garden', 'TLSA'), [`3 1 1 ${hash.toUpperCase().replace(/(.{56})/, '$1 ')}`]);
    assert.deepEqual(dig(port, 'www.garden', 'A'), ['10.1.2.3']);
    const viaProxy = (host) => execFileSync('curl', ['-s', '-m', '5', '-x', `http://127.0.0.1:${W.proxyHttpPort}`, `http://${host}/`], { encoding: 'utf8' });
    // The proxy finds the address through the node (nothing serves on it here), and tells an
    // unregistered name apart.
    assert.match(viaProxy('garden'), /CONNECTION FAILED/);
    assert.match(viaProxy('nowhere'), /NAME NOT FOUND/);
  });
});
