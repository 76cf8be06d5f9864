  // Login: the wallet list, opening a wallet, logging out, the login card's page
  // transitions and the hidden demonstration mode.

  var loginRun = 0;
  async function initLogin() {
    var run = ++loginRun;
    var status = $('login-status');
    hide('wallet-list');
    hide('login-actions');
    status.textContent = '';
    status.classList.remove('error');
    var connected = false;
    for (var attempt = 0; attempt <= 60; attempt++) {
      if (attempt > 0) {
        status.textContent = 'Connecting to node...';
        await sleep(1000);
      }
      if (run !== loginRun) return;
      var r = await rpc('getblockchaininfo', [], { wallet: null });
      if (run !== loginRun) return;
      if (!hasError(r)) { connected = true; break; }
      // A node the wallet stopped restarting will not come up: no use waiting for it.
      if (await pageHooks.showNodeFailure('login-node-failure')) break;
      if (run !== loginRun) return;
    }
    if (!connected) {
      status.textContent = 'Could not connect to node.';
      status.classList.add('error');
      await pageHooks.showNodeFailure('login-node-failure');
      return;
    }
    hide('login-node-failure');
    var lw = await rpc('listwallets', [], { wallet: null });
    if (run !== loginRun) return;
    if (hasError(lw)) {
      status.textContent = friendlyError(lw.error);
      status.classList.add('error');
      return;
    }
    var names = Array.isArray(lw.result) ? lw.result : [];
    var list = $('wallet-list');
    list.innerHTML = '';
    if (!names.length) {
      status.textContent = 'No wallets found. Create one to get started.';
      show('login-actions');
      return;
    }
    status.textContent = 'Select a wallet';
    names.forEach(function (name) {
      // A button, so Tab reaches every wallet and Enter or Space opens it.
      var row = el('button', 'wallet-item');
      row.type = 'button';
      row.setAttribute('data-name', String(name));
      row.appendChild(el('span', 'wallet-item-name', name));
      row.appendChild(el('span', 'wallet-item-arrow', '\u203a'));
      row.addEventListener('click', function () { selectWallet(String(name)); });
      list.appendChild(row);
    });
    show('wallet-list');
    show('login-actions');
  }
  pageHooks.initLogin = initLogin;

  function resetWalletView(name) {
    $('sidebar-wallet-name').textContent = name;
    ['my-names', 'bid-list', 'auction-stats', 'tx-list'].forEach(function (id) { $(id).innerHTML = ''; });
    $('balance').textContent = '-- ';
    $('balance-details').innerHTML = '';
    $('encrypt-status').textContent = '';
    forgetBalance();
  }

  async function selectWallet(name) {
    beginSession(name);
    invoke('set_active_wallet', { name: name }).catch(function () { /* the host learns the wallet again at the next open */ });
    var login = $('login-screen');
    login.style.transition = 'opacity 0.15s';
    login.style.opacity = '0';
    await sleep(150);
    resetWalletView(name);
    activateOnly('overview');
    hide('login-screen');
    login.style.opacity = '';
    login.style.transition = '';
    var app = $('app');
    app.style.transition = '';
    app.style.opacity = '0';
    show('app');
    connectEventStream();
    try { setBiometricSupported((await invoke('biometric_available')) === true); } catch (e) { setBiometricSupported(false); }
    var wi = await rpc('getwalletinfo', [], { wallet: name });
    if (!hasError(wi) && wi.result && typeof wi.result === 'object') {
      setWalletShape(wi.result.type === 'multisig', wi.result.m, wi.result.n);
    } else {
      setWalletShape(false, 0, 0);
    }
    $('btn-show-cosign').classList.toggle('hidden', !walletIsMultisig);
    try { await pageHooks.refresh(); } catch (e) { /* the status bar shows the failure */ }
    app.style.transition = 'opacity 0.15s';
    app.style.opacity = '1';
  }

  async function doLogout() {
    if (activeWallet && walletEncrypted && walletUnlocked) {
      await rpc('walletlock', []).catch(function () { /* the node locks the wallet itself when its time runs out */ });
      setUnlocked(false);
      updateLockIndicator();
    }
    endSession();
    invoke('set_active_wallet', { name: null }).catch(function () { /* the host learns the wallet again at the next open */ });
    hide('btn-show-cosign');
    pageHooks.clearNameSearch();
    document.querySelectorAll('.login-page').forEach(function (p) { p.classList.toggle('hidden', p.id !== 'login-page-main'); });
    var login = $('login-screen');
    login.style.transition = '';
    login.style.opacity = '0';
    show('login-screen');
    var app = $('app');
    app.style.transition = 'opacity 0.15s';
    app.style.opacity = '0';
    setTimeout(function () { hide('app'); app.style.opacity = ''; }, 150);
    // The list may wait a long time for the node; the screen shows its "Connecting to node..."
    // meanwhile instead of staying empty.
    await atMost(initLogin(), LOGIN_FADE_IN_MS);
    login.style.transition = 'opacity 0.15s';
    login.style.opacity = '1';
    setTimeout(function () { login.style.transition = ''; login.style.opacity = ''; }, 160);
  }

  // The login card fades in once its content is ready, or after this long at the latest.
  var LOGIN_FADE_IN_MS = 1000;
  function atMost(promise, ms) {
    return Promise.race([Promise.resolve(promise).catch(function () { /* the caller only waits; the page shows its own state */ }), sleep(ms)]);
  }

  $('btn-logout').addEventListener('click', function () { closeSidebar(); doLogout(); });
  $('btn-logout-mobile').addEventListener('click', function () { doLogout(); });
  $('btn-show-log-mobile').addEventListener('click', function () { switchTab('log'); });

  function stepFade(element, from, to, duration) {
    return new Promise(function (resolve) {
      requestAnimationFrame(function () {
        requestAnimationFrame(function () {
          var start = performance.now();
          element.style.opacity = String(from);
          function frame(now) {
            var t = Math.min(1, (now - start) / duration);
            element.style.opacity = String(from + (to - from) * t);
            if (t < 1) requestAnimationFrame(frame); else resolve();
          }
          requestAnimationFrame(frame);
        });
      });
    });
  }
  function fadeCardOut() { return stepFade($('login-card'), 1, 0, 150); }
  async function fadeCardIn() {
    await stepFade($('login-card'), 0, 1, 150);
    $('login-card').style.opacity = '';
  }

  async function showLoginPage(pageId, before, focusId) {
    await fadeCardOut();
    document.querySelectorAll('.login-page').forEach(function (p) { p.classList.add('hidden'); });
    if (before) await atMost(before(), LOGIN_FADE_IN_MS);  // the page shows its own state meanwhile
    show(pageId);
    if (focusId) $(focusId).focus();
    await fadeCardIn();
  }


  // Demonstration mode.
  var demoBuf = '';
  document.addEventListener('keydown', function (e) {
    var t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT')) return;
    if (typeof e.key !== 'string') return;
    demoBuf = (demoBuf + e.key.toLowerCase()).slice(-4);
    if (demoBuf === 'demo') { demoBuf = ''; activateDemo(); }
  });

  function randomHex64() {
    var s = '';
    var bytes = new Uint8Array(32);
    crypto.getRandomValues(bytes);
    for (var i = 0; i < bytes.length; i++) s += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return s;
  }

  function activateDemo() {
    hide('login-screen');
    hide('setup-screen');
    var app = $('app');
    app.style.opacity = '1';
    show('app');
    setStatusDot('connected', 'Block ' + (48213).toLocaleString());
    $('about-height').innerHTML = blockLink(48213);
    $('about-peers').textContent = '8';
    $('about-network').textContent = 'main';
    $('about-node').textContent = 'qnd ' + QUORLANE_VERSION;
    $('balance').innerHTML = formatQLN(1284500000);
    $('balance-details').innerHTML = '<div class="balance-grid">' +
      '<div class="balance-grid-item"><span class="balance-grid-label">Confirmed: </span><span class="balance-grid-value qln-amount">' + formatQLN(1290500000) + '</span></div>' +
      '<div class="balance-grid-item"><span class="balance-grid-label">Unconfirmed: +</span><span class="balance-grid-value qln-amount">' + formatQLN(2000000) + '</span></div>' +
      '<div class="balance-grid-item"><span class="balance-grid-label">Locked: </span><span class="balance-grid-value qln-amount">' + formatQLN(8000000) + '</span></div></div>';
    var now = Math.floor(Date.now() / 1000);
    var txs = [
      { net: 25000000, coinbase: false, covenants: ['NONE'], type: 'receive', timestamp: now - 240 },
      { net: -12500000, coinbase: false, covenants: ['NONE'], type: 'send', timestamp: now - 3900 },
      { net: 2000000000, coinbase: true, covenants: [], type: 'receive', timestamp: now - 7400 },
      { net: 0, coinbase: false, covenants: ['OPEN garden'], type: 'self', timestamp: now - 20000 },
      { net: -8000000, coinbase: false, covenants: ['BID garden'], type: 'self', timestamp: now - 42000 },
      { net: 0, coinbase: false, covenants: ['REVEAL garden'], type: 'self', timestamp: now - 90000 },
      { net: 0, coinbase: false, covenants: ['REGISTER lighthouse'], type: 'self', timestamp: now - 260000 }
    ];
    $('tx-list').innerHTML = txs.map(function (tx) { tx.txid = randomHex64(); return pageHooks.renderTxItem(tx); }).join('');
    $('sidebar-wallet-name').textContent = 'demo';
    $('mining-switch').checked = true;
    $('setting-mining-switch').checked = true;
    var oa = $('overview-actions');
    oa.innerHTML = '';
    oa.classList.add('hidden');
    activateOnly('overview');
  }
