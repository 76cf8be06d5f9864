  // Names: the title-bar search, the name page with its info card, timeline, DNSSEC block,
  // actions, transfer area and danger zone, and the per-wallet store of name actions sent
  // but not yet confirmed.

  var currentNameDetail = null;
  // Every load of the name page takes a number; a load that is no longer the newest
  // (another name was opened, or the page was refreshed or left meanwhile) draws nothing.
  var nameDetailSeq = 0;
  var allPendingNameActions = new Map();

  function getPendingNameActions() {
    if (!activeWallet) return new Map();
    var m = allPendingNameActions.get(activeWallet);
    if (!m) {
      m = new Map();
      allPendingNameActions.set(activeWallet, m);
    }
    return m;
  }

  function setPendingNameAction(name, action, txid) {
    if (!activeWallet) return;
    getPendingNameActions().set(String(name), { action: action, txid: txid });
  }

  function dimText(text) { return '<span class="dim">' + esc(text) + '</span>'; }
  var DASH = '<span class="dim">-</span>';
  function quoted(name) { return '"' + name + '"'; }


  // ---------------------------------------------------------------------------
  // Search field

  function cleanNameInput(v) {
    return String(v).toLowerCase()
      .replace(/[^a-z0-9.\-]/g, '')
      .replace(/\.{2,}/g, '.')
      .replace(/^[.\-]+/, '')
      .replace(/\.-/g, '.')
      .replace(/-\./g, '.');
  }

  var searchField = $('global-name-search');
  function updateSearchClear() {
    $('search-clear').classList.toggle('hidden', searchField.value === '');
  }
  searchField.addEventListener('input', function () {
    var cleaned = cleanNameInput(searchField.value);
    if (cleaned !== searchField.value) searchField.value = cleaned;
    $('search-lock').classList.add('hidden');
    updateSearchClear();
  });
  searchField.addEventListener('keydown', function (e) {
    if (e.key === 'Enter') {
      var name = searchField.value.trim().toLowerCase().replace(/\.+$/, '');
      if (!name) return;
      searchField.value = name;
      updateSearchClear();
      searchField.blur();
      openNameDetail(name);
    } else if (e.key === 'Escape' && searchField.value) {
      e.preventDefault();
      searchField.value = '';
      $('search-lock').classList.add('hidden');
      updateSearchClear();
    }
  });
  $('search-clear').addEventListener('click', function () {
    searchField.value = '';
    $('search-lock').classList.add('hidden');
    $('search-clear').classList.add('hidden');
    searchField.focus();
  });

  // Name links anywhere in the document, and the explorer link of the heading.
  document.addEventListener('click', function (e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    var link = t.closest('.name-link');
    if (link) {
      e.preventDefault();
      var n = link.getAttribute('data-name');
      if (n) openNameDetail(n);
      return;
    }
    var ext = t.closest('.name-explorer-link');
    if (ext) {
      e.preventDefault();
      var url = ext.getAttribute('data-url');
      if (!url) return;
      showConfirm(url, { title: 'Open external link?', okText: 'Open' }).then(function (ok) {
        if (ok) invoke('open_external', { url: url }).catch(function () { /* the host reports its own failure to open a link */ });
      });
    }
  });

  pageHooks.nameDetailOpen = function () {
    return currentNameDetail !== null && $('tab-namedetail').classList.contains('active');
  };
  function reloadNameDetail() {
    return currentNameDetail !== null ? openNameDetail(currentNameDetail) : Promise.resolve();
  }
  pageHooks.reloadNameDetail = reloadNameDetail;
  pageHooks.forgetNameDetail = function () {
    currentNameDetail = null;
    nameDetailSeq++;
  };

  // ---------------------------------------------------------------------------
  // Loading a name page

  var ND_AREAS = ['nd-bid-section', 'nd-records', 'nd-transfer-section', 'nd-bids'];

  function ndStatus(id, cls, text) { setStatus($(id), cls, text); }

  async function openNameDetail(name) {
    name = String(name === null || name === undefined ? '' : name);
    if (!name) return;
    var main = $('main');
    var page = $('tab-namedetail');
    var isRefresh = name === currentNameDetail && page.classList.contains('active');
    currentNameDetail = name;
    var seq = ++nameDetailSeq;
    var isCurrent = function () { return seq === nameDetailSeq; };
    var scroll = main.scrollTop;

    if (!isRefresh) {
      main.style.transition = 'opacity 0.1s';
      main.style.opacity = '0';
      await sleep(100);
      if (!isCurrent()) return;
      document.querySelectorAll('.nav-item[data-tab]').forEach(function (n) { n.classList.remove('active'); });
      document.querySelectorAll('#main > .page').forEach(function (p) { p.classList.toggle('active', p === page); });
      main.scrollTop = 0;
      $('nd-title').innerHTML = esc(name) + ' <a class="name-explorer-link" href="#" data-url="' + esc(nameUrl(name)) +
        '">View on Explorer</a>';
      $('nd-info').innerHTML = '<div class="name-result-card"><div class="modal-loading">Loading...</div></div>';
      ND_AREAS.forEach(function (id) { $(id).innerHTML = ''; });
      main.style.opacity = '1';
      if (searchField.value === name) $('search-lock').classList.remove('hidden');
    }

    try {
      var d = await loadNameData(name, isCurrent);
      if (!d || !isCurrent()) return;
      // A refresh that was on its way when an action began asking waits for its outcome.
      if (isRefresh && !mayDraw('name', reloadNameDetail)) return;
      renderNameDetail(name, d, isCurrent);
    } catch (e) {
      if (!isCurrent() || (isRefresh && !mayDraw('name', reloadNameDetail))) return;
      showNameFailure(e && e.message !== undefined ? e.message : e);
    }
    if (isRefresh && isCurrent()) main.scrollTop = scroll;
  }

  function showNameFailure(msg) {
    $('nd-info').innerHTML = '<div class="name-result-card"><div class="error-msg">' + esc(friendlyError(msg)) + '</div></div>';
    ND_AREAS.forEach(function (id) { $(id).innerHTML = ''; });
  }

  async function loadNameData(name, isCurrent) {
    var answers = await Promise.all([
      rpc('getnameinfo', [name]),
      rpc('getbids', [name]),
      rpc('getauctionbids', [name], { wallet: null })
    ]);
    if (!isCurrent()) return null;
    var ia = answers[0];
    if (hasError(ia)) throw new Error(ia && ia.error !== undefined ? ia.error : '');
    var info = ia.result;
    if (!info || typeof info !== 'object' || Array.isArray(info)) throw new Error('The node sent no information about this name.');
    var walletAll = !hasError(answers[1]) && Array.isArray(answers[1].result) ? answers[1].result : [];
    var netAll = !hasError(answers[2]) && Array.isArray(answers[2].result) ? answers[2].result : [];
    walletAll = walletAll.filter(function (b) { return b && typeof b === 'object'; });
    netAll = netAll.filter(function (b) { return b && typeof b === 'object'; });

    // Only the bids of the auction now running.
    var start = num(info.height);
    var walletBids = walletAll.filter(function (b) {
      var h = num(b.height);
      return h >= start || (h <= 0 && !!b.own);
    });
    var netBids = netAll.filter(function (b) {
      var h = num(b.height);
      return h >= start || (h === 0 && !!b.pending);
    });

    var owned = false;
    var ownerAddr = info.owner && typeof info.owner === 'object' ? info.owner.address : null;
    if (ownerAddr) {
      try {
        var va = await rpc('validateaddress', [String(ownerAddr)]);
        owned = !hasError(va) && !!va.result && va.result.ismine === true;
      } catch (e) { owned = false; }
      if (!isCurrent()) return null;
    }

    var store = getPendingNameActions();
    var entry = store.get(name) || null;
    if (entry && entry.txid) {
      var gone = false;
      try {
        var tx = await rpc('gettransaction', [String(entry.txid)]);
        gone = hasError(tx) || (tx.result && num(tx.result.confirmations) > 0);
      } catch (e) { gone = true; }
      if (!isCurrent()) return null;
      if (gone) {
        if (store.get(name) === entry) store.delete(name);
        entry = null;
      }
    }

    var state = String(info.state || '');
    if (entry && entry.action === 'Transfer') state = 'TRANSFER';

    var tip = null;
    if (hasTimeline(info, state)) {
      var bc = await rpc('getblockchaininfo', [], { wallet: null });
      if (!isCurrent()) return null;
      tip = !hasError(bc) && bc.result ? num(bc.result.blocks) : 0;
    }
    return { info: info, state: state, walletAll: walletAll, walletBids: walletBids, netBids: netBids, owned: owned, entry: entry, tip: tip };
  }

  function hasTimeline(info, state) {
    return num(info.height) > 0 && !!info.auction && typeof info.auction === 'object' && !info.registered &&
      ['OPENING', 'BIDDING', 'REVEAL', 'CLOSED'].indexOf(state) >= 0;
  }

  function shortParentIssue(issue) {
    var s = String(issue);
    if (s.indexOf('not allow') >= 0) return 'subdomains disabled';
    if (s.indexOf('not registered') >= 0) return 'parent not registered';
    if (s.indexOf('blacklisted') >= 0) return 'parent blacklisted';
    if (s.indexOf('ICANN') >= 0) return 'ICANN reserved';
    return 'unavailable';
  }

  function statCell(label, valueHtml) {
    return '<div class="zb-stat"><div class="zb-stat-label">' + esc(label) + '</div><div class="zb-stat-value">' +
      valueHtml + '</div></div>';
  }

  function revealCounts(d) {
    var list = d.netBids.length ? d.netBids : d.walletBids;
    var total = list.length;
    var revealed = list.filter(function (b) {
      return !!b.revealed || (b.revealedValue !== undefined && b.revealedValue !== null);
    }).length;
    if (d.entry && d.entry.action === 'Reveal') {
      revealed += d.walletBids.filter(function (b) { return b.own && !b.revealed && !b.needsRepair; }).length;
      revealed = Math.min(revealed, total);
    }
    return { revealed: revealed, total: total };
  }

  function infoCells(d) {
    var info = d.info;
    var state = d.state;
    var minBid = num(info.minimumBid);
    var minCell = minBid > 0 ? formatQLN(minBid) : DASH;
    var exp = info.expirationHeight;
    if (state === 'INACTIVE') {
      var roll = num(info.rolloutHeight);
      return [['Minimum Bid', minCell],
        ['Available', roll > 0 && info.restriction !== 'blacklisted' ? blockLink(roll) : dimText('Now')]];
    }
    if (state === 'OPENING' || state === 'BIDDING' || state === 'PENDING') {
      var list = d.netBids.length ? d.netBids : d.walletBids;
      var lock = list.reduce(function (s, b) { return s + num(b.lockup); }, 0);
      return [['Bids', esc(list.length)], ['Total Lockup', lock ? formatQLN(lock) : DASH]];
    }
    if (state === 'REVEAL') {
      var rc = revealCounts(d);
      return [['Reveals', esc(rc.revealed + ' / ' + rc.total)], ['Highest Bid', formatQLN(num(info.highest))]];
    }
    if (state === 'CLOSED' && !info.registered) {
      return [['Winning Bid', num(info.highest) > 0 ? formatQLN(num(info.highest)) : dimText('No bids')],
        ['Register By', isAbsentNumber(exp) ? DASH : blockLink(exp)]];
    }
    if (info.registered) {
      return [['Registered', isAbsentNumber(info.height) ? DASH : blockLink(info.height)],
        ['Expires', isAbsentNumber(exp) ? dimText('Never') : blockLink(exp)]];
    }
    if (state === 'EXPIRED') {
      return [['Minimum Bid', minCell], ['Expired', num(exp) > 0 ? blockLink(exp) : DASH]];
    }
    return [['Registered', num(info.height) > 0 ? blockLink(info.height) : DASH],
      ['Expires', isAbsentNumber(exp) ? DASH : blockLink(exp)]];
  }

  var STAGE_INDEX = { OPENING: 0, BIDDING: 1, REVEAL: 2, CLOSED: 3, TRANSFER: 3, REVOKED: 3 };

  function timelineHtml(d) {
    var info = d.info;
    var a = info.auction;
    var tip = d.tip || 0;
    var stage = info.currentStage !== undefined && info.currentStage !== null && info.currentStage !== '' ? info.currentStage : d.state;
    var active = Object.prototype.hasOwnProperty.call(STAGE_INDEX, stage) ? STAGE_INDEX[stage] : -1;
    var stages = [['Open', info.height], ['Bidding', a.openEnd], ['Reveal', a.biddingEnd], ['Closed', a.revealEnd]];
    var html = stages.map(function (s, i) {
      var h = num(s[1]);
      var cls = i < active ? 'tl-done' : (i === active ? 'tl-active' : 'tl-future');
      var when = h <= tip ? blocksToTime(tip - h) + ' ago' : '~' + blocksToTime(h - tip);
      return '<div class="tl-stage ' + cls + '"><span class="tl-dot"></span><div class="tl-label">' + esc(s[0]) +
        '</div><a class="tl-block" target="_blank" rel="noopener noreferrer" href="' +
        esc(EXPLORER + '/block/' + encodeURIComponent(String(h))) + '">' + esc('Block ' + h.toLocaleString()) +
        '</a><div class="tl-time">' + esc(when) + '</div></div>';
    }).join('');
    var fill = Math.min(Math.max(active, 0) * 25 + num(info.progress) * 25, 75);
    return { html: '<div class="tl" id="nd-timeline"><div class="tl-track"></div><div class="tl-fill"></div>' +
      '<div class="tl-stages">' + html + '</div></div>', fill: fill.toFixed(2) + '%' };
  }

  function showsDnssec(d) {
    return !!d.info.dnssecRequired && ['INACTIVE', 'OPENING', 'BIDDING', 'EXPIRED'].indexOf(d.state) >= 0;
  }

  async function loadDnssecBlock(name, restriction, isCurrent) {
    var box = $('nd-dnssec-setup');
    var r = null;
    try { r = await rpc('getdnssecproof', [name]); } catch (e) { r = null; }
    if (!isCurrent() || !box || !box.isConnected) return;
    if (!r || hasError(r) || !r.result || typeof r.result !== 'object') {
      box.innerHTML = '<div class="error-msg">Could not load DNSSEC info.</div>';
      return;
    }
    var p = r.result;
    box.innerHTML = '<div class="section-label">DNSSEC Proof Required</div>' +
      '<div class="nd-dnssec-text">' + esc('This is a ' + (restriction || '') +
        ' name. To open or bid, add a DNS TXT record and enable DNSSEC on your domain:') + '</div>' +
      '<div class="nd-dnssec-lines">' +
      '<div class="nd-dnssec-line"><span>Name:</span> <code class="mono">' + esc(p.subdomain) + '</code></div>' +
      '<div class="nd-dnssec-line"><span>Type:</span> <code class="mono">' + esc(p.type) + '</code></div>' +
      '<div class="nd-dnssec-line"><span>Value:</span> <code class="mono">' + esc(p.record) + '</code></div></div>';
  }

  function renderNameDetail(name, d, isCurrent) {
    var info = d.info;
    // Info card.
    var stateHtml = stateBadge(String(info.state === undefined ? '' : d.state), info.restriction, info.rolloutHeight, info.parentIssue);
    if (info.restriction) stateHtml += ' <span class="badge badge-red">' + esc(info.restriction) + '</span>';
    if (info.parentIssue) stateHtml += ' <span class="badge badge-red">' + esc(shortParentIssue(info.parentIssue)) + '</span>';
    var cells = [statCell('State', stateHtml)].concat(infoCells(d).map(function (c) { return statCell(c[0], c[1]); }));
    var tl = hasTimeline(info, d.state) ? timelineHtml(d) : null;
    var dnssec = showsDnssec(d);
    var listHtml = '';
    if (tl || dnssec) {
      listHtml = '<div class="zb-list stats-pad">' + (tl ? tl.html : '') +
        (dnssec ? '<div id="nd-dnssec-setup" class="nd-dnssec"><div class="modal-loading">Loading DNSSEC info...</div></div>' : '') +
        '</div>';
    }
    $('nd-info').innerHTML = '<div class="section-card section-card-flush"><div class="zb-stats nd-stats">' + cells.join('') +
      '</div>' + listHtml + '</div>';
    if (tl) $('nd-info').querySelector('.tl-fill').style.width = tl.fill;
    if (dnssec) loadDnssecBlock(name, info.restriction, isCurrent);

    renderActionArea(name, d);

    // Records editor.
    // The editor builds itself, and keeps itself as it is while it holds unsaved edits.
    if (d.owned && info.registered && d.state !== 'TRANSFER') pageHooks.buildRecordsEditor(name, info, isCurrent);
    else $('nd-records').innerHTML = '';

    renderTransferArea(name, d);

    if (d.state === 'BIDDING' || d.state === 'REVEAL') pageHooks.renderBidsTable(name, d.walletBids, d.netBids);
    else $('nd-bids').innerHTML = '';
  }

  // ---------------------------------------------------------------------------
  // Action area

  function domainPlaceholder() { return 'example.com'; }

  function openAuctionCard(title, dnssec) {
    var html = '<div class="section-card"><div class="section-label">' + esc(title) + '</div>';
    if (dnssec) {
      html += '<div class="form-group"><label class="form-label" for="nd-domain">Domain</label>' +
        '<input id="nd-domain" type="text" placeholder="' + esc(domainPlaceholder()) +
        '" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false"></div>' +
        '<div class="btn-row"><button id="btn-nd-verify" class="btn" type="button">Verify DNSSEC</button>' +
        '<button id="btn-nd-open" class="btn primary" type="button">Open Auction</button></div>';
    } else {
      html += '<div class="btn-row"><button id="btn-nd-open" class="btn primary" type="button">Open Auction</button></div>';
    }
    return html + '<div id="nd-action-status"></div></div>';
  }

  // The wallet's revealed bids that lost and were not redeemed yet: the only ones
  // "Redeem Losing Bids" can take back. The winning bid (the highest value, when the
  // name was registered or may be registered by this wallet) went into the name.
  function losingBids(d) {
    var info = d.info;
    var list = info.registered ? d.walletAll : d.walletBids;
    var open = list.filter(function (b) { return !!b.revealed && !b.redeemed; });
    if (!info.registered && !info.canRegister) return open;
    var highest = num(info.highest);
    var winner = -1;
    open.forEach(function (b, i) { if (winner < 0 && b.value !== null && b.value !== undefined && num(b.value) === highest) winner = i; });
    return open.filter(function (b, i) { return i !== winner; });
  }

  function renderActionArea(name, d) {
    var info = d.info;
    var state = d.state;
    var entry = d.entry;
    var blacklisted = info.restriction === 'blacklisted';
    var upcoming = num(info.rolloutHeight) > _esLastHeight;
    var dnssec = !!info.dnssecRequired;
    var minBid = num(info.minimumBid) / 1000000;
    var own = d.walletBids.filter(function (b) { return !!b.own; });
    var html = '';
    var wire = null;
    var losing = losingBids(d);
    var redeemCard = function () {
      return '<div class="section-card"><div class="btn-row"><button id="btn-nd-redeem" class="btn" type="button">Redeem Losing Bids</button></div>' +
        '<div id="nd-redeem-status"></div></div>';
    };
    var wireRedeem = function () {
      wireMultiAction(name, 'btn-nd-redeem', 'nd-redeem-status', 'sendredeem', 'Redeem losing bids on ', 'Redeeming...', 'Bids redeemed', 'Redeem');
    };

    if (state === 'INACTIVE' && !blacklisted && !upcoming && !entry && !info.parentIssue) {
      html = openAuctionCard('Open Auction', dnssec);
      wire = function () { wireOpenAuction(name, dnssec); };
    } else if (state === 'BIDDING') {
      html = '<div class="section-card"><div class="section-label">Place Bid</div>';
      var bidHint = amountText(Math.max(num(info.minimumBid), 100000000));
      var lockupHint = amountText(Math.max(num(info.minimumBid), 150000000));
      if (minBid > 0) {
        html += '<div class="nd-note">' + esc('Minimum bid: ' + amountText(info.minimumBid)) + '</div>';
      }
      html += '<div class="nd-bid-inputs"><div class="form-group"><label class="form-label" for="bid-amount">Bid</label>' +
        '<input id="bid-amount" type="text" inputmode="decimal" placeholder="' + esc(bidHint) +
        '" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false"></div>' +
        '<div class="form-group"><label class="form-label" for="bid-lockup">Lockup</label>' +
        '<input id="bid-lockup" type="text" inputmode="decimal" placeholder="' + esc(lockupHint) +
        '" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false"></div>';
      if (dnssec) {
        html += '<div class="form-group"><label class="form-label" for="bid-domain">Domain</label>' +
          '<input id="bid-domain" type="text" placeholder="' + esc(domainPlaceholder()) +
          '" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false"></div>';
      }
      html += '</div><div class="btn-row"><button id="btn-nd-bid" class="btn primary" type="button">Place Bid</button></div>' +
        '<div id="nd-bid-status"></div></div>';
      wire = function () { wirePlaceBid(name, num(info.minimumBid), dnssec); };
    } else if (state === 'PENDING' && !entry) {
      html = '<div class="section-card nd-note-card"><div><span class="badge badge-purple">PENDING</span>' +
        esc(' Transaction is pending confirmation in the mempool.') + '</div></div>';
    } else if (state === 'OPENING') {
      html = '<div class="section-card nd-note-card"><div>Auction is still in opening phase. Bidding starts at ' +
        blockLink(info.auction && info.auction.openEnd) + '.</div></div>';
    } else if (state === 'REVEAL') {
      var unrevealed = own.filter(function (b) { return !b.revealed; }).length;
      if (unrevealed > 0) {
        html = '<div class="section-card"><div><span class="badge badge-yellow">Action needed</span>' +
          esc(' You have ' + unrevealed + ' unrevealed bid' + (unrevealed > 1 ? 's' : '') + '.') + '</div>' +
          '<div class="btn-row"><button id="btn-nd-reveal" class="btn primary" type="button">Reveal Bids</button></div>' +
          '<div id="nd-reveal-status"></div></div>';
        wire = function () { wireMultiAction(name, 'btn-nd-reveal', 'nd-reveal-status', 'sendreveal', 'Reveal your bids on ', 'Revealing bids...', 'Bids revealed', 'Reveal'); };
      }
    } else if (state === 'TRANSFER') {
      html = '';
    } else if (state === 'CLOSED' && info.registered) {
      // A registered name's height is its registration, later than every bid of its auction:
      // the losing bids to redeem are among all the wallet's bids on the name.
      if (losing.length) {
        html = redeemCard();
        wire = wireRedeem;
      }
    } else if (state === 'CLOSED' && !info.registered && info.canRegister) {
      html = '<div class="section-card"><div><span class="badge badge-yellow">Action needed</span>' +
        esc(' Auction closed. Register your name to claim it.') + '</div>' +
        '<div class="btn-row"><button id="btn-nd-register" class="btn primary" type="button">Register Name</button></div>' +
        '<div id="nd-register-status"></div></div>';
      wire = function () {
        wireSimpleAction(name, 'btn-nd-register', 'nd-register-status', 'Register the name ', '?', 'Registering name...',
          'sendregister', 'Name registered', 'Register');
      };
    } else if (state === 'CLOSED' && !info.registered && losing.length) {
      // A loser who revealed may take its coins back before the winner registers.
      html = redeemCard();
      wire = wireRedeem;
    } else if (state === 'CLOSED' && !info.registered && d.walletBids.some(function (b) { return b.own; }) &&
      !d.walletBids.some(function (b) { return b.revealed; })) {
      html = '<div class="section-card nd-note-card"><div>Auction is closed. You did not reveal your bids in time.</div></div>';
    } else if (state === 'EXPIRED' && !blacklisted && !entry) {
      html = openAuctionCard('Re-open Auction', dnssec);
      wire = function () { wireOpenAuction(name, dnssec); };
    }

    if (entry) {
      html = '<div class="section-card nd-pending-card"><div><span class="badge badge-purple">PENDING</span>' +
        esc(' ' + entry.action + ' transaction waiting for confirmation.') + '</div></div>' + html;
    }
    $('nd-bid-section').innerHTML = html;
    if (wire) wire();
  }

  // A finished action reloads its name page only while that page is shown, never taking the
  // user back to it from wherever they went meanwhile.
  function refreshNamePage(name) {
    return reloadView('name', function () {
      if (pageHooks.nameDetailOpen() && currentNameDetail === name) return openNameDetail(name);
    });
  }

  // The common course of an action once its checks passed: confirm, send `params` (taken as
  // the question opens) with `method`, or through `send`, toast, remember, reload (runAction).
  function confirmAndSend(o) {
    var questions = [[o.confirm, o.confirmOpts]];
    if (o.second) questions.push([o.second, Object.assign({ deliberate: true }, o.confirmOpts)]);
    return runAction({
      view: 'name', questions: questions, status: $(o.status), loading: o.loading,
      take: function () { return o.params || null; },
      send: function (params) { return o.send ? o.send() : walletSend(o.method, params); },
      done: function (result, shown) {
        if (shown) ndStatus(o.status, '', '');
        var count = o.multi && result && Array.isArray(result.txids) ? result.txids.length : 1;
        var first = txidOf(result) || '';
        actionToast(o.multi ? o.toast + ' (' + count + ' tx)' : o.toast, result);
        // Only a transaction the chain can confirm is remembered: an entry without one
        // would never clear, and a multisig round has no transaction yet.
        if (first && !(result && result.multisig)) setPendingNameAction(o.name, o.pending, first);
        refreshNamePage(o.name);
      }
    });
  }

  function onClick(id, fn) {
    var b = $(id);
    if (b) b.addEventListener('click', fn);
  }

  // `send`: a method name sent with [name], or a function that sends on its own.
  function wireSimpleAction(name, btnId, statusId, before, after, loading, send, toast, pending, extra) {
    onClick(btnId, function () {
      confirmAndSend(Object.assign({
        name: name, status: statusId, confirm: before + quoted(name) + after, loading: loading,
        toast: toast, pending: pending
      }, typeof send === 'function' ? { send: send } : { method: send, params: [name] }, extra || {}));
    });
  }

  function wireMultiAction(name, btnId, statusId, method, before, loading, toast, pending) {
    wireSimpleAction(name, btnId, statusId, before, '?', loading, method, toast, pending, { multi: true });
  }

  function wireOpenAuction(name, dnssec) {
    onClick('btn-nd-open', function () {
      var domain = dnssec ? $('nd-domain').value.trim() : '';
      if (dnssec && !domain) {
        ndStatus('nd-action-status', 'error-msg', 'Enter your domain name for DNSSEC proof.');
        return;
      }
      confirmAndSend({
        name: name, status: 'nd-action-status', confirm: 'Open auction for ' + quoted(name) + '?',
        loading: 'Opening auction...', toast: 'Auction opened', pending: 'Open',
        method: 'sendopen', params: dnssec ? [name, domain] : [name]
      });
    });
    onClick('btn-nd-verify', async function () {
      var domain = $('nd-domain').value.trim();
      if (!domain) { ndStatus('nd-action-status', 'error-msg', 'Enter your domain name.'); return; }
      ndStatus('nd-action-status', 'modal-loading', 'Verifying DNSSEC proof...');
      try {
        var r = await rpc('verifydnssecproof', [name, domain]);
        if (hasError(r)) { ndStatus('nd-action-status', 'error-msg', friendlyError(r.error)); return; }
        var v = r.result || {};
        if (v.valid === true) {
          var addr = String(v.bindingAddress === undefined || v.bindingAddress === null ? '' : v.bindingAddress);
          var va = await rpc('validateaddress', [addr]);
          var mine = !hasError(va) && va.result && va.result.ismine === true;
          if (mine) ndStatus('nd-action-status', 'success-msg', 'DNSSEC proof valid! Bound to ' + addr);
          else ndStatus('nd-action-status', 'error-msg', 'DNSSEC proof valid but bound to ' + addr + ' which is not in this wallet.');
        } else {
          ndStatus('nd-action-status', 'error-msg', 'Proof invalid: ' + (v.message ? String(v.message) : 'unknown error'));
        }
      } catch (e) {
        ndStatus('nd-action-status', 'error-msg', friendlyError(e && e.message !== undefined ? e.message : e));
      }
    });
  }

  // The checks of a bid, in order, with every amount in quorls; null when it may be sent.
  // A bid that rounds to nothing (below one quorl) is no bid.
  function checkBid(bid, lockup, minBid, dnssec, domain) {
    if (!(bid > 0)) return 'Enter a valid bid amount.';
    if (minBid > 0 && bid < minBid) return 'Bid too low. Minimum is ' + amountText(minBid) + '.';
    if (isNaN(lockup) || lockup < bid) return 'Lockup must be \u2265 bid amount.';
    if (dnssec && !domain) return 'Enter your domain name for DNSSEC proof.';
    return null;
  }

  // minBid in quorls. The bid and the lockup are rounded to whole quorls once, as a send's
  // amount is, and shown and sent in their shortest decimal form.
  function wirePlaceBid(name, minBid, dnssec) {
    ['bid-amount', 'bid-lockup', 'bid-domain'].forEach(function (id) {
      var field = $(id);
      if (!field) return;
      field.addEventListener('keydown', function (e) {
        if (e.key !== 'Enter' || e.repeat) return;
        e.preventDefault();
        $('btn-nd-bid').click();
      });
    });
    onClick('btn-nd-bid', function () {
      var bid = coinsToQuorls($('bid-amount').value);
      var lockup = coinsToQuorls($('bid-lockup').value);
      var domain = dnssec ? $('bid-domain').value.trim() : '';
      var problem = checkBid(bid, lockup, minBid, dnssec, domain);
      if (problem) { ndStatus('nd-bid-status', 'error-msg', problem); return; }
      var bidText = amountText(bid);
      var lockupText = amountText(lockup);
      var coins = [Number(quorlsToCoins(bid)), Number(quorlsToCoins(lockup))];
      confirmAndSend({
        name: name, status: 'nd-bid-status',
        confirm: 'Place bid of ' + bidText + ' (lockup ' + lockupText + ') on ' + quoted(name) + '?',
        loading: 'Placing bid...', toast: 'Bid placed', pending: 'Bid',
        method: 'sendbid', params: [name].concat(coins, dnssec ? [domain] : [])
      });
    });
  }

  // ---------------------------------------------------------------------------
  // Transfer area and danger zone

  function renderTransferArea(name, d) {
    var area = $('nd-transfer-section');
    var html = '';
    if (d.owned && d.state === 'TRANSFER') {
      html = '<div class="section-card"><div class="section-label">Transfer in Progress</div>' +
        '<div class="nd-note">This name has a pending transfer. Finalize to complete it, or cancel to keep the name.</div>' +
        '<div class="btn-row"><button id="btn-nd-finalize" class="btn primary" type="button">Finalize Transfer</button>' +
        '<button id="btn-nd-cancel-transfer" class="btn" type="button">Cancel Transfer</button></div>' +
        '<div id="nd-transfer-status"></div></div>';
    } else if (d.owned && d.state === 'CLOSED' && d.info.registered) {
      html = '<div class="section-card"><div class="section-label">Transfer Name</div>' +
        '<div class="form-group"><label class="form-label" for="nd-transfer-to">Recipient</label>' +
        '<input id="nd-transfer-to" type="text" placeholder="Address or name" autocomplete="off" autocorrect="off" autocapitalize="off" spellcheck="false"></div>' +
        '<div class="btn-row"><button id="btn-nd-transfer" class="btn primary" type="button">Transfer</button></div>' +
        '<div id="nd-transfer-status"></div></div>';
    }
    if (html) {
      html += '<div class="section-card danger-card"><div class="section-label">Danger Zone</div>' +
        '<div class="nd-note">Revoking permanently burns this name. It will go back to auction and anyone can bid on it.</div>' +
        '<div class="btn-row"><button id="btn-nd-revoke" class="btn danger" type="button">Revoke Name</button></div>' +
        '<div id="nd-revoke-status"></div></div>';
    }
    area.innerHTML = html;
    if (!html) return;

    onClick('btn-nd-transfer', async function () {
      var to = $('nd-transfer-to').value.trim();
      if (!to) { ndStatus('nd-transfer-status', 'error-msg', 'Enter a recipient address or name.'); return; }
      var r;
      try {
        r = await resolveRecipient(to);
      } catch (e) {
        ndStatus('nd-transfer-status', 'error-msg', friendlyError(e && e.message !== undefined ? e.message : e));
        return;
      }
      var addr = String(r && r.address !== undefined && r.address !== null ? r.address : '');
      var shown = r && r.name ? r.name + ' (' + addr.slice(0, 14) + '...)' : addr.slice(0, 20) + '...';
      confirmAndSend({
        name: name, status: 'nd-transfer-status', confirm: 'Transfer ' + quoted(name) + ' to ' + shown + '?',
        loading: 'Initiating transfer...', toast: 'Transfer initiated', pending: 'Transfer',
        method: 'sendtransfer', params: [name, addr]
      });
    });
    wireSimpleAction(name, 'btn-nd-finalize', 'nd-transfer-status', 'Finalize transfer of ', '?', 'Finalizing...',
      'sendfinalize', 'Transfer finalized', 'Finalize');
    wireSimpleAction(name, 'btn-nd-cancel-transfer', 'nd-transfer-status', 'Cancel the pending transfer of ', '?',
      'Cancelling transfer...', async function () {
        // The update that cancels keeps the records; never send one without having read them.
        var res = await rpc('getnameresource', [name]);
        if (hasError(res)) throw new Error(res && res.error !== undefined ? res.error : '');
        var resource = res.result && typeof res.result === 'object' && Array.isArray(res.result.records)
          ? res.result : { records: [] };
        return walletSend('sendupdate', [name, resource]);
      }, 'Transfer cancelled', 'Cancel transfer');
    wireSimpleAction(name, 'btn-nd-revoke', 'nd-revoke-status', 'Revoke ', '? This will permanently burn this name.',
      'Revoking...', 'sendrevoke', 'Name revoked', 'Revoke', {
        second: 'Are you sure? This cannot be undone. The name will go back to auction.',
        confirmOpts: { okText: 'Revoke', danger: true }
      });
  }
