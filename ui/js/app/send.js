  // Send, receive, cosign and the multisig flow, and walletSend: the route of every name
  // action, which lets a multisig wallet collect its cosigners' signatures first.

  var pendingPstx = null;
  var sendMaxMode = false;
  var currentPstx = null;

  function errorText(answer) {
    return answer && answer.error !== undefined && answer.error !== null ? String(answer.error) : '';
  }

  // The node gives a transaction as `pstx`, as `hex`, or as the bare string.
  function pstxOf(result) {
    if (typeof result === 'string') return result;
    if (result && typeof result === 'object') {
      if (typeof result.pstx === 'string') return result.pstx;
      if (typeof result.hex === 'string') return result.hex;
    }
    throw new Error('The node returned no transaction.');
  }

  // The toast of a name action that went through: a multisig wallet's action is only
  // proposed, waiting for its other signers, and its toast says so rather than "done".
  function actionToast(title, result) {
    if (result && result.multisig === true) showToast('Signed, waiting for the other signers');
    else showToast(title, txidOf(result) || undefined);
  }

  function signatureCount(result, absent) {
    var n = result && typeof result === 'object' ? Number(result.signatures) : NaN;
    return isFinite(n) && result.signatures !== null && result.signatures !== '' ? n : absent;
  }

  async function walletSend(method, params) {
    var p = Array.isArray(params) ? params : [];
    if (walletIsMultisig) return multisigAction(String(method).replace('send', ''), p);
    var r = await rpc(method, p);
    if (hasError(r)) throw new Error(errorText(r));
    return r.result;
  }

  async function multisigAction(action, params) {
    var c = await rpc('createtx', [action].concat(Array.isArray(params) ? params : []));
    if (hasError(c)) throw new Error(errorText(c));
    var unsigned = pstxOf(c.result);
    var s = await rpc('signtx', [unsigned]);
    if (hasError(s)) throw new Error(errorText(s));
    var signed = pstxOf(s.result);
    showMultisigFlow(signed, signatureCount(s.result, 1));
    return { multisig: true };
  }

  async function resolveRecipient(input) {
    var v = await rpc('validateaddress', [input]);
    if (!hasError(v) && v.result && v.result.isvalid) return { address: input, name: null };
    var r = await rpc('resolveaddress', [input], { wallet: null });
    if (hasError(r)) throw new Error(errorText(r));
    if (typeof r.result !== 'string' || !r.result) throw new Error('No address found for ' + input + '.');
    return { address: r.result, name: input };
  }

  function setBusy(button, busy) {
    button.style.opacity = busy ? '0.5' : '';
    button.style.pointerEvents = busy ? 'none' : '';
  }

  // ---------------------------------------------------------------------------
  // Send form

  // Bumped whenever the dialog closes, so answers of a flow that was left behind are dropped.
  var sendFlow = 0;

  function setMaxMode(on) {
    sendMaxMode = on;
    $('send-max').classList.toggle('primary', on);
  }

  function closeSendModal() {
    sendFlow++;
    pendingPstx = null;
    setMaxMode(false);
    $('send-confirm').classList.add('hidden');
    $('send-form').classList.remove('hidden');
    $('send-status').textContent = '';
    $('send-confirm-status').textContent = '';
    setBusy($('send-do'), false);
    setBusy($('send-review'), false);
    $('send-do').classList.remove('disabled');
    closeModal('send-modal');
  }

  $('send-max').addEventListener('click', async function () {
    var status = $('send-status');
    if (sendMaxMode) {
      $('send-amount').value = '';
      setMaxMode(false);
      setStatus(status, '', '');
      return;
    }
    var flow = sendFlow;
    var bal = _lastBalance;
    if (!bal) {
      var r = await rpc('getbalance', []);
      if (flow !== sendFlow) return;
      if (hasError(r) || !r.result || typeof r.result !== 'object') {
        setStatus(status, 'error-msg', 'Could not fetch balance.');
        return;
      }
      bal = r.result;
    }
    var spendable = Number(bal.spendable);
    if (!isFinite(spendable)) { setStatus(status, 'error-msg', 'Could not fetch balance.'); return; }
    spendable = Math.floor(spendable);
    if (spendable <= 0) { setStatus(status, 'error-msg', 'No spendable balance.'); return; }
    $('send-amount').value = amountText(spendable);
    setMaxMode(true);
    setStatus(status, '', '');
  });

  // The field reads amounts as the page shows them; its hint is written the same way.
  $('send-amount').placeholder = formatQLN(0, { noIcon: true });
  $('send-amount').addEventListener('input', function () { if (sendMaxMode) setMaxMode(false); });

  $('send-review').addEventListener('click', async function () {
    var button = $('send-review');
    var status = $('send-status');
    var recipient = $('send-address').value.trim();
    // The amount is rounded to whole quorls once; the review and the transaction both use that value.
    var entered = coinsToQuorls($('send-amount').value);
    if (!recipient || !(entered > 0)) {
      setStatus(status, 'error-msg', 'Enter a valid address or name and amount.');
      return;
    }
    var flow = sendFlow;
    var maxMode = sendMaxMode;
    setBusy(button, true);
    try {
      setStatus(status, 'modal-loading', 'Resolving recipient...');
      var to = await resolveRecipient(recipient);
      if (flow !== sendFlow) return;
      setStatus(status, 'modal-loading', 'Building transaction...');
      var c = await rpc('createtx', ['none', to.address, Number(quorlsToCoins(entered)), maxMode]);
      if (flow !== sendFlow) return;
      if (hasError(c)) throw new Error(errorText(c));
      var pstx = pstxOf(c.result);
      var d = await rpc('decoderawtransaction', [pstx]);
      if (flow !== sendFlow) return;
      if (hasError(d)) throw new Error(errorText(d));
      var fee = d.result && isFinite(Number(d.result.fee)) && d.result.fee !== null ? Number(d.result.fee) : 0;
      var receives = maxMode ? entered - fee : entered;
      var total = maxMode ? entered : entered + fee;
      pendingPstx = pstx;
      setQlnAmount($('confirm-amount'), receives);
      $('confirm-to-name').textContent = to.name || '';
      $('confirm-to-address').textContent = to.address;
      $('confirm-to-address').title = to.address;
      setQlnAmount($('confirm-fee'), fee);
      setQlnAmount($('confirm-total'), total);
      setStatus(status, '', '');
      setStatus($('send-confirm-status'), '', '');
      $('send-form').classList.add('hidden');
      $('send-confirm').classList.remove('hidden');
    } catch (e) {
      if (flow === sendFlow) setStatus(status, 'error-msg', friendlyError(e && e.message !== undefined ? e.message : e));
    } finally {
      if (flow === sendFlow) setBusy(button, false);
    }
  });

  $('send-back').addEventListener('click', function () {
    pendingPstx = null;
    setStatus($('send-confirm-status'), '', '');
    $('send-confirm').classList.add('hidden');
    $('send-form').classList.remove('hidden');
  });

  $('send-do').addEventListener('click', async function () {
    if (!pendingPstx) return;
    var button = $('send-do');
    var status = $('send-confirm-status');
    var flow = sendFlow;
    var pstx = pendingPstx;
    var unlocked = await requireUnlock();
    if (!unlocked || flow !== sendFlow || pendingPstx !== pstx) return;
    setBusy(button, true);
    setStatus(status, 'modal-loading', 'Signing and broadcasting...');
    try {
      var s = await rpc('signtx', [pstx]);
      if (flow !== sendFlow) return;
      if (hasError(s)) throw new Error(errorText(s));
      var signed = pstxOf(s.result);
      if (walletIsMultisig) {
        pendingPstx = null;
        closeSendModal();
        showMultisigFlow(signed, signatureCount(s.result, 1));
        return;
      }
      var b = await rpc('broadcasttx', [signed]);
      if (hasError(b)) {
        if (flow !== sendFlow) return;
        throw new Error(errorText(b));
      }
      // Sent is sent: the toast comes even when the dialog was closed meanwhile.
      if (flow === sendFlow) {
        pendingPstx = null;
        closeSendModal();
      }
      showToast('Transaction sent', txidOf(b.result));
      pageHooks.refresh().catch(function () { /* the status bar shows the failure */ });
    } catch (e) {
      if (flow !== sendFlow) return;
      setStatus(status, 'error-msg', friendlyError(e && e.message !== undefined ? e.message : e));
      setBusy(button, false);
    }
  });

  $('btn-show-send').addEventListener('click', function () {
    closeSendModal();
    openModal('send-modal');
  });
  $('send-modal-close').addEventListener('click', closeSendModal);
  onBackdropClick($('send-modal'), closeSendModal);

  // ---------------------------------------------------------------------------
  // Receive

  var receiveSeq = 0;

  async function showReceiveAddress() {
    var seq = ++receiveSeq;
    var status = $('recv-status');
    var box = $('recv-addr');
    if (currentAddress) {
      status.textContent = '';
      box.textContent = currentAddress;
      $('recv-addr').classList.remove('hidden');
      $('recv-actions').classList.remove('hidden');
      return;
    }
    box.textContent = '';
    box.classList.add('hidden');
    $('recv-actions').classList.add('hidden');
    setStatus(status, 'modal-loading', 'Generating address...');
    var wallet = activeWallet;
    var r = await rpc('getnewaddress', []);
    if (seq !== receiveSeq || wallet !== activeWallet) return;
    if (hasError(r) || typeof r.result !== 'string' || !r.result) {
      setStatus(status, 'error-msg', friendlyError(hasError(r) ? errorText(r) : 'The node returned no address.'));
      return;
    }
    setCurrentAddress(r.result);
    status.textContent = '';
    box.textContent = currentAddress;
    box.classList.remove('hidden');
    $('recv-actions').classList.remove('hidden');
  }
  pageHooks.showReceiveAddress = showReceiveAddress;
  pageHooks.closeSendModal = closeSendModal;

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch (e) {
      // Some web views refuse the asynchronous clipboard; a selected text area still copies.
      var ta = document.createElement('textarea');
      ta.value = text;
      ta.setAttribute('readonly', '');
      ta.style.position = 'fixed';
      ta.style.opacity = '0';
      document.body.appendChild(ta);
      ta.select();
      var ok = false;
      try { ok = document.execCommand('copy'); } catch (e2) { ok = false; }
      document.body.removeChild(ta);
      return ok;
    }
  }

  var copyAddrTimer = null;
  $('copy-addr').addEventListener('click', async function () {
    if (!currentAddress) return;
    await copyText(currentAddress);
    var b = $('copy-addr');
    b.textContent = 'Copied';
    if (copyAddrTimer) clearTimeout(copyAddrTimer);
    copyAddrTimer = setTimeout(function () { b.textContent = 'Copy Address'; copyAddrTimer = null; }, 1500);
  });
  $('recv-new').addEventListener('click', function () {
    setCurrentAddress(null);
    showReceiveAddress();
  });

  $('btn-show-receive').addEventListener('click', function () { openModal('receive-modal'); showReceiveAddress(); });
  $('receive-modal-close').addEventListener('click', function () { receiveSeq++; closeModal('receive-modal'); });
  onBackdropClick($('receive-modal'), function () { receiveSeq++; closeModal('receive-modal'); });

  // ---------------------------------------------------------------------------
  // Cosign / Broadcast

  // Decoding checks and the sign/broadcast actions each drop answers of an earlier round.
  var cosignCheckSeq = 0;
  var cosignActionSeq = 0;
  var cosignTimer = null;

  function firstNumber(text) {
    var m = /\d+/.exec(String(text === null || text === undefined ? '' : text));
    return m ? Number(m[0]) : NaN;
  }

  // Every newer step (an edit, a sign, a broadcast, opening or closing the dialog) drops the
  // input check still waiting for its 300 ms as well as the one on its way to the node.
  function cancelCosignCheck() {
    cosignCheckSeq++;
    if (cosignTimer) { clearTimeout(cosignTimer); cosignTimer = null; }
  }

  function showCosignButtons(sign, broadcast) {
    $('cosign-sign').classList.toggle('hidden', !sign);
    $('cosign-broadcast').classList.toggle('hidden', !broadcast);
  }

  function openCosign() {
    cancelCosignCheck();
    cosignActionSeq++;
    openModal('cosign-modal');
    $('cosign-output').value = '';
    $('cosign-result-section').classList.add('hidden');
    $('cosign-status').textContent = '';
    showCosignButtons(true, false);
  }

  function closeCosign() {
    cancelCosignCheck();
    cosignActionSeq++;
    closeModal('cosign-modal');
  }

  async function checkCosignInput() {
    var seq = ++cosignCheckSeq;
    var status = $('cosign-status');
    $('cosign-result-section').classList.add('hidden');
    var text = $('cosign-input').value.trim();
    if (!text) {
      showCosignButtons(true, false);
      status.textContent = '';
      return;
    }
    var d;
    try { d = await rpc('decoderawtransaction', [text], { wallet: null }); } catch (e) { d = { error: String(e) }; }
    if (seq !== cosignCheckSeq) return;
    if (hasError(d) || !d.result || typeof d.result !== 'object') {
      showCosignButtons(true, false);
      setStatus(status, 'error-msg', 'Invalid transaction hex.');
      return;
    }
    var inputs = Array.isArray(d.result.inputs) ? d.result.inputs : [];
    var have = null;
    inputs.forEach(function (i) {
      if (!i || i.signatures === undefined || i.signatures === null) return;
      var n = firstNumber(i.signatures);
      if (isFinite(n)) have = have === null ? n : Math.min(have, n);
    });
    if (have === null) have = 0;
    var last = inputs.length ? inputs[inputs.length - 1] : null;
    var required = last && last.multisig !== undefined && last.multisig !== null ? firstNumber(last.multisig) : NaN;
    if (!isFinite(required)) required = walletMultisigM;
    if (have >= required) {
      showCosignButtons(false, true);
      setStatus(status, 'success-msg', 'Fully signed (' + have + '/' + required + '). Ready to broadcast.');
    } else {
      showCosignButtons(true, false);
      setStatus(status, 'modal-loading', 'Signatures: ' + have + ' of ' + required + '. Needs signing.');
    }
  }

  $('cosign-input').addEventListener('input', function () {
    cancelCosignCheck();
    cosignTimer = setTimeout(function () { cosignTimer = null; checkCosignInput(); }, 300);
  });

  $('cosign-sign').addEventListener('click', async function () {
    var status = $('cosign-status');
    var text = $('cosign-input').value.trim();
    cancelCosignCheck();
    if (!text) { setStatus(status, 'error-msg', 'Paste a PSTX hex to sign.'); return; }
    var seq = ++cosignActionSeq;
    var button = $('cosign-sign');
    setStatus(status, 'modal-loading', 'Signing...');
    var unlocked = await requireUnlock();
    if (seq !== cosignActionSeq) return;
    if (!unlocked) { status.textContent = ''; return; }
    setBusy(button, true);
    try {
      var s = await rpc('signtx', [text]);
      if (seq !== cosignActionSeq) return;
      if (hasError(s)) throw new Error(errorText(s));
      $('cosign-output').value = pstxOf(s.result);
      $('cosign-result-section').classList.remove('hidden');
      var count = signatureCount(s.result, 1);
      var done = count >= walletMultisigM;
      $('cosign-broadcast-signed').classList.toggle('hidden', !done);
      if (done) setStatus(status, 'success-msg', 'Signed (' + count + '/' + walletMultisigM + '). Fully signed \u2014 ready to broadcast.');
      else setStatus(status, 'success-msg', 'Signed (' + count + '/' + walletMultisigM + '). Copy and send back to the initiator.');
    } catch (e) {
      if (seq === cosignActionSeq) setStatus(status, 'error-msg', friendlyError(e && e.message !== undefined ? e.message : e));
    } finally {
      setBusy(button, false);
    }
  });

  $('cosign-copy').addEventListener('click', async function () {
    var text = $('cosign-output').value;
    if (!text) return;
    await copyText(text);
    showToast('Copied to clipboard');
  });

  async function cosignBroadcast(text, button) {
    var status = $('cosign-status');
    text = String(text || '').trim();
    cancelCosignCheck();
    if (!text) { setStatus(status, 'error-msg', 'No transaction to broadcast.'); return; }
    var seq = ++cosignActionSeq;
    setBusy(button, true);
    setStatus(status, 'modal-loading', 'Broadcasting...');
    try {
      var b = await rpc('broadcasttx', [text], { wallet: null });
      if (hasError(b)) {
        if (seq !== cosignActionSeq) return;
        throw new Error(errorText(b));
      }
      if (seq === cosignActionSeq) closeCosign();
      showToast('Transaction broadcast', txidOf(b.result));
    } catch (e) {
      if (seq === cosignActionSeq) setStatus(status, 'error-msg', friendlyError(e && e.message !== undefined ? e.message : e));
    } finally {
      setBusy(button, false);
    }
  }

  $('cosign-broadcast').addEventListener('click', function () { cosignBroadcast($('cosign-input').value, $('cosign-broadcast')); });
  $('cosign-broadcast-signed').addEventListener('click', function () {
    cosignBroadcast($('cosign-output').value, $('cosign-broadcast-signed'));
  });
  $('btn-show-cosign').addEventListener('click', openCosign);
  $('cosign-close').addEventListener('click', closeCosign);
  onBackdropClick($('cosign-modal'), closeCosign);

  // ---------------------------------------------------------------------------
  // Multisig transaction

  var multisigSeq = 0;
  var multisigResultTimer = null;

  function multisigStatusText(count, done) {
    var required = walletMultisigM;
    var needed = required - count;
    var head = 'Signatures: ' + count + ' of ' + required + ' required';
    if (needed <= 0) return head + '. Ready to broadcast.';
    if (done) return head + '. Need ' + needed + ' more.';
    return head + '. Copy the PSTX and send it to ' + (needed === 1 ? 'your cosigner' : needed + ' cosigners') + ' to sign.';
  }

  function setMultisigResult(cls, text, forMs) {
    if (multisigResultTimer) { clearTimeout(multisigResultTimer); multisigResultTimer = null; }
    setStatus($('multisig-result'), cls, text);
    if (forMs) {
      multisigResultTimer = setTimeout(function () {
        multisigResultTimer = null;
        $('multisig-result').textContent = '';
      }, forMs);
    }
  }

  function showMultisigFlow(pstx, count) {
    multisigSeq++;
    openModal('multisig-modal');
    currentPstx = pstx;
    $('multisig-pstx').value = pstx;
    $('multisig-import').value = '';
    setMultisigResult('', '');
    var n = Number(count);
    if (count === undefined || count === null || !isFinite(n)) n = 1;
    setStatus($('multisig-status'), 'modal-loading', multisigStatusText(n, false));
  }

  function closeMultisig() {
    multisigSeq++;
    currentPstx = null;
    closeModal('multisig-modal');
  }

  $('multisig-copy').addEventListener('click', async function () {
    if (!currentPstx) return;
    await copyText(currentPstx);
    showToast('Copied to clipboard');
  });

  $('multisig-combine').addEventListener('click', async function () {
    var other = $('multisig-import').value.trim();
    if (!other) { setMultisigResult('error-msg', 'Paste a cosigner\'s signed PSTX.'); return; }
    var seq = ++multisigSeq;
    var button = $('multisig-combine');
    setBusy(button, true);
    try {
      var c = await rpc('combinetx', [[currentPstx, other]], { wallet: null });
      if (seq !== multisigSeq) return;
      if (hasError(c)) throw new Error(errorText(c));
      currentPstx = pstxOf(c.result);
      $('multisig-pstx').value = currentPstx;
      $('multisig-import').value = '';
      var count = signatureCount(c.result, 0);
      setStatus($('multisig-status'), 'modal-loading', multisigStatusText(count, true));
      setMultisigResult('success-msg', 'Signatures combined.', 3000);
    } catch (e) {
      if (seq === multisigSeq) setMultisigResult('error-msg', friendlyError(e && e.message !== undefined ? e.message : e));
    } finally {
      setBusy(button, false);
    }
  });

  $('multisig-broadcast').addEventListener('click', async function () {
    if (!currentPstx) return;
    var seq = ++multisigSeq;
    var button = $('multisig-broadcast');
    setBusy(button, true);
    try {
      var b = await rpc('broadcasttx', [currentPstx], { wallet: null });
      if (hasError(b)) {
        if (seq !== multisigSeq) return;
        throw new Error(errorText(b));
      }
      if (seq === multisigSeq) closeMultisig();
      showToast('Transaction broadcast', txidOf(b.result));
    } catch (e) {
      if (seq === multisigSeq) setMultisigResult('error-msg', friendlyError(e && e.message !== undefined ? e.message : e));
    } finally {
      setBusy(button, false);
    }
  });

  $('multisig-close').addEventListener('click', closeMultisig);
  onBackdropClick($('multisig-modal'), closeMultisig);
