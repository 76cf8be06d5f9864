  // Node link: the networks, the wallet session, rpc and unlock, the lock indicator, the
  // status bar and the balance.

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
  var _lastBalance = null;

  // The state above belongs to this section; the others change it through these setters.
  function setBiometricSupported(supported) { biometricSupported = !!supported; }
  function forgetBalance() { _lastBalance = null; }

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
