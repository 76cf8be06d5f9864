  // Wallet tab: the open wallet's facts, encryption and locking, biometric unlock,
  // the recovery QR code and the recovery-QR scanner, rescanning and deleting.

  // A status line that clears itself after `ms`, unless something else was shown meanwhile.
  function flashStatus(container, cls, text, ms) {
    setStatus(container, cls, text);
    var shown = container.firstChild;
    setTimeout(function () { if (shown && container.firstChild === shown) container.textContent = ''; }, ms);
  }

  // What a rejected native command says: the rejection itself when it is text.
  function rejectionText(e) {
    if (typeof e === 'string') return e;
    if (e && e.message !== undefined) return String(e.message);
    return String(e);
  }

  function updateBiometricButtons() {
    var offered = biometricSupported && walletEncrypted && !!activeWallet;
    var on = offered && bioGet(activeWallet) === '1';
    $('btn-enable-biometric').classList.toggle('hidden', !offered || on);
    $('btn-disable-biometric').classList.toggle('hidden', !offered || !on);
  }

  var walletInfoSeq = 0;
  var walletInfoShownFor = null;

  // Another wallet's facts never stand in for this one's while it loads.
  function resetWalletInfo() {
    ['wallet-info-name', 'wallet-info-type', 'wallet-info-address', 'wallet-info-scan', 'wallet-info-encryption']
      .forEach(function (id) { $(id).textContent = '--'; });
    ['encrypt-status', 'rescan-status'].forEach(function (id) { $(id).textContent = ''; });
    $('btn-enable-biometric').classList.add('hidden');
    $('btn-disable-biometric').classList.add('hidden');
  }

  async function loadWalletInfo() {
    var seq = ++walletInfoSeq;
    var wallet = activeWallet;
    if (!wallet) return;
    if (walletInfoShownFor !== wallet) {
      resetWalletInfo();
      walletInfoShownFor = wallet;
    }
    var r;
    try { r = await rpc('getwalletinfo', [], { wallet: wallet }); } catch (e) { return; }
    if (seq !== walletInfoSeq || wallet !== activeWallet) return;
    if (hasError(r) || !r.result || typeof r.result !== 'object') return;
    var w = r.result;
    $('wallet-info-name').textContent = w.name ? String(w.name) : '--';
    $('wallet-info-type').textContent = w.type ? String(w.type) : 'regular';
    $('wallet-info-address').textContent = w.address ? String(w.address) : '--';
    $('wallet-info-scan').innerHTML = w.scanHeight === null || w.scanHeight === undefined ? '--' : blockLink(w.scanHeight);
    setLockState(w.encrypted, w.unlocked);
    setWalletShape(w.type === 'multisig', w.m, w.n);
    updateLockIndicator();
    updateBiometricButtons();
  }
  pageHooks.loadWalletInfo = loadWalletInfo;

  // ---------------------------------------------------------------------------
  // Encryption and locking

  $('btn-encrypt-wallet').addEventListener('click', async function () {
    var status = $('encrypt-status');
    var wallet = activeWallet;
    if (!wallet) return;
    var first = await showNewPassphrasePrompt('Enter a passphrase to encrypt your wallet:', 'Confirm passphrase:');
    if (!first) return;
    var yes = await showConfirm('You will need this passphrase to send transactions. Make sure you have a backup of your mnemonic first.',
      { title: 'Encrypt wallet?', okText: 'Encrypt' });
    if (!yes) return;
    setStatus(status, 'modal-loading', 'Encrypting...');
    var r = await rpc('encryptwallet', [first], { wallet: wallet });
    first = null;
    if (hasError(r)) {
      setStatus(status, 'error-msg', friendlyError(r.error));
      return;
    }
    if (activeWallet !== wallet) return;
    setLockState(true, false);
    updateLockIndicator();
    updateBiometricButtons();
    setStatus(status, 'success-msg', 'Wallet encrypted.');
  });

  $('btn-lock-wallet').addEventListener('click', async function () {
    if (!activeWallet || !walletEncrypted) return;
    if (!walletUnlocked) {
      await requireUnlock();
      return;
    }
    var r = await rpc('walletlock', []);
    if (hasError(r)) {
      showAlert(friendlyError(r.error));
      return;
    }
    setUnlocked(false);
    updateLockIndicator();
  });

  // ---------------------------------------------------------------------------
  // Biometric unlock

  // The unlock dialog as a capture: the passphrase is checked by unlocking the
  // wallet with it and handed back only when the node accepted it.
  function captureBiometricPassphrase(wallet) {
    return runUnlockDialog({
      note: 'Enter your passphrase to enable biometric unlock.',
      busyText: 'Verifying...',
      attempt: async function (pass) {
        var r = await rpcCall('walletpassphrase', [pass, 300], wallet);
        if (hasError(r)) return 'Wrong passphrase.';
        if (activeWallet === wallet) {
          setUnlocked(true);
          updateLockIndicator();
        }
        return true;
      }
    });
  }

  $('btn-enable-biometric').addEventListener('click', async function () {
    var status = $('encrypt-status');
    status.textContent = '';
    var wallet = activeWallet;
    if (!wallet) return;
    var passphrase = await captureBiometricPassphrase(wallet);
    if (!passphrase) return;
    try {
      var saved = await invoke('biometric_save', { wallet: wallet, passphrase: passphrase });
      passphrase = null;
      if (saved === true) {
        bioSet(wallet, '1');
        flashStatus(status, 'success-msg', 'Biometric unlock enabled.', 3000);
        loadWalletInfo();
      } else {
        setStatus(status, 'error-msg', 'Failed to save biometric key.');
      }
    } catch (e) {
      passphrase = null;
      var text = rejectionText(e);
      setStatus(status, 'error-msg', text);
      console.error('biometric_save failed:', text);
    }
  });

  $('btn-disable-biometric').addEventListener('click', async function () {
    var status = $('encrypt-status');
    var wallet = activeWallet;
    if (!wallet) return;
    if (!(await requireUnlock())) return;
    if (!(await showConfirm('Disable biometric unlock for this wallet?'))) return;
    try { await invoke('biometric_delete', { wallet: wallet }); } catch (e) { /* nothing stored is fine */ }
    bioSet(wallet, '0');
    flashStatus(status, 'success-msg', 'Biometric unlock disabled.', 3000);
    loadWalletInfo();
  });

  // ---------------------------------------------------------------------------
  // Recovery QR code

  var recoveryQrSeq = 0;

  // The phrase must not outlive its dialog: the code is wiped from the canvas
  // however the dialog was closed (button, backdrop or Escape).
  function wipeRecoveryQr() {
    recoveryQrSeq++;
    var canvas = $('qr-canvas');
    var ctx = canvas.getContext && canvas.getContext('2d');
    if (ctx) ctx.clearRect(0, 0, canvas.width, canvas.height);
    canvas.width = 0;
    canvas.height = 0;
    $('qr-canvas-wrap').classList.add('hidden');
    $('qr-show-status').textContent = '';
  }
  new MutationObserver(function () {
    if ($('qr-show-modal').classList.contains('hidden')) wipeRecoveryQr();
  }).observe($('qr-show-modal'), { attributes: true, attributeFilter: ['class'] });

  function qrShowOpen() { return !$('qr-show-modal').classList.contains('hidden'); }

  $('btn-show-recovery-qr').addEventListener('click', async function () {
    var wallet = activeWallet;
    if (!wallet) return;
    wipeRecoveryQr();
    var seq = recoveryQrSeq;
    var status = $('qr-show-status');
    setStatus(status, 'modal-loading', 'Loading...');
    openModal('qr-show-modal');
    if (walletEncrypted && !walletUnlocked) {
      var unlocked = await requireUnlock();
      if (!unlocked) {
        closeModal('qr-show-modal');
        return;
      }
    }
    if (seq !== recoveryQrSeq || !qrShowOpen() || activeWallet !== wallet) return;
    var r = await rpc('getwalletsecret', [], { wallet: wallet });
    // Closed while the node answered: the phrase is dropped unseen.
    if (seq !== recoveryQrSeq || !qrShowOpen() || activeWallet !== wallet) return;
    if (hasError(r)) {
      setStatus(status, 'error-msg', friendlyError(r.error));
      return;
    }
    var mnemonic = r.result && typeof r.result === 'object' ? r.result.mnemonic : null;
    r = null;
    if (!mnemonic) {
      setStatus(status, 'error-msg', 'Could not retrieve recovery phrase. Make sure the wallet is unlocked.');
      return;
    }
    status.textContent = '';
    $('qr-canvas-wrap').classList.remove('hidden');
    QR.render($('qr-canvas'), String(mnemonic), 4);
    mnemonic = null;
  });

  $('qr-show-close').addEventListener('click', function () { closeModal('qr-show-modal'); });
  onBackdropClick($('qr-show-modal'), function () { closeModal('qr-show-modal'); });

  // ---------------------------------------------------------------------------
  // Recovery-QR scanner

  var scanStream = null;
  var scanSeq = 0;

  // Every input of the import grid takes the word at its place, or nothing.
  function fillImportGridFromText(text) {
    var words = String(text || '').trim().split(/\s+/).filter(Boolean);
    var fields = $('import-grid').querySelectorAll('input');
    for (var i = 0; i < fields.length; i++) fields[i].value = i < words.length ? words[i] : '';
  }

  function stopQrScan() {
    scanSeq++;
    var video = $('qr-video');
    if (scanStream) {
      scanStream.getTracks().forEach(function (t) { try { t.stop(); } catch (e) { /* already stopped */ } });
      scanStream = null;
    }
    try { video.pause(); } catch (e) { /* not playing */ }
    video.srcObject = null;
  }
  pageHooks.stopQrScan = stopQrScan;

  function closeQrScan() {
    stopQrScan();
    closeModal('qr-scan-modal');
  }

  function scanFrame(seq, detector) {
    if (seq !== scanSeq || !scanStream) return;
    if (scanStream.active === false) { stopQrScan(); return; }
    var video = $('qr-video');
    var next = function (ms) { setTimeout(function () { scanFrame(seq, detector); }, ms); };
    if (video.readyState < 2) { next(200); return; }
    var frame = document.createElement('canvas');
    frame.width = video.videoWidth;
    frame.height = video.videoHeight;
    try {
      frame.getContext('2d').drawImage(video, 0, 0, frame.width, frame.height);
    } catch (e) { next(500); return; }
    Promise.resolve().then(function () { return detector.detect(frame); }).then(function (codes) {
      if (seq !== scanSeq) return;
      var raw = codes && codes.length && codes[0] ? codes[0].rawValue : '';
      if (raw) {
        stopQrScan();
        $('qr-video').classList.add('hidden');
        closeModal('qr-scan-modal');
        fillImportGridFromText(String(raw));
        return;
      }
      next(300);
    }, function () {
      if (seq === scanSeq) next(500);
    });
  }

  $('btn-scan-qr').addEventListener('click', async function () {
    if (window.quorlane.platform === 'ios') {
      try {
        var text = await invoke('scan_qr');
        if (typeof text === 'string' && text) fillImportGridFromText(text);
      } catch (e) { /* a cancelled or unavailable scan leaves the grid as it is */ }
      return;
    }
    stopQrScan();
    var seq = scanSeq;
    var video = $('qr-video');
    var status = $('qr-scan-status');
    video.classList.add('hidden');
    setStatus(status, 'modal-loading', 'Starting camera...');
    openModal('qr-scan-modal');

    var detector = null;
    try {
      if (typeof window.BarcodeDetector === 'function') detector = new window.BarcodeDetector({ formats: ['qr_code'] });
    } catch (e) { detector = null; }
    if (!detector) {
      setStatus(status, 'error-msg', 'QR scanning is not supported on this device. Please type or paste the recovery phrase instead.');
      return;
    }

    var stream = null;
    try {
      if (!navigator.mediaDevices || typeof navigator.mediaDevices.getUserMedia !== 'function') {
        throw new Error('no camera is available');
      }
      stream = await navigator.mediaDevices.getUserMedia({ video: { facingMode: 'environment' } });
      if (seq !== scanSeq) {  // closed while the camera started
        stream.getTracks().forEach(function (t) { t.stop(); });
        return;
      }
      scanStream = stream;
      video.srcObject = stream;
      await video.play();
      if (seq !== scanSeq) return;
      video.classList.remove('hidden');
      setStatus(status, 'modal-loading', 'Point your camera at a recovery QR code');
      scanFrame(seq, detector);
    } catch (e) {
      if (seq !== scanSeq) return;
      stopQrScan();
      video.classList.add('hidden');
      setStatus(status, 'error-msg', 'Could not access camera: ' + rejectionText(e));
    }
  });

  $('qr-scan-close').addEventListener('click', closeQrScan);
  onBackdropClick($('qr-scan-modal'), closeQrScan);

  // ---------------------------------------------------------------------------
  // Rescan

  var rescanTimer = null;

  function blockCount(v) {
    if (v === null || v === undefined || v === '') return '?';
    var n = Number(v);
    return isFinite(n) ? n.toLocaleString() : '?';
  }

  // An error without a code never came from the node (it could not be reached, or its reply
  // could not be read): that poll failed and says nothing about the rescan.
  function pollFailed(r) {
    return hasError(r) && (!r || r.errorCode === undefined || r.errorCode === null);
  }

  function rescanEnded(r) {
    if (hasError(r)) return true;
    var p = r.result;
    return p === null || p === undefined || typeof p !== 'object' || !Object.keys(p).length;
  }

  function pollRescan(wallet) {
    if (rescanTimer) clearTimeout(rescanTimer);
    var status = $('rescan-status');
    rescanTimer = setTimeout(async function tick() {
      var r;
      try { r = await rpc('getrescanprogress', [], { wallet: wallet }); } catch (e) { r = null; }
      if (!r || pollFailed(r)) {
        rescanTimer = setTimeout(tick, 2000);
        return;
      }
      // The status line belongs to the open wallet: another wallet's rescan goes on unseen.
      var shown = activeWallet === wallet;
      if (rescanEnded(r)) {
        rescanTimer = null;
        if (shown) {
          flashStatus(status, 'success-msg', 'Rescan complete.', 3000);
          refresh().catch(function () { /* the status bar shows the failure */ });
          loadWalletInfo();
        }
        return;
      }
      var p = r.result;
      var pct = Number(p.percent);
      var percent = p.percent === null || p.percent === undefined || !isFinite(pct) ? '0.0' : pct.toFixed(1);
      if (shown) {
        setStatus(status, 'modal-loading', 'Rescanning... ' + percent + '% (' + blockCount(p.current) + ' / ' +
          blockCount(p.total) + ' blocks)');
      }
      rescanTimer = setTimeout(tick, 2000);
    }, 2000);
  }

  $('btn-rescan').addEventListener('click', function () {
    var wallet = activeWallet;
    if (!wallet) return;
    var status = $('rescan-status');
    // A start the node refuses reaches the user on another tab too (runAction).
    runAction({
      status: status, questions: [['Rescan the blockchain for this wallet? This may take a while.']],
      loading: 'Starting rescan...',
      send: async function () {
        var r = await rpc('rescanwallet', [0], { wallet: wallet });
        if (hasError(r)) throw new Error(errorText(r));
      },
      done: function () {
        setStatus(status, 'modal-loading', 'Rescan started...');
        pollRescan(wallet);
      }
    });
  });

  // ---------------------------------------------------------------------------
  // Delete

  $('btn-delete-wallet').addEventListener('click', async function () {
    var wallet = activeWallet;
    if (!wallet) return;
    if (!(await requireUnlock())) return;
    if (!(await showConfirm('Permanently delete wallet "' + wallet + '"? This cannot be undone.', { danger: true, okText: 'Delete' }))) return;
    if (!(await showConfirm('Are you sure? All wallet data will be lost.', { danger: true, okText: 'Delete' }))) return;
    if (activeWallet !== wallet) return;
    var r = await rpc('deletewallet', [], { wallet: wallet });
    if (hasError(r)) {
      showAlert(friendlyError(r.error));
      return;
    }
    bioRemove(wallet);
    try { await invoke('biometric_delete', { wallet: wallet }); } catch (e) { /* nothing stored is fine */ }
    if (activeWallet !== wallet) return;
    endSession();
    doLogout();
  });
