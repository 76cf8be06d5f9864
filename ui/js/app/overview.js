  // Overview and history: the refresh of status, balance and lock state, the recent and the
  // paged transaction lists, the "Needs Attention" card with its batch actions, and the
  // repair dialog for bids whose reveal data was lost.

  var allTxOffset = 0;
  var allTxPageSize = 20;
  // One sequence per loader: an answer that arrives after a newer call started is dropped.
  var txListSeq = 0;
  var allTxSeq = 0;
  var actionsSeq = 0;
  var allTxStandingSeq = 0;

  async function refresh() {
    var info;
    try { info = await rpc('getblockchaininfo', []); } catch (e) { info = { error: String(e) }; }
    if (!info || hasError(info) || !info.result || typeof info.result !== 'object') {
      setStatusDot('connecting', 'Connecting...');
      return;
    }
    var bc = info.result;
    var prog = typeof bc.verificationprogress === 'number' ? bc.verificationprogress : 0;
    var synced = !prog || prog >= 0.999 || bc.blocks === bc.headers;
    if (bc.chain !== undefined && bc.chain !== null) $('about-network').textContent = String(bc.chain);
    if (!isAbsentNumber(bc.blocks)) {
      $('about-height').innerHTML = blockLink(bc.blocks);
      setChainHeight(Number(bc.blocks));
    }
    if (bc.version) $('about-node').textContent = 'qnd ' + String(bc.version);
    setChainProgress(synced ? 1.0 : prog);

    var peers = 0;
    try {
      var pr = await rpc('getpeerinfo', []);
      if (!hasError(pr) && Array.isArray(pr.result)) {
        peers = pr.result.length;
        $('about-peers').textContent = String(peers);
      }
    } catch (e) { peers = 0; }
    setPeerCount(peers);
    if (peers === 0) setStatusDot('error', 'No peers');
    else if (synced) setStatusDot('connected', 'Block ' + Number(bc.blocks || 0).toLocaleString());
    else setStatusDot('syncing', 'Syncing ' + (prog * 100).toFixed(1) + '%');

    var wallet = activeWallet;
    if (!wallet) return;
    if (cardWallet !== wallet && !viewHeld('overview-actions')) {
      $('overview-actions').innerHTML = '';
      $('overview-actions').classList.add('hidden');
    }
    try {
      var bal = await rpc('getbalance', []);
      if (wallet === activeWallet && !hasError(bal) && bal.result && typeof bal.result === 'object') updateBalance(bal.result);
    } catch (e) { /* the last balance stays */ }

    try {
      var wi = await rpc('getwalletinfo', []);
      if (wallet === activeWallet && !hasError(wi) && wi.result && typeof wi.result === 'object') {
        setLockState(wi.result.encrypted, wi.result.unlocked);
        updateLockIndicator();
      }
    } catch (e) { /* the lock state stays */ }
    if (wallet !== activeWallet) return;

    var waits = [refreshTxList()];
    if (synced) waits.push(refreshOverviewActions());
    var tab = activeTab();
    if (tab === 'names') waits.push(pageHooks.loadNames());
    else if (tab === 'auctions') waits.push(pageHooks.loadAuctions());
    else if (tab === 'wallet') waits.push(pageHooks.loadWalletInfo());
    await Promise.all(waits.map(function (p) { return Promise.resolve(p).catch(function () { /* each loader shows its own failure */ }); }));
  }

  // ---------------------------------------------------------------------------
  // History rows

  var BADGE_COLOURS = {
    OPEN: 'blue', BID: 'blue', REVEAL: 'blue', REGISTER: 'teal', REDEEM: 'green', UPDATE: 'yellow', RENEW: 'yellow',
    TRANSFER: 'purple', FINALIZE: 'purple', REVOKE: 'purple', COINBASE: 'green', RECEIVE: 'green', SEND: 'red', SELF: 'gray'
  };

  function txLabels(tx) {
    var labels = [];
    var seen = {};
    function add(word, name) {
      var key = word + ' ' + name;
      if (Object.prototype.hasOwnProperty.call(seen, key)) return;
      seen[key] = true;
      labels.push({ word: word, name: name });
    }
    if (tx.coinbase === true) add('COINBASE', '');
    (Array.isArray(tx.covenants) ? tx.covenants : []).forEach(function (c) {
      if (typeof c !== 'string') return;
      var s = c.trim();
      if (!s || s === 'NONE') return;
      var sp = s.search(/\s/);
      add((sp < 0 ? s : s.slice(0, sp)).toUpperCase(), sp < 0 ? '' : s.slice(sp + 1).trim());
    });
    if (!labels.length) {
      var kind = { send: 'SEND', receive: 'RECEIVE', self: 'SELF' }[tx.type];
      if (kind) add(kind, '');
    }
    return labels;
  }

  // Where a row stands: in no block yet (pending), or a block reward that cannot be spent yet
  // (immature, fewer confirmations than the coinbase maturity). A row without a confirmation
  // count is shown as it is.
  function txStanding(tx, maturity) {
    if (tx.confirmations === undefined || tx.confirmations === null || !isFinite(Number(tx.confirmations))) return '';
    var conf = Number(tx.confirmations);
    if (conf <= 0) return 'pending';
    if (tx.coinbase === true && maturity > 0 && conf < maturity) return 'immature';
    return '';
  }
  var STANDING_BADGES = {
    pending: '<span class="badge badge-yellow">PENDING</span>',
    immature: '<span class="badge badge-gray">IMMATURE</span>'
  };

  function renderTxItem(tx, maturity) {
    tx = tx && typeof tx === 'object' ? tx : {};
    var standing = txStanding(tx, Number(maturity) || 0);
    var badges = txLabels(tx).map(function (l) {
      var colour = Object.prototype.hasOwnProperty.call(BADGE_COLOURS, l.word) ? BADGE_COLOURS[l.word] : 'blue';
      var html = '<span class="tx-label"><span class="badge badge-' + colour + '">' + esc(l.word) + '</span>';
      if (l.name) html += '<a class="tx-name name-link" data-name="' + esc(l.name) + '">' + esc(l.name) + '</a>';
      return html + '</span>';
    }).join('');
    var txid = tx.txid === undefined || tx.txid === null ? '' : String(tx.txid);
    var idHtml = txid
      ? '<a class="tx-id mono-sm" target="_blank" rel="noopener noreferrer" href="' + esc(txLinkUrl(txid)) + '" title="' +
        esc(txid) + '">' + esc(txid) + '</a>'
      : '';
    var net = Number(tx.net);
    if (!isFinite(net)) net = 0;
    var amount = net >= 0
      ? '<span class="tx-amount positive qln-amount">+' + formatQLN(net) + '</span>'
      : '<span class="tx-amount negative qln-amount">-' + formatQLN(-net) + '</span>';
    var time = tx.timestamp !== undefined && tx.timestamp !== null && isFinite(Number(tx.timestamp))
      ? '<span class="tx-time">' + esc(timeAgo(tx.timestamp)) + '</span>' : '';
    if (standing) badges += STANDING_BADGES[standing];
    return '<div class="tx-item' + (standing ? ' tx-' + standing : '') + '"><div class="tx-main"><div class="tx-badges">' + badges + '</div>' + idHtml +
      '</div><div class="tx-side">' + amount + time + '</div></div>';
  }

  var EMPTY_TX = '<div class="empty-state">No transactions yet</div>';

  // The rows of a list; the coinbase maturity is asked for (once per page) only when a block
  // reward is among them.
  async function txRows(items) {
    var maturity = 0;
    if (items.some(function (tx) { return tx && tx.coinbase === true; })) {
      maturity = Number((await getProtocolParams()).coinbaseMaturity) || 0;
    }
    return items.map(function (tx) { return renderTxItem(tx, maturity); }).join('');
  }

  async function refreshTxList() {
    var seq = ++txListSeq;
    var wallet = activeWallet;
    var r;
    try { r = await rpc('listtransactions', [10]); } catch (e) { return; }
    if (seq !== txListSeq || wallet !== activeWallet || hasError(r)) return;
    var items = Array.isArray(r.result) ? r.result : [];
    var html = items.length ? await txRows(items) : EMPTY_TX;
    if (seq !== txListSeq || wallet !== activeWallet) return;
    $('tx-list').innerHTML = html;
    if (activeTab() === 'transactions') await refreshAllTxStanding();
  }

  // The Transactions tab loads page by page, not with every block: while it shows rows marked
  // pending or immature, the wallet's news reloads the rows it shows, so the marks go when
  // the transactions confirm or the rewards mature.
  async function refreshAllTxStanding() {
    var list = $('all-tx-list');
    if (!allTxOffset || !list.querySelector('.tx-pending, .tx-immature')) return;
    // It gives way to any load of the tab started meanwhile ("Load More" included) and
    // cancels none.
    var mine = ++allTxStandingSeq;
    var seq = allTxSeq;
    var wallet = activeWallet;
    var count = allTxOffset;
    var unchanged = function () {
      return mine === allTxStandingSeq && seq === allTxSeq && count === allTxOffset && wallet === activeWallet;
    };
    var r;
    try { r = await rpc('listtransactions', [count, 0]); } catch (e) { return; }
    if (!unchanged() || hasError(r) || !Array.isArray(r.result) || !r.result.length) return;
    var html = await txRows(r.result);
    if (!unchanged()) return;
    list.innerHTML = html;
    allTxOffset = r.result.length;
  }

  async function loadAllTransactions(reset) {
    if (reset) allTxOffset = 0;
    var seq = ++allTxSeq;
    var wallet = activeWallet;
    var offset = allTxOffset;
    var list = $('all-tx-list');
    var more = $('tx-load-more');
    try {
      var r = await rpc('listtransactions', [allTxPageSize, offset]);
      if (seq !== allTxSeq || wallet !== activeWallet) return;
      var items = !hasError(r) && Array.isArray(r.result) ? r.result : [];
      if (!items.length && offset === 0) {
        list.innerHTML = EMPTY_TX;
        more.classList.add('hidden');
        return;
      }
      var html = await txRows(items);
      if (seq !== allTxSeq || wallet !== activeWallet) return;
      if (offset === 0) list.innerHTML = html;
      else list.insertAdjacentHTML('beforeend', html);
      allTxOffset = offset + items.length;
      more.classList.toggle('hidden', items.length < allTxPageSize);
    } catch (e) {
      if (seq === allTxSeq) list.innerHTML = '<div class="error-msg">Error loading transactions</div>';
    }
  }

  $('btn-tx-load-more').addEventListener('click', function () { loadAllTransactions(false); });

  // ---------------------------------------------------------------------------
  // Needs Attention

  function icon(paths) {
    return '<span class="attention-icon"><svg viewBox="0 0 20 20">' + paths + '</svg></span>';
  }

  var ATTENTION_CARDS = [
    { list: 'repair', count: 'named', one: 'bid needs repair', many: 'bids need repair', names: 'items', button: 'Repair',
      icon: icon('<path d="M12.5 3.5a3.5 3.5 0 0 0-3.3 4.6L3.5 13.8 6.2 16.5l5.7-5.7a3.5 3.5 0 0 0 4.6-3.3l-2.2 2.2-2.3-.6-.6-2.3z" />') },
    { list: 'reveal', count: 'all', one: 'bid needs revealing', many: 'bids need revealing', names: 'distinct', button: 'Reveal',
      action: 'reveal', icon: icon('<path d="M2.5 10s2.8-5 7.5-5 7.5 5 7.5 5-2.8 5-7.5 5-7.5-5-7.5-5z" /><circle cx="10" cy="10" r="2.2" />') },
    { list: 'register', count: 'all', one: 'name ready to register', many: 'names ready to register', names: 'items',
      button: 'Register', action: 'register', icon: icon('<circle cx="10" cy="10" r="7" /><path d="M6.8 10.2l2.2 2.2 4.2-4.6" />') },
    { list: 'redeem', count: 'distinct', one: 'losing bid to redeem', many: 'losing bids to redeem', names: 'distinct',
      button: 'Redeem', action: 'redeem', icon: icon('<path d="M4 8h9.5a3 3 0 0 1 0 6H9" /><path d="M7 5L4 8l3 3" />') },
    { list: 'finalize', count: 'named', one: 'name ready to finalize', many: 'names ready to finalize', names: 'items',
      button: 'Finalize', action: 'finalize-transfer', icon: icon('<path d="M3 10h12M11 6l4 4-4 4" /><path d="M17 4v12" />') },
    { list: 'renew', count: 'all', one: 'name expiring soon', many: 'names expiring soon', names: 'items', button: 'Renew',
      action: 'renew', icon: icon('<circle cx="10" cy="10" r="7" /><path d="M10 6v4l2.5 2.5" />') }
  ];

  var BATCH_QUESTIONS = {
    reveal: 'Reveal all pending bids',
    register: 'Register all won names',
    redeem: 'Redeem all losing bids',
    'finalize-transfer': 'Finalize all pending transfers',
    renew: 'Renew all expiring names'
  };

  function itemName(item) {
    return item && typeof item === 'object' && item.name !== undefined && item.name !== null && item.name !== ''
      ? String(item.name) : '';
  }

  function attentionCard(spec, items) {
    var named = items.filter(function (i) { return itemName(i); });
    var distinct = [];
    named.forEach(function (i) { if (distinct.indexOf(itemName(i)) < 0) distinct.push(itemName(i)); });
    var count = spec.count === 'all' ? items.length : spec.count === 'distinct' ? distinct.length : named.length;
    var names = spec.names === 'distinct' ? distinct : named.map(itemName);
    var title = count + ' ' + (count > 1 ? spec.many : spec.one);
    var button;
    if (spec.list === 'repair') {
      var payload = items.filter(function (i) { return i && typeof i === 'object'; }).map(function (i) {
        return { name: itemName(i), nameHash: i.nameHash === undefined ? null : i.nameHash, lockup: i.lockup === undefined ? null : i.lockup };
      });
      button = '<button class="btn btn-sm primary attention-btn" type="button" data-repair="1" data-names="' +
        esc(JSON.stringify(payload)) + '">' + esc(spec.button) + '</button>';
    } else {
      button = '<button class="btn btn-sm primary attention-btn" type="button" data-action="' + esc(spec.action) + '">' +
        esc(spec.button) + '</button>';
    }
    return '<div class="attention-card">' + spec.icon + '<div class="attention-body"><div class="attention-title">' + esc(title) +
      '</div><div class="attention-names">' + names.map(function (n) { return nameLink(n); }).join(', ') + '</div></div>' +
      button + '</div>';
  }

  // While a batch is asked about or runs, and for the 2 s its "Done" stays up, the card is
  // held (runAction): a rebuild would drop the question's card from under it, and the wallet
  // events its own transaction causes would wipe the outcome at once.
  // The wallet whose steps the card lists; another wallet's card never stays up after a switch.
  var cardWallet = null;

  function refreshOverviewActions() { return reloadView('overview-actions', loadAttentionCard); }

  async function loadAttentionCard() {
    var seq = ++actionsSeq;
    var wallet = activeWallet;
    var box = $('overview-actions');
    try {
      var r = await rpc('getwalletactions', []);
      if (seq !== actionsSeq || wallet !== activeWallet || !mayDraw('overview-actions', loadAttentionCard)) return;
      var acts = !hasError(r) && r.result && typeof r.result === 'object' ? r.result : {};
      var cards = ATTENTION_CARDS.map(function (spec) {
        var items = Array.isArray(acts[spec.list]) ? acts[spec.list] : [];
        return items.length ? attentionCard(spec, items) : '';
      }).filter(Boolean);
      cardWallet = wallet;
      if (!cards.length) {
        box.innerHTML = '';
        box.classList.add('hidden');
        return;
      }
      box.innerHTML = '<div class="section-label">Needs Attention</div><div class="attention-list">' + cards.join('') +
        '</div><div id="overview-batch-status" class="modal-status"></div>';
      box.classList.remove('hidden');
    } catch (e) {
      if (seq !== actionsSeq || !mayDraw('overview-actions', loadAttentionCard)) return;
      box.innerHTML = '';
      box.classList.add('hidden');
    }
  }

  function runBatchAction(button, action) {
    var status = $('overview-batch-status');
    return runAction({
      view: 'overview-actions', status: status, questions: [[BATCH_QUESTIONS[action] + '?']],
      take: function () { return [action === 'finalize-transfer' ? 'finalize' : action]; },
      loading: function () {
        button.style.opacity = '0.5';
        button.style.pointerEvents = 'none';
        setStatus(status, 'modal-loading', 'Processing...');
      },
      send: async function (params) {
        var r = await rpc('sendmany', params);
        if (hasError(r)) throw new Error(errorText(r) || 'Something went wrong.');
        return r.result;
      },
      // The node's own words: the batch runs over many names and the text says which step failed.
      failText: function (e) { return e && e.message !== undefined ? e.message : String(e); },
      failed: function (text, shown) {
        setStatus(status, 'error-msg', shown ? text : '');
        button.style.opacity = '';
        button.style.pointerEvents = '';
      },
      done: function (result) {
        setStatus(status, '', '');
        showToast('Transaction broadcast', txidOf(result));
        button.textContent = 'Done';
        button.className = 'btn btn-sm';
        button.style.opacity = '';
        var keep = holdView('overview-actions');
        setTimeout(function () {
          refreshOverviewActions();
          keep();
        }, 2000);
      }
    });
  }

  $('overview-actions').addEventListener('click', function (e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    var button = t.closest('.attention-btn');
    if (!button || viewHeld('overview-actions')) return;
    if (button.hasAttribute('data-repair')) {
      var items = [];
      try { items = JSON.parse(button.getAttribute('data-names') || '[]'); } catch (err) { items = []; }
      if (Array.isArray(items) && items.length) openRepairDialog(items[0]);
      return;
    }
    var action = button.getAttribute('data-action');
    if (Object.prototype.hasOwnProperty.call(BATCH_QUESTIONS, action)) runBatchAction(button, action);
  });

  // ---------------------------------------------------------------------------
  // Repair dialog, shared with the name page's bids table.

  var repairSeq = 0;

  // item: {name, lockup}. opts.afterRepair runs once the dialog has closed after a repair
  // (default: rebuild the attention card); opts.showValue adds the recovered value to the message.
  function openRepairDialog(item, opts) {
    opts = opts || {};
    var seq = ++repairSeq;
    var name = itemName(item);
    var showValue = opts.showValue !== false;
    var after = typeof opts.afterRepair === 'function' ? opts.afterRepair : function () { return refreshOverviewActions(); };
    $('repair-name').textContent = name || '(unknown)';
    $('repair-lockup').innerHTML = 'Lockup: ' + formatQLN(item && item.lockup !== undefined ? item.lockup : null);
    var status = $('repair-status');
    status.textContent = '';
    openModal('repair-modal');
    var submit = freshButton('repair-submit');
    var auto = freshButton('repair-auto');
    var busy = false;

    async function repair(params, waitText, isAuto) {
      if (busy) return;
      busy = true;
      setStatus(status, 'modal-loading', waitText);
      var r;
      try { r = await rpc('repairbid', params); } catch (e) { r = { error: String(e && e.message !== undefined ? e.message : e) }; }
      busy = false;
      if (seq !== repairSeq) return;
      if (hasError(r)) {
        setStatus(status, 'error-msg', friendlyError(errorText(r)));
        return;
      }
      var value = r.result && typeof r.result === 'object' ? r.result.value : undefined;
      var extra = isAuto && showValue && value !== undefined && value !== null && isFinite(Number(value))
        ? ' (' + formatQLN(value, { noIcon: true }) + ')' : '';
      setStatus(status, 'success-msg', 'Bid recovered!' + extra);
      setTimeout(function () {
        if (seq !== repairSeq) return;
        closeModal('repair-modal');
        Promise.resolve().then(after).catch(function () { /* the reloaded view shows its own failure */ });
      }, 1500);
    }

    submit.addEventListener('click', function () {
      var text = $('repair-value').value.trim();
      if (!text) return;
      var value = coinsToQuorls(text);
      if (isNaN(value)) {
        setStatus(status, 'error-msg', 'Enter a valid bid amount.');
        return;
      }
      repair([name, Number(quorlsToCoins(value))], 'Recovering...', false);
    });
    auto.addEventListener('click', function () { repair([name], 'Auto-recovering...', true); });
  }

  pageHooks.refresh = refresh;
  pageHooks.refreshTxList = refreshTxList;
  pageHooks.refreshOverviewActions = refreshOverviewActions;
  pageHooks.loadAllTransactions = loadAllTransactions;
  pageHooks.renderTxItem = renderTxItem;
