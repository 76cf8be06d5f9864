// Start-up flow against the real host and node: the migration question, the
// resolving wizard and its Skip, a node that answers late and one that never does.
'use strict';
const test = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const h = require('./support/harness');
const f = require('./support/flows');

const { skip, gate } = h;

test.after(() => h.closeBrowser());

function withLegacyWallet(home) {
  const dir = path.join(home, '.qnd', 'wallets', 'legacy-one');
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, 'note.txt'), 'from an older install\n');
}

for (const accept of [true, false]) {
  test(`migration question ${accept ? 'accepted' : 'declined'}: the node starts either way`, { skip }, async (t) => {
    if (!(await gate(t))) return;
    const s = {};
    await h.withArtifacts(t, s, async () => {
      s.wallet = await new h.Wallet({ prepareHome: withLegacyWallet }).start();
      s.page = await h.openPage(s.wallet);
      const legacy = path.join(s.wallet.home, '.qnd', 'wallets');
      await f.answerConfirm(s.page,
        `Found 1 existing wallet from an older qnd install at:\n\n${legacy}\n\nCopy it into this wallet?`, accept);
      await f.reachWalletList(s.page);
      const copied = path.join(s.wallet.home, '.quorlane', 'qnd-data', 'wallets', 'legacy-one', 'note.txt');
      assert.equal(fs.existsSync(copied), accept);
      assert.equal(await s.wallet.invoke('get_pending_migration'), null);
    });
  });
}

test('resolving wizard: Skip goes to the wallet list and the wizard returns at the next start', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    const status = await s.wallet.invoke('get_proxy_status');
    // The home is new, so nothing can be set up in it yet; if it is, the test's isolation broke.
    assert.ok(!(status.setupDone || status.setupComplete), 'resolving is already set up in a fresh home');
    s.page = await h.openPage(s.wallet);
    await s.page.waitForSelector(f.visible('#setup-screen'));
    assert.equal(await s.page.locator(f.visible('#login-screen')).count(), 0);
    assert.match(await f.text(s.page, '#setup-step-1'), /Root Certificate[\s\S]*Name Resolver/);
    assert.equal(await s.page.getAttribute('#setup-check-ca', 'class'), status.caTrusted ? 'setup-check done' : 'setup-check');
    await s.page.click('#btn-setup-skip');
    await f.reachWalletList(s.page);
    await s.page.reload();
    await s.page.waitForSelector(f.visible('#setup-screen'));
  });
});

test('a node that answers late: "Connecting to node..." and then the wallet list', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({}).start();
    await s.wallet.waitForNode();
    let refusals = 3;
    let attempts = 0;
    s.page = await h.openPage(s.wallet, {
      beforeLoad: (page) => h.interceptInvoke(page, (cmd, args) => {
        if (cmd !== 'rpc_call' || args.method !== 'getblockchaininfo' || args.wallet !== null) return undefined;
        attempts++;
        if (refusals-- > 0) return { ok: { error: 'error sending request for url (http://127.0.0.1/): Connection refused' } };
        return undefined;
      }),
    });
    await s.page.waitForSelector(`${f.visible('#setup-screen')}, ${f.visible('#login-screen')}`);
    if (await s.page.locator(f.visible('#setup-screen')).count()) await s.page.click('#btn-setup-skip');
    await f.waitText(s.page, '#login-status', /^Connecting to node\.\.\.$/);
    assert.equal(await s.page.locator(f.visible('#login-actions')).count(), 0);
    await f.reachWalletList(s.page);
    assert.ok(attempts >= 4, `${attempts} attempts`);
  });
});

test('a node that never answers: "Could not connect to node." after the first attempt and 60 more', { skip }, async (t) => {
  if (!(await gate(t))) return;
  const s = {};
  const refused = await h.freePort();
  await h.withArtifacts(t, s, async () => {
    s.wallet = await new h.Wallet({
      prepareHome: (home) => {
        fs.mkdirSync(path.join(home, '.quorlane'), { recursive: true });
        fs.writeFileSync(path.join(home, '.quorlane', 'settings.json'), JSON.stringify({ port: refused }));
      },
    }).start();
    // The first answer comes from the real bridge posting to a refused port; the
    // rest replay it, so the page's own clock, not native time-outs, sets the pace.
    let realAnswer = null;
    let attempts = 0;
    s.page = await h.openPage(s.wallet, {
      beforeLoad: async (page) => {
        await page.clock.install();
        await page.route('**/invoke', async (route) => {
          const body = JSON.parse(route.request().postData() || '{}');
          if (body.cmd !== 'rpc_call' || body.args.method !== 'getblockchaininfo') return route.continue();
          attempts++;
          if (!realAnswer) {
            const resp = await route.fetch();
            realAnswer = await resp.text();
          }
          return route.fulfill({ status: 200, contentType: 'application/json', body: realAnswer });
        });
      },
    });
    await s.page.waitForSelector(`${f.visible('#setup-screen')}, ${f.visible('#login-screen')}`);
    if (await s.page.locator(f.visible('#setup-screen')).count()) await s.page.click('#btn-setup-skip');
    await h.waitFor('the first attempt', () => realAnswer, 20000);
    const first = JSON.parse(realAnswer);
    assert.equal(typeof first.ok.error, 'string', realAnswer);
    for (let i = 0; i < 200; i++) {
      if (await s.page.locator(f.visible('#setup-screen')).count()) await s.page.click('#btn-setup-skip');
      if ((await f.text(s.page, '#login-status')) === 'Could not connect to node.') break;
      await s.page.clock.runFor(1000);
    }
    assert.equal(await f.text(s.page, '#login-status'), 'Could not connect to node.');
    assert.equal(attempts, 61);
    assert.equal(await s.page.locator(f.visible('#login-actions')).count(), 0);
    assert.equal(await s.page.locator(f.visible('#wallet-list')).count(), 0);
  });
});
