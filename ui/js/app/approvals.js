  // Extension approvals: the browser extension's requests, each shown to the user as a
  // review, worked through the node, and answered with resolve_ext_request.

  var COINS_TO_QUORLS = 1000000;

  function nonEmptyString(v) { return typeof v === 'string' && v !== ''; }

  function hasIdAndOrigin(p) {
    return !!p && typeof p === 'object' && nonEmptyString(p.id) && nonEmptyString(p.origin);
  }

  // An exception's message, or its text form when it has none; never empty, so a
  // failure can never pass for an approval.
  function exceptionText(e) {
    var m = e && typeof e === 'object' && e.message !== undefined && e.message !== null ? String(e.message) : '';
    if (!m) m = e === undefined || e === null ? '' : String(e);
    return m || 'unexpected error';
  }

  function nodeError(answer) { return friendlyError(errorText(answer)); }

  function shortHex(hex) { return String(hex).slice(0, 16) + '...'; }

  // Whole coins from an extension, rounded once to whole quorls; null when nothing is left to send.
  function extQuorls(amount) {
    var q = Math.round(amount * COINS_TO_QUORLS);
    return q > 0 && Number.isSafeInteger(q) ? q : null;
  }

  function isNumber(v) { return typeof v === 'number' && isFinite(v); }

  // Answers a pending request; an error text (even empty) refuses, its absence approves.
  // Gives the failure of the command, or null when the answer was delivered.
  async function resolveExt(id, result, error) {
    var refused = error !== undefined && error !== null;
    try {
      await invoke('resolve_ext_request', {
        id: id,
        approve: !refused,
        result: refused || result === undefined ? null : result,
        error: refused ? String(error) : null
      });
      return null;
    } catch (e) {
      console.error('resolve_ext_request failed:', e);
      return e === undefined || e === null || e === '' ? 'failed' : e;
    }
  }

  // Runs one handler and answers once with what it gives: {result}, {error}, or nothing
  // (an event that is ignored). `broadcast` names a transaction already on its way.
  async function answerRequest(payload, handler) {
    var id = payload && typeof payload === 'object' && nonEmptyString(payload.id) ? payload.id : null;
    var outcome;
    try {
      outcome = await handler(payload);
    } catch (e) {
      outcome = { error: exceptionText(e) };
    }
    if (!outcome || !id) return;
    var failed = await resolveExt(id, outcome.result, outcome.error);
    if (failed !== null && outcome.broadcast) {
      showAlert('The site stopped waiting before the answer reached it, but the transaction was already broadcast.\n\n' +
        'Transaction ID: ' + outcome.broadcast, { title: 'Request expired' });
    }
  }

  async function signAndBroadcast(pstx) {
    var s = await rpc('signtx', [pstx]);
    if (hasError(s)) return { error: nodeError(s) };
    var b = await rpc('broadcasttx', [pstxOf(s.result)]);
    if (hasError(b)) return { error: nodeError(b) };
    var txid = txidOf(b.result);
    if (!txid) throw new Error('The node returned no transaction id.');
    return { txid: txid };
  }

  async function handleConnect(p) {
    if (!hasIdAndOrigin(p)) return null;
    var ok = await showReview({
      origin: p.origin,
      title: 'Connect Wallet',
      subtitle: 'This site is requesting access to your Quorlane wallet. It will be able to see your address and ask to sign transactions and messages. Every transaction still requires your approval before it is signed.',
      confirmText: 'Connect'
    });
    return ok === true ? { result: null } : { error: 'user denied' };
  }

  async function handleSend(p) {
    var quorls = hasIdAndOrigin(p) && nonEmptyString(p.to) && isNumber(p.amount) ? extQuorls(p.amount) : null;
    if (quorls === null) return { error: 'invalid tx request payload' };
    var to;
    try {
      to = await resolveRecipient(p.to);
    } catch (e) {
      return { error: 'could not resolve recipient: ' + exceptionText(e) };
    }
    var c = await rpc('createtx', ['none', to.address, Number(quorlsToCoins(quorls))]);
    if (hasError(c)) return { error: nodeError(c) };
    var pstx = pstxOf(c.result);
    var d = await rpc('decoderawtransaction', [pstx]);
    if (hasError(d)) return { error: nodeError(d) };
    var fee = d.result && isNumber(d.result.fee) ? d.result.fee : 0;
    var ok = await showReview({
      origin: p.origin,
      title: 'Send Transaction',
      subtitle: 'This site is requesting a transaction from your wallet.',
      rows: [
        { label: 'Amount', qlnQuorls: quorls, variant: 'primary' },
        to.name ? { label: 'To', stack: { name: to.name, address: to.address } } : { label: 'To', value: to.address, mono: true },
        { label: 'Fee', qlnQuorls: fee },
        { label: 'Total', qlnQuorls: quorls + fee, variant: 'total' }
      ],
      confirmText: 'Confirm & Send'
    });
    if (ok !== true) return { error: 'user denied' };
    if (!(await requireUnlock())) return { error: 'unlock cancelled' };
    var sent = await signAndBroadcast(pstx);
    if (sent.error !== undefined) return sent;
    return { result: { txid: sent.txid }, broadcast: sent.txid };
  }

  async function handleSign(p) {
    var nameGiven = p && typeof p === 'object' && p.name !== undefined && p.name !== null && p.name !== '';
    if (!hasIdAndOrigin(p) || typeof p.message !== 'string' || (nameGiven && typeof p.name !== 'string')) {
      return { error: 'invalid sign request payload' };
    }
    var name = nameGiven ? p.name : null;
    if (name) {
      // Refused before any dialog: the user is never asked to sign as a name this wallet cannot sign for.
      var info = await rpc('getnameinfo', [name]);
      if (hasError(info)) return { error: 'name lookup failed: ' + nodeError(info) };
      var owner = info.result && info.result.owner && typeof info.result.owner === 'object' ? info.result.owner.address : null;
      if (!nonEmptyString(owner)) return { error: 'the name ' + quoted(name) + ' is not registered' };
      var v = await rpc('validateaddress', [owner]);
      if (hasError(v) || !v.result || v.result.ismine !== true) return { error: 'you don\u2019t own the name ' + quoted(name) };
    }
    var ok = await showReview({
      origin: p.origin,
      title: 'Sign Message',
      subtitle: name
        ? 'This site wants you to sign the following message as ' + quoted(name) + '. It will not broadcast anything on-chain.'
        : 'This site wants you to sign the following message. It will not broadcast anything on-chain.',
      code: p.message,
      rows: name ? [{ label: 'Signing as', value: name }] : [],
      confirmText: 'Sign Message'
    });
    if (ok !== true) return { error: 'user denied' };
    if (!(await requireUnlock())) return { error: 'unlock cancelled' };
    if (name) {
      var byName = await rpc('signmessagewithname', [name, p.message]);
      if (hasError(byName)) return { error: nodeError(byName) };
      return { result: { signature: byName.result, name: name } };
    }
    var w = await rpc('getwalletinfo', []);
    if (hasError(w)) return { error: nodeError(w) };
    var address = w.result && nonEmptyString(w.result.address) ? w.result.address : null;
    if (!address) return { error: 'no active address' };
    var signed = await rpc('signmessage', [address, p.message]);
    if (hasError(signed)) return { error: nodeError(signed) };
    return { result: { signature: signed.result, address: address } };
  }

  async function handleSwapPubkey(p) {
    if (!hasIdAndOrigin(p)) return null;
    var r = await rpc('getswappubkey', []);
    if (hasError(r)) return { error: nodeError(r) };
    var k = r.result && typeof r.result === 'object' ? r.result : {};
    return { result: { pubkey: k.pubkey, address: k.address } };
  }

  async function parsedHtlc(script) {
    var r = await rpc('parsehtlcscript', [script]);
    if (hasError(r) || !r.result || typeof r.result !== 'object' || !Object.keys(r.result).length) return null;
    return r.result;
  }

  function blockNumber(v) {
    var n = Number(v);
    return v === null || v === undefined || v === '' || !isFinite(n) ? '' : n.toLocaleString();
  }

  async function handleFund(p) {
    var quorls = hasIdAndOrigin(p) && nonEmptyString(p.witnessScriptHex) && isNumber(p.amount) ? extQuorls(p.amount) : null;
    if (quorls === null) return { error: 'invalid HTLC fund request' };
    var htlc = await parsedHtlc(p.witnessScriptHex);
    if (!htlc) return { error: 'witness script is not a valid HTLC \u2014 refusing to fund' };
    var ok = await showReview({
      origin: p.origin,
      title: 'Fund Swap',
      subtitle: 'This site is funding a cross-chain atomic swap. Your QLN will be locked until the counterparty claims it (revealing the preimage) or the timelock expires and you can refund.',
      rows: [
        { label: 'Amount', qlnQuorls: quorls, variant: 'primary' },
        { label: 'HTLC address', value: htlc.p2wsh_address, mono: true },
        { label: 'Hashlock', value: shortHex(htlc.hashlock === undefined || htlc.hashlock === null ? '' : htlc.hashlock), mono: true },
        { label: 'Refund after block', value: blockNumber(htlc.locktime) }
      ],
      confirmText: 'Fund Swap'
    });
    if (ok !== true) return { error: 'user denied' };
    if (!(await requireUnlock())) return { error: 'unlock cancelled' };
    var c = await rpc('createhtlcfund', [p.witnessScriptHex, Number(quorlsToCoins(quorls))]);
    if (hasError(c)) return { error: nodeError(c) };
    var sent = await signAndBroadcast(pstxOf(c.result));
    if (sent.error !== undefined) return sent;
    // The swap output is always the funding transaction's first output.
    return { result: { txid: sent.txid, vout: 0 }, broadcast: sent.txid };
  }

  async function handleSpend(p) {
    var complete = hasIdAndOrigin(p) && nonEmptyString(p.fundingTxid) && nonEmptyString(p.witnessScriptHex) &&
      nonEmptyString(p.branch) && nonEmptyString(p.destinationAddress);
    if (!complete) return { error: 'invalid HTLC spend request' };
    var htlc = await parsedHtlc(p.witnessScriptHex);
    if (!htlc) return { error: 'witness script is not a valid HTLC' };
    var claim = p.branch === 'claim';
    var preimage = nonEmptyString(p.preimageHex) ? p.preimageHex : null;
    var rows = [
      { label: 'Receive', qlnQuorls: isNumber(p.fundingAmount) ? p.fundingAmount : 0, variant: 'primary' },
      { label: 'To', value: p.destinationAddress, mono: true },
      { label: 'From HTLC', value: htlc.p2wsh_address, mono: true }
    ];
    if (claim && preimage) rows.push({ label: 'Preimage', value: shortHex(preimage), mono: true });
    if (!claim) rows.push({ label: 'Refund valid after block', value: blockNumber(htlc.locktime) });
    var ok = await showReview({
      origin: p.origin,
      title: claim ? 'Claim Swap' : 'Refund Swap',
      subtitle: claim
        ? 'This site is claiming the counterparty\u2019s locked QLN by revealing the preimage. After broadcast, the counterparty will be able to see this preimage on-chain and use it to claim their side of the swap.'
        : 'This site is refunding an expired swap. Refund is only valid once the timelock has passed on-chain \u2014 if the block height above is in the future, the transaction will be rejected by the network until then.',
      rows: rows,
      confirmText: claim ? 'Claim' : 'Refund'
    });
    if (ok !== true) return { error: 'user denied' };
    if (!(await requireUnlock())) return { error: 'unlock cancelled' };
    var params = [p.fundingTxid, p.fundingVout, p.fundingAmount, p.witnessScriptHex, p.branch, p.destinationAddress, p.feeRate];
    if (claim && preimage) params.push(preimage);
    var s = await rpc('signhtlcspend', params);
    if (hasError(s)) return { error: nodeError(s) };
    var spend = s.result && typeof s.result === 'object' ? s.result : {};
    if (!nonEmptyString(spend.tx_hex)) throw new Error('The node returned no transaction.');
    // Broadcast first: the extension hears of the spend only once it is on its way.
    var b = await rpc('sendrawtransaction', [spend.tx_hex]);
    if (hasError(b)) return { error: nodeError(b) };
    return { result: { rawTxHex: spend.tx_hex, txid: spend.txid }, broadcast: spend.txid || txidOf(b.result) };
  }

  // Without the shell's event listener nothing is installed, and the native side times out.
  if (typeof shell.listen === 'function') {
    [
      ['ext://request', handleConnect],
      ['ext://tx-request', handleSend],
      ['ext://sign-request', handleSign],
      ['ext://swap-pubkey-request', handleSwapPubkey],
      ['ext://htlc-fund-request', handleFund],
      ['ext://htlc-spend-request', handleSpend]
    ].forEach(function (entry) {
      Promise.resolve(shell.listen(entry[0], function (e) {
        answerRequest(e && typeof e === 'object' ? e.payload : undefined, entry[1]);
      })).catch(function (e) { console.error('cannot listen for ' + entry[0] + ':', e); });
    });
  }
