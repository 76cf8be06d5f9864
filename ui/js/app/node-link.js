  // Node link: the page state, rpc and unlock, the event stream, the status bar, the balance,
  // the hooks later areas fill in, recovery when the window comes back, and the confirmed
  // actions that hold their views against the reloads the stream brings.

  var NETWORKS = {
    main: { port: 32869, prefix: 'zb' },
    testnet: { port: 42869, prefix: 'zt' },
    regtest: { port: 52869, prefix: 'zr' },
    simnet: { port: 62869, prefix: 'zs' }
  };
  var network = 'testnet';
  // Only a network the page knows is taken; any other name keeps the one there is.
  function setNetwork(name) {
    if (Object.prototype.hasOwnProperty.call(NETWORKS, name)) network = name;
  }

  // The wallet session: the open wallet, its lock state, its multisig shape and the receive
  // address last shown. This section owns it; the others read these variables and change
  // them only through the setters below.
  var activeWallet = null;
  var walletEncrypted = false;
  var walletUnlocked = true;
  var walletIsMultisig = false;
  var walletMultisigM = 0;
  var walletMultisigN = 0;
  var currentAddress = null;

  function beginSession(name) {
    activeWallet = name;
    walletEncrypted = false;
    walletUnlocked = true;
  }
  function endSession() {
    activeWallet = null;
    currentAddress = null;
    walletIsMultisig = false;
    walletMultisigM = 0;
    walletMultisigN = 0;
    walletEncrypted = false;
    walletUnlocked = true;
  }
  // An unencrypted wallet always counts as unlocked.
  function setLockState(encrypted, unlocked) {
    walletEncrypted = !!encrypted;
    walletUnlocked = !walletEncrypted || !!unlocked;
  }
  function setUnlocked(unlocked) { walletUnlocked = !!unlocked; }
  function setWalletShape(isMultisig, m, n) {
    walletIsMultisig = !!isMultisig;
    walletMultisigM = Number(m) || 0;
    walletMultisigN = Number(n) || 0;
  }
  function setCurrentAddress(address) { currentAddress = address; }

  var biometricSupported = false;
  var _es = null;
  var _esConnected = false;
  var _esPeerCount = -1;
  var _esLastHeight = 0;
  var _esLastProgress = 1.0;
  var _lastBalance = null;
  var _lastHiddenAt = 0;
  var FOREGROUND_RESTART_THRESHOLD_MS = 5000;
  var logRaw = [];

  // The state above belongs to this section; the others change it through these setters.
  function setBiometricSupported(supported) { biometricSupported = !!supported; }
  function setChainHeight(height) { _esLastHeight = height; }
  function setChainProgress(progress) { _esLastProgress = progress; }
  function setPeerCount(peers) { _esPeerCount = peers; }
  function forgetBalance() { _lastBalance = null; }
  // The node's log as the page keeps it: its last 500 lines, as text.
  function setLogLines(lines) { logRaw = lines.map(String).slice(-500); }

  function bioKey(wallet) { return 'biometric_' + wallet; }
  function bioGet(wallet) { try { return localStorage.getItem(bioKey(wallet)); } catch (e) { return null; } }
  function bioSet(wallet, v) { try { localStorage.setItem(bioKey(wallet), v); } catch (e) { /* ignore */ } }
  function bioRemove(wallet) { try { localStorage.removeItem(bioKey(wallet)); } catch (e) { /* ignore */ } }

  // An answer carries an error when the key is there at all, even with an empty text.
  function hasError(a) {
    return !a || (a.error !== undefined && a.error !== null);
  }

  async function rpcCall(method, params, wallet) {
    try {
      var a = await invoke('rpc_call', { method: method, params: params, wallet: wallet });
      if (a && typeof a === 'object' && !Array.isArray(a)) return a;
      return { error: 'unexpected answer from the node bridge' };
    } catch (e) {
      return { error: String(e && e.message !== undefined ? e.message : e) };
    }
  }

  async function rpc(method, params, options) {
    var wallet;
    if (options && Object.prototype.hasOwnProperty.call(options, 'wallet')) wallet = options.wallet || null;
    else wallet = activeWallet || null;
    var p = params || [];
    var first = await rpcCall(method, p, wallet);
    if (typeof first.error === 'string' && first.error.toLowerCase().indexOf('wallet is locked') >= 0 &&
        method !== 'walletpassphrase') {
      // A lock answer for the open wallet proves it is encrypted, even before a
      // refresh has said so; without this the unlock would be skipped.
      if (wallet && wallet === activeWallet) setLockState(true, false);
      else setUnlocked(false);
      updateLockIndicator();
      var ok = await requireUnlock();
      if (!ok) return first;
      return rpcCall(method, p, wallet);
    }
    return first;
  }

  var _protocolParams = null;
  async function getProtocolParams() {
    if (!_protocolParams) {
      try {
        var r = await rpc('getprotocolparams', [], { wallet: null });
        if (r && !hasError(r) && r.result && typeof r.result === 'object') _protocolParams = r.result;
      } catch (e) { /* the next call asks again */ }
    }
    return _protocolParams || {};
  }

  var unlockInFlight = null;
  function requireUnlock() {
    if (!walletEncrypted || walletUnlocked) return Promise.resolve(true);
    // Two callers meeting the lock at once share one unlock.
    if (!unlockInFlight) {
      unlockInFlight = doRequireUnlock().finally(function () { unlockInFlight = null; });
    }
    return unlockInFlight;
  }

  async function doRequireUnlock() {
    var wallet = activeWallet;
    if (biometricSupported && wallet && bioGet(wallet) === '1') {
      var stored = null;
      try { stored = await invoke('biometric_load', { wallet: wallet }); } catch (e) { stored = null; }
      if (typeof stored === 'string' && stored) {
        var r = await rpcCall('walletpassphrase', [stored, 300], wallet);
        stored = null;
        if (!hasError(r)) {
          setUnlocked(true);
          updateLockIndicator();
          return true;
        }
      } else {
        bioRemove(wallet);
      }
    }
    var pass = await runUnlockDialog({
      attempt: async function (passphrase) {
        var r = await rpcCall('walletpassphrase', [passphrase, 300], wallet);
        if (hasError(r)) return friendlyError(r.error);
        setUnlocked(true);
        updateLockIndicator();
        return true;
      }
    });
    if (pass === null) return false;
    offerBiometricSetup(pass);
    return true;
  }

  async function offerBiometricSetup(passphrase) {
    var wallet = activeWallet;
    if (!biometricSupported || !wallet || bioGet(wallet) !== null) return;
    var yes = await showConfirm('Enable biometric unlock for this wallet?');
    if (!yes) { bioSet(wallet, '0'); return; }
    try {
      var saved = await invoke('biometric_save', { wallet: wallet, passphrase: passphrase });
      if (saved === true) {
        bioSet(wallet, '1');
        showToast('Biometric unlock enabled');
        if (activeWallet === wallet) pageHooks.loadWalletInfo();
      } else {
        bioSet(wallet, '0');
        showAlert('Could not enable biometric unlock.');
      }
    } catch (e) {
      bioSet(wallet, '0');
      showAlert('Could not enable biometric unlock: ' + String(e));
      console.error('biometric_save failed:', String(e));
    }
  }

  async function offerEncryptAfterCreate() {
    if (!activeWallet) return;
    var wallet = activeWallet;
    var yes = await showConfirm('Set a passphrase to protect your wallet?');
    if (!yes) return;
    var p1 = await showNewPassphrasePrompt('Choose a passphrase', 'Confirm passphrase');
    if (!p1) return;
    var r = await rpc('encryptwallet', [p1], { wallet: wallet });
    if (hasError(r)) { showAlert(friendlyError(r.error)); return; }
    if (activeWallet !== wallet) return;
    setLockState(true, false);
    updateLockIndicator();
    var u = await rpc('walletpassphrase', [p1, 300], { wallet: wallet });
    if (!hasError(u) && activeWallet === wallet) {
      setUnlocked(true);
      updateLockIndicator();
      offerBiometricSetup(p1);
    }
  }

  function updateLockIndicator() {
    var info = $('wallet-info-encryption');
    var enc = $('btn-encrypt-wallet');
    var lock = $('btn-lock-wallet');
    if (!walletEncrypted) {
      if (info) info.textContent = 'Off';
      if (enc) enc.classList.remove('hidden');
      if (lock) lock.classList.add('hidden');
    } else if (walletUnlocked) {
      if (info) info.textContent = 'Encrypted (unlocked)';
      if (enc) enc.classList.add('hidden');
      if (lock) { lock.classList.remove('hidden'); lock.textContent = 'Lock Wallet'; }
    } else {
      if (info) info.textContent = 'Encrypted (locked)';
      if (enc) enc.classList.add('hidden');
      if (lock) { lock.classList.remove('hidden'); lock.textContent = 'Unlock Wallet'; }
    }
  }

  function setStatusDot(cls, label) {
    $('status-dot').className = 'status-dot ' + cls;
    $('sync-status').textContent = label;
  }

  function updateStatusBar(height, progress, peers) {
    if (!isAbsentNumber(height)) $('about-height').innerHTML = blockLink(height);
    if (typeof peers === 'number' && peers >= 0) $('about-peers').textContent = String(peers);
    if (peers === 0) setStatusDot('error', 'No peers');
    else if (typeof progress === 'number' && progress < 0.999) setStatusDot('syncing', 'Syncing ' + (progress * 100).toFixed(1) + '%');
    else setStatusDot('connected', 'Block ' + Number(height || 0).toLocaleString());
  }

  function updateBalance(balance) {
    if (!balance || typeof balance !== 'object') return;
    _lastBalance = balance;
    $('balance').innerHTML = formatQLN(balance.spendable);
    var items = [];
    if (num(balance.confirmed) !== num(balance.spendable)) items.push(['Confirmed', formatQLN(balance.confirmed), '']);
    if (num(balance.pending) !== 0) items.push(['Pending', (num(balance.pending) > 0 ? '+' : '') + formatQLN(balance.pending), '']);
    if (num(balance.locked) !== 0) items.push(['Locked', formatQLN(balance.locked), '']);
    if (num(balance.immature) !== 0) items.push(['Immature', formatQLN(balance.immature), '']);
    if (num(balance.forfeited) !== 0) items.push(['Forfeited', formatQLN(balance.forfeited), ' forfeited']);
    var d = $('balance-details');
    if (!items.length) { d.innerHTML = ''; return; }
    d.innerHTML = '<div class="balance-grid">' + items.map(function (it) {
      return '<div class="balance-grid-item' + it[2] + '"><span class="balance-grid-label">' + esc(it[0]) +
        '</span><span class="balance-grid-value qln-amount">' + it[1] + '</span></div>';
    }).join('') + '</div>';
  }

  var streamSeq = 0;
  var streamRetry = null;

  async function connectEventStream() {
    var seq = ++streamSeq;
    if (streamRetry) { clearTimeout(streamRetry); streamRetry = null; }
    if (_es) { try { _es.close(); } catch (e) { /* already closed */ } _es = null; }
    var key = '';
    try { key = (await invoke('get_api_key_cmd')) || ''; } catch (e) { key = ''; }
    if (seq !== streamSeq) return;  // a later call took over
    var wallet = activeWallet;
    var q = [];
    if (wallet) q.push('wallet=' + encodeURIComponent(wallet));
    if (key) q.push('key=' + encodeURIComponent(String(key)));
    var port = (NETWORKS[network] || NETWORKS.testnet).port;
    var url = 'http://127.0.0.1:' + port + '/events' + (q.length ? '?' + q.join('&') : '');
    var es;
    try { es = new EventSource(url); } catch (e) { scheduleStreamRetry(seq); return; }
    _es = es;
    es.onopen = function () {
      if (_es !== es) return;
      _esConnected = true;
      setStatusDot('connected', 'Connected');
      hide('node-failure-banner');
      if (activeWallet) pageHooks.refresh().catch(function () { /* the status bar shows the failure */ });
      pageHooks.loadLog();
    };
    es.onmessage = function (ev) {
      if (_es !== es) return;
      var msg;
      try { msg = JSON.parse(ev.data); } catch (e) { return; }
      if (msg && typeof msg === 'object') handleStreamMessage(msg);
    };
    es.onerror = function () {
      if (_es !== es) return;
      try { es.close(); } catch (e) { /* ignore */ }
      _es = null;
      _esConnected = false;
      setStatusDot('connecting', 'Connecting...');
      pageHooks.showNodeFailure('node-failure-banner');
      scheduleStreamRetry(seq);
    };
  }

  function scheduleStreamRetry(seq) {
    if (streamRetry) clearTimeout(streamRetry);
    streamRetry = setTimeout(function () {
      streamRetry = null;
      if (seq === streamSeq) connectEventStream();
    }, 3000);
  }

  // Views an action holds from its first question to its outcome (runAction, below): a
  // reload of a held view waits and runs once the last hold is gone, so no reload rebuilds a
  // view under an open question or an action on its way. Views: 'name' (the name page),
  // 'auctions' (the auctions list) and 'overview-actions' (the attention card).
  var viewHolds = {};
  var waitingReloads = {};

  // Takes a hold on `view` (none without one); answers its release, a no-op the second time.
  function holdView(view) {
    if (!view) return function () {};
    viewHolds[view] = (viewHolds[view] || 0) + 1;
    var held = true;
    return function release() {
      if (!held) return;
      held = false;
      if (--viewHolds[view] > 0) return;
      delete viewHolds[view];
      var reloads = waitingReloads[view] || [];
      delete waitingReloads[view];
      reloads.forEach(function (reload) {
        Promise.resolve().then(reload).catch(function () { /* each loader shows its own failure */ });
      });
    };
  }

  function viewHeld(view) { return !!viewHolds[view]; }
  function reloadWaits(view) { return !!waitingReloads[view]; }

  // Runs `reload` now, or once `view` is no longer held (each waiting reload once).
  function reloadView(view, reload) {
    if (!mayDraw(view, reload)) return Promise.resolve();
    return Promise.resolve().then(reload);
  }

  // For a load that was already on its way when a hold began: whether it may draw now; while
  // the view is held it must not, and `reload` runs again once the hold is gone.
  function mayDraw(view, reload) {
    if (!viewHolds[view]) return true;
    var list = waitingReloads[view] || (waitingReloads[view] = []);
    if (list.indexOf(reload) < 0) list.push(reload);
    return false;
  }

  // An element the user can see: in the document and laid out (its page or dialog is shown).
  function inView(el) { return !!el && el.isConnected && el.getClientRects().length > 0; }

  // One action the user confirms, from its first question to its outcome.
  //  view       the view it acts from ('name', 'auctions', 'overview-actions'; none for a view
  //             no reload rebuilds): from the first question to the outcome no reload rebuilds
  //             it (holdView), so the question stays over what it asks about and the outcome
  //             finds the place it belongs;
  //  take()     what it sends, taken as the first question opens: send(what) gets a copy that
  //             no later edit or reload can change;
  //  questions  [message, showConfirm options] pairs asked in turn; a no ends the action;
  //  status     the element its progress and failure show in; loading: the text shown there
  //             while it sends, or a function that shows the progress itself;
  //  done(result, shown, what)  the success; `shown` tells whether `status` is still in view;
  //  failText(e)  the failure's text, friendlyError of the error's text when not given;
  //  failed(text, shown)  shows a failure itself (else it goes to `status`).
  // A failure is shown on its view while that view is in view and no reload waits to rebuild
  // it, and else as an error toast, so it reaches the user wherever they are. Answers whether
  // the action succeeded.
  async function runAction(spec) {
    var release = holdView(spec.view);
    try {
      var what = spec.take ? JSON.parse(JSON.stringify(spec.take())) : null;
      var questions = spec.questions || [];
      for (var i = 0; i < questions.length; i++) {
        if (!(await showConfirm(questions[i][0], questions[i][1]))) return false;
      }
      if (typeof spec.loading === 'function') spec.loading();
      else if (spec.loading) setStatus(spec.status, 'modal-loading', spec.loading);
      var result;
      try {
        result = await spec.send(what);
      } catch (e) {
        var text = spec.failText ? spec.failText(e) : friendlyError(e && e.message !== undefined ? e.message : e);
        var shown = inView(spec.status) && !reloadWaits(spec.view);
        if (spec.failed) spec.failed(text, shown);
        else setStatus(spec.status, 'error-msg', shown ? text : '');
        if (!shown) showToast(text, null, { error: true });
        return false;
      }
      if (spec.done) spec.done(result, inView(spec.status), what);
      return true;
    } finally {
      release();
    }
  }

  // The name page is reloaded by new blocks and wallet events, but not while the user types
  // in one of its fields, and not while it is held.
  function reloadShownNamePage() { return reloadView('name', reloadNamePageNow); }
  function reloadNamePageNow() {
    if (pageHooks.nameDetailOpen() && !focusInField()) return pageHooks.reloadNameDetail();
  }

  function focusInField() {
    var a = document.activeElement;
    return !!a && (a.tagName === 'INPUT' || a.tagName === 'TEXTAREA' || a.tagName === 'SELECT');
  }

  function handleStreamMessage(msg) {
    switch (msg.type) {
      case 'block':
        if (typeof msg.peers === 'number') _esPeerCount = msg.peers;
        if (typeof msg.height === 'number') _esLastHeight = msg.height;
        if (typeof msg.progress === 'number') _esLastProgress = msg.progress;
        updateStatusBar(_esLastHeight, _esLastProgress, _esPeerCount);
        if (pageHooks.nameDetailOpen() && !focusInField()) reloadShownNamePage();
        break;
      case 'peers':
        if (typeof msg.count === 'number') _esPeerCount = msg.count;
        updateStatusBar(_esLastHeight, _esLastProgress, _esPeerCount);
        break;
      case 'wallet':
        if (!activeWallet) break;
        if (msg.balance && typeof msg.balance === 'object') updateBalance(msg.balance);
        pageHooks.refreshTxList();
        if (_esLastProgress >= 0.999) pageHooks.refreshOverviewActions();
        if (pageHooks.nameDetailOpen() && !focusInField()) reloadShownNamePage();
        break;
      case 'mined':
        showToast('Block mined! +' + formatQLN(msg.reward, { noIcon: true }));
        break;
      case 'log':
        if (typeof msg.line === 'string') {
          logRaw.push(msg.line);
          if (logRaw.length > 500) logRaw.splice(0, logRaw.length - 500);
          if (activeTab() === 'log') pageHooks.renderLog();
        }
        break;
      default:
        break;
    }
  }

  // Loaders and renderers that the other tabs fill in. Each is safe to call before they do.
  var noop = function () { return Promise.resolve(); };
  var pageHooks = {
    closeSendModal: function () {},
    initLogin: noop,
    refresh: noop,
    loadSettingsTab: noop,
    buildRecordsEditor: function () {},
    renderBidsTable: function () {},
    refreshTxList: noop,
    refreshOverviewActions: noop,
    loadWalletInfo: noop,
    loadNames: noop,
    loadAuctions: noop,
    loadAllTransactions: noop,
    loadLog: function () {
      return invoke('get_log').then(function (lines) {
        if (Array.isArray(lines)) setLogLines(lines);
        if (activeTab() === 'log') pageHooks.renderLog();
      }).catch(function () { /* the log shown stays until the next line arrives */ });
    },
    renderLog: function () { $('log-output').textContent = logRaw.join('\n'); },
    nameDetailOpen: function () { return false; },
    reloadNameDetail: noop,
    forgetNameDetail: function () {},
    clearNameSearch: function () {
      $('global-name-search').value = '';
      $('search-lock').classList.add('hidden');
      $('search-clear').classList.add('hidden');
    },
    showReceiveAddress: noop,
    showNodeFailure: function () { return Promise.resolve(false); },
    stopQrScan: function () {},
    renderTxItem: function () { return ''; }
  };

  // Foreground recovery.
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') {
      _lastHiddenAt = Date.now();
      return;
    }
    var hiddenFor = _lastHiddenAt ? Date.now() - _lastHiddenAt : 0;
    var restart = hiddenFor >= FOREGROUND_RESTART_THRESHOLD_MS
      ? invoke('restart_node').catch(function () { /* the node link reconnects whatever the restart did */ }) : Promise.resolve();
    restart.then(function () {
      _esConnected = false;
      connectEventStream();
      rpc('reconnect', [], { wallet: null }).catch(function () { /* the event stream reconnects on its own */ });
      if (activeWallet) pageHooks.refresh().catch(function () { /* the status bar shows the failure */ });
    });
  });
