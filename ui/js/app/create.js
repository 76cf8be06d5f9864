  // Wallet creation: create, import from 24 words, the recovery-phrase page and multisig creation.

  var isImporting = false;
  var createdWallet = null;  // the wallet whose phrase the recovery page shows

  function buildImportGrid() {
    var grid = $('import-grid');
    grid.innerHTML = '';
    for (var i = 0; i < 24; i++) {
      var cell = el('div', 'import-cell');
      var num = el('span', 'import-num', i + 1);
      num.id = 'import-num-' + (i + 1);
      cell.appendChild(num);
      var input = document.createElement('input');
      input.type = 'text';
      // Named as read: "Recovery Phrase 1".
      input.setAttribute('aria-labelledby', 'import-label ' + num.id);
      input.className = 'import-word';
      input.setAttribute('data-idx', String(i));
      input.autocomplete = 'off';
      input.setAttribute('autocorrect', 'off');
      input.setAttribute('autocapitalize', 'off');
      input.spellcheck = false;
      cell.appendChild(input);
      grid.appendChild(cell);
    }
  }

  function importFields() { return Array.prototype.slice.call($('import-grid').querySelectorAll('.import-word')); }

  function fillImportGrid(text, startIdx) {
    var words = String(text || '').trim().split(/\s+/).filter(Boolean);
    var fields = importFields();
    var start = startIdx || 0;
    for (var i = 0; i < words.length && start + i < fields.length; i++) fields[start + i].value = words[i];
    var next = fields[Math.min(fields.length - 1, start + words.length)];
    if (next) next.focus();
  }

  $('import-grid').addEventListener('keydown', function (e) {
    var t = e.target;
    if (!t.classList || !t.classList.contains('import-word')) return;
    var idx = Number(t.getAttribute('data-idx'));
    var fields = importFields();
    if (e.key === ' ' || e.code === 'Space') {
      e.preventDefault();
      if (idx + 1 < fields.length) fields[idx + 1].focus();
    } else if (e.key === 'Enter') {
      // Enter moves on through the words and imports from the last one.
      e.preventDefault();
      if (idx + 1 < fields.length) fields[idx + 1].focus();
      else $('btn-login-submit').click();
    }
  });
  $('new-wallet-name').addEventListener('keydown', function (e) {
    if (e.key !== 'Enter' || e.isComposing) return;
    e.preventDefault();
    var fields = isImporting ? importFields() : [];
    if (fields.length) fields[0].focus();
    else $('btn-login-submit').click();
  });
  $('import-grid').addEventListener('paste', function (e) {
    var t = e.target;
    if (!t.classList || !t.classList.contains('import-word')) return;
    var text = (e.clipboardData || window.clipboardData).getData('text') || '';
    var words = text.trim().split(/\s+/).filter(Boolean);
    if (words.length <= 1) return;
    e.preventDefault();
    fillImportGrid(text, Number(t.getAttribute('data-idx')));
  });

  function openCreatePage(importing) {
    isImporting = importing;
    $('new-wallet-name').value = '';
    if (importing) {
      buildImportGrid();
      show('import-field');
    } else {
      $('import-grid').innerHTML = '';
      hide('import-field');
    }
    $('btn-login-submit').textContent = importing ? 'Import' : 'Create';
    $('login-form-status').textContent = '';
    return showLoginPage('login-page-create', null, 'new-wallet-name');
  }

  $('btn-create-wallet').addEventListener('click', function () { openCreatePage(false); });
  $('btn-import-wallet').addEventListener('click', function () { openCreatePage(true); });
  $('btn-login-back').addEventListener('click', function () {
    $('new-wallet-name').value = '';
    $('import-grid').innerHTML = '';
    showLoginPage('login-page-main', initLogin);
  });

  var creating = false;
  $('btn-login-submit').addEventListener('click', async function () {
    if (creating) return;
    var status = $('login-form-status');
    var name = $('new-wallet-name').value.trim();
    if (!name) { setStatus(status, 'error-msg', 'Enter a wallet name.'); return; }
    var params = [name];
    var importing = isImporting;
    if (importing) {
      var words = importFields().map(function (f) { return f.value.trim().toLowerCase(); });
      if (words.length !== 24 || words.some(function (w) { return !w; })) {
        setStatus(status, 'error-msg', 'Fill in all 24 words.');
        return;
      }
      params.push(words.join(' '));
    }
    creating = true;
    setStatus(status, 'modal-loading', 'Creating wallet...');
    var r = await rpc('createwallet', params, { wallet: null });
    creating = false;
    if (hasError(r)) { setStatus(status, 'error-msg', friendlyError(r.error)); return; }
    var res = r.result && typeof r.result === 'object' ? r.result : {};
    var walletName = res.name ? String(res.name) : name;
    status.textContent = '';
    if (importing) $('import-grid').innerHTML = '';
    if (res.mnemonic && !importing) {
      createdWallet = walletName;
      var phrase = String(res.mnemonic);
      var grid = $('mnemonic-words');
      grid.innerHTML = '';
      phrase.split(' ').forEach(function (w, i) {
        var cell = el('div', 'mnemonic-cell');
        cell.appendChild(el('span', 'mnemonic-num', i + 1));
        cell.appendChild(el('span', 'mnemonic-word', w));
        grid.appendChild(cell);
      });
      $('mnemonic-raw').value = phrase;
      phrase = null;
      await showLoginPage('login-page-mnemonic');
      return;
    }
    await selectWallet(walletName);
    offerEncryptAfterCreate();
  });

  function clearMnemonic() {
    $('mnemonic-words').innerHTML = '';
    $('mnemonic-raw').value = '';
  }

  $('btn-copy-mnemonic').addEventListener('click', function () {
    var raw = $('mnemonic-raw').value;
    if (!raw) return;
    var b = $('btn-copy-mnemonic');
    Promise.resolve(navigator.clipboard ? navigator.clipboard.writeText(raw) : null).then(function () {
      b.textContent = 'Copied';
      setTimeout(function () { b.textContent = 'Copy to Clipboard'; }, 1500);
    }).catch(function () { /* a refused clipboard leaves the words on screen to copy by hand */ });
  });

  $('btn-mnemonic-done').addEventListener('click', async function () {
    var wallet = createdWallet;
    if (!wallet) return;
    createdWallet = null;
    clearMnemonic();  // the phrase does not stay in the page once the user has saved it
    await selectWallet(wallet);
    hide('login-page-mnemonic');
    show('login-page-main');
    offerEncryptAfterCreate();
  });

  // Multisig.
  var MS_FORM_PARTS = ['.ms-form-fields', '.ms-xpubs-label', '#ms-xpubs', '#btn-ms-add-xpub', '.ms-actions'];
  function msFormParts() {
    return MS_FORM_PARTS.map(function (sel) { return $('login-page-multisig').querySelector(sel); }).filter(Boolean);
  }

  function resetXpubList() {
    var list = $('ms-xpubs');
    list.innerHTML = '';
    addXpubField();
  }
  function addXpubField() {
    var list = $('ms-xpubs');
    var ta = document.createElement('textarea');
    ta.className = 'ms-xpub-input';
    ta.rows = 2;
    ta.spellcheck = false;
    ta.placeholder = 'Cosigner ' + (list.querySelectorAll('.ms-xpub-input').length + 1) + ' xpub...';
    list.appendChild(ta);
    return ta;
  }

  // Each opening lists the key sources anew; only the latest opening's answer fills the list,
  // so two quick clicks cannot list every wallet twice.
  var keySourceLoad = 0;
  $('btn-create-multisig').addEventListener('click', async function () {
    var load = ++keySourceLoad;
    $('ms-wallet-name').value = '';
    $('ms-m').value = '';
    resetXpubList();
    $('ms-form-status').textContent = '';
    var lw = await rpc('listwallets', [], { wallet: null });
    if (load !== keySourceLoad) return;
    var sel = $('ms-key-source');
    sel.innerHTML = '';
    var first = document.createElement('option');
    first.value = 'new';
    first.textContent = 'Generate new key';
    sel.appendChild(first);
    if (!hasError(lw) && Array.isArray(lw.result)) {
      lw.result.forEach(function (w) {
        var o = document.createElement('option');
        o.value = String(w);
        o.textContent = 'Use key from "' + String(w) + '"';
        sel.appendChild(o);
      });
    }
    showLoginPage('login-page-multisig');
  });

  $('btn-ms-add-xpub').addEventListener('click', function () { addXpubField().focus(); });
  $('btn-ms-back').addEventListener('click', function () { showLoginPage('login-page-main', initLogin); });

  async function unlockKeySource(source) {
    var wi = await rpc('getwalletinfo', [], { wallet: source });
    if (hasError(wi) || !wi.result || typeof wi.result !== 'object') return true;
    if (!wi.result.encrypted || wi.result.unlocked) return true;
    if (biometricSupported && bioGet(source) === '1') {
      try {
        var stored = await invoke('biometric_load', { wallet: source });
        if (typeof stored === 'string' && stored) await rpcCall('walletpassphrase', [stored, 30], source);
      } catch (e) { /* fall through to the passphrase */ }
      var again = await rpc('getwalletinfo', [], { wallet: source });
      if (!hasError(again) && again.result && (!again.result.encrypted || again.result.unlocked)) return true;
    }
    var pass = await runUnlockDialog({
      note: 'Unlock "' + source + '" to use its key.',
      attempt: async function (p) {
        var r = await rpcCall('walletpassphrase', [p, 30], source);
        return hasError(r) ? 'Wrong passphrase.' : true;
      }
    });
    return pass !== null;
  }

  var msCreating = false;
  $('btn-ms-submit').addEventListener('click', async function () {
    if (msCreating) return;
    var status = $('ms-form-status');
    var name = $('ms-wallet-name').value.trim();
    if (!name) { setStatus(status, 'error-msg', 'Enter a wallet name.'); return; }
    var mText = $('ms-m').value.trim();
    var m = /^\d+$/.test(mText) ? parseInt(mText, 10) : NaN;
    if (!(m >= 1)) { setStatus(status, 'error-msg', 'Enter a valid number of required signatures.'); return; }
    var keys = Array.prototype.map.call($('ms-xpubs').querySelectorAll('.ms-xpub-input'), function (t) { return t.value.trim(); })
      .filter(Boolean);
    if (!keys.length) { setStatus(status, 'error-msg', 'Add at least one cosigner xpub.'); return; }
    var n = keys.length + 1;
    if (m > n) {
      setStatus(status, 'error-msg', 'Required signatures (' + m + ') cannot exceed total signers (' + n + ').');
      return;
    }
    var source = $('ms-key-source').value;
    msCreating = true;
    try {
      if (source && source !== 'new') {
        var unlocked = true;
        try { unlocked = await unlockKeySource(source); } catch (e) { unlocked = true; }
        if (!unlocked) { status.textContent = ''; return; }
      }
      setStatus(status, 'modal-loading', 'Creating multisig wallet...');
      var r = await rpc('createmultisigwallet', [name, m, keys.join(',')], { wallet: source && source !== 'new' ? source : null });
      if (hasError(r)) { setStatus(status, 'error-msg', friendlyError(r.error)); return; }
      await showMultisigSuccess(r.result && typeof r.result === 'object' ? r.result : {});
    } finally {
      msCreating = false;
    }
  });

  async function showMultisigSuccess(res) {
    await fadeCardOut();
    msFormParts().forEach(function (p) { p.classList.add('hidden'); });
    var status = $('ms-form-status');
    status.textContent = '';
    var box = el('div', 'ms-success');
    box.appendChild(el('div', 'success-msg', 'Multisig wallet created.'));
    if (res.xpub) {
      var xpub = String(res.xpub);
      box.appendChild(el('div', 'section-label', 'Your Extended Public Key'));
      box.appendChild(el('div', 'ms-xpub-box', xpub));
      var copy = el('button', 'btn', 'Copy xpub');
      copy.type = 'button';
      copy.addEventListener('click', function () {
        Promise.resolve(navigator.clipboard ? navigator.clipboard.writeText(xpub) : null)
          .then(function () { showToast('Copied to clipboard'); }).catch(function () { /* a refused clipboard leaves the key on screen to copy by hand */ });
      });
      box.appendChild(copy);
      box.appendChild(el('p', 'warning-text', 'Share this extended public key (xpub) with your cosigners. They will need it to create their multisig wallet.'));
    }
    var done = el('button', 'btn primary', 'Done');
    done.type = 'button';
    done.id = 'btn-ms-done';
    done.addEventListener('click', async function () {
      await showLoginPage('login-page-main', initLogin);
      status.textContent = '';
      msFormParts().forEach(function (p) { p.classList.remove('hidden'); });
    });
    box.appendChild(done);
    status.appendChild(box);
    await fadeCardIn();
  }
