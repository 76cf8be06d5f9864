  // The Names tab (registered names and when they expire) and the Auctions tab (the wallet's
  // auctions merged with the network's, filtered by stage, with quick reveal and register).

  var auctionBids = [];
  var auctionFilter = 'all';
  var myNamesSeq = 0;
  var auctionsSeq = 0;
  var DEFAULT_RENEWAL_WINDOW = 262800;
  var NOT_REGISTERED_COVENANTS = ['OPEN', 'BID', 'REVEAL', 'REDEEM', 'NONE'];

  function listOf(a) { return !hasError(a) && Array.isArray(a.result) ? a.result : []; }

  function isRegisteredName(n) {
    return !!n && !!n.name && typeof n.name === 'object' && n.name.state === 'CLOSED' &&
      NOT_REGISTERED_COVENANTS.indexOf(n.covenantType) < 0;
  }

  var collator = new Intl.Collator();
  function byName(get) {
    return function (a, b) { return collator.compare(String(get(a) || ''), String(get(b) || '')); };
  }

  async function loadMyNames() {
    var seq = ++myNamesSeq;
    var box = $('my-names');
    try {
      var both = await Promise.all([rpc('getnames', []), getProtocolParams()]);
      if (seq !== myNamesSeq) return;
      var windowBlocks = both[1] && both[1].renewalWindow ? num(both[1].renewalWindow) : DEFAULT_RENEWAL_WINDOW;
      var names = listOf(both[0]).filter(isRegisteredName).sort(byName(function (n) { return n.name.string; }));
      if (!names.length) {
        box.className = 'my-names empty-state';
        box.textContent = 'No registered names';
        return;
      }
      box.className = 'my-names';
      box.innerHTML = '<table class="names-table zb-table-responsive"><thead><tr><th>Name</th><th>Expires</th></tr></thead><tbody>' +
        names.map(function (n) {
          var renewal = num(n.name.renewal);
          return '<tr><td data-label="Name">' + nameLink(n.name.string, n.name.hash) + '</td><td data-label="Expires">' +
            (renewal ? blockLink(renewal + windowBlocks) : '--') + '</td></tr>';
        }).join('') + '</tbody></table>';
    } catch (e) {
      if (seq !== myNamesSeq) return;
      box.className = 'my-names';
      box.textContent = friendlyError(e && e.message !== undefined ? e.message : e);
    }
  }

  function nameParts(obj) {
    var n = obj && obj.name && typeof obj.name === 'object' ? obj.name : null;
    if (!n) return null;
    return { hash: n.hash === undefined || n.hash === null ? '' : String(n.hash), state: n.state, name: n.string ? String(n.string) : '' };
  }

  async function loadAuctions() {
    var seq = ++auctionsSeq;
    try {
      var answers = await Promise.all([rpc('getbids', []), rpc('getnames', []), rpc('getauctions', [], { wallet: null })]);
      if (seq !== auctionsSeq) return;
      var bids = listOf(answers[0]);
      var names = listOf(answers[1]);
      var auctions = listOf(answers[2]);

      var registered = new Set();
      names.forEach(function (n) { if (isRegisteredName(n) && n.name.hash) registered.add(String(n.name.hash)); });

      var kept = [];
      bids.forEach(function (b) {
        var p = nameParts(b);
        if (!p || !(b.own || b.revealed) || registered.has(p.hash)) return;
        kept.push({
          hash: p.hash, name: p.name, state: p.state, own: !!b.own, revealed: !!b.revealed, opened: false, network: false,
          lockup: num(b.lockup), forfeited: !!b.forfeited, redeemed: !!b.redeemed
        });
      });

      var chainState = new Map();
      var walletHashes = new Set();
      names.forEach(function (n) {
        if (n && n.name && typeof n.name === 'object' && n.name.hash !== undefined && n.name.hash !== null) {
          chainState.set(String(n.name.hash), n.name.state);
          walletHashes.add(String(n.name.hash));
        }
      });
      kept.forEach(function (r) { walletHashes.add(r.hash); });
      var keptHashes = new Set(kept.map(function (r) { return r.hash; }));

      var opened = [];
      names.forEach(function (n) {
        if (!n || !n.name || typeof n.name !== 'object') return;
        var hash = n.name.hash === undefined || n.name.hash === null ? '' : String(n.name.hash);
        if (keptHashes.has(hash) || isRegisteredName(n)) return;
        if (['PENDING', 'OPENING', 'BIDDING', 'REVEAL', 'CLOSED'].indexOf(n.name.state) < 0) return;
        opened.push({
          hash: hash, name: n.name.string ? String(n.name.string) : '', state: n.name.state, own: true, revealed: false,
          opened: true, network: false, lockup: 0
        });
      });

      var network = [];
      var netByHash = new Map();
      auctions.forEach(function (a) {
        var p = nameParts(a);
        if (!p) return;
        var au = a.auction && typeof a.auction === 'object' ? a.auction : {};
        var row = { hash: p.hash, name: p.name, state: p.state, bidCount: au.bidCount, highestRevealed: au.highestRevealed, highestLockup: au.highestLockup };
        network.push(row);
        if (!netByHash.has(p.hash)) netByHash.set(p.hash, row);
      });

      opened.concat(kept).forEach(function (r) {
        if (chainState.has(r.hash)) r.state = chainState.get(r.hash);
        var n = netByHash.get(r.hash);
        if (n) {
          r.bidCount = n.bidCount;
          r.highestRevealed = n.highestRevealed;
          r.highestLockup = n.highestLockup;
        }
      });

      // Network auctions of names the wallet knows nothing about: their state from the chain.
      var lookups = [];
      var asked = new Set();
      network.forEach(function (r) {
        if (walletHashes.has(r.hash) || chainState.has(r.hash) || !r.name || asked.has(r.name)) return;
        asked.add(r.name);
        lookups.push(rpc('getnameinfo', [r.name], { wallet: null }).then(function (a) {
          if (!hasError(a) && a.result && a.result.nameHash !== undefined && a.result.nameHash !== null) {
            chainState.set(String(a.result.nameHash), a.result.state);
          }
        }).catch(function () { /* the row keeps the state the wallet gave */ }));
      });
      // A closed auction is registered by its winner only: the node tells, per name, whether
      // this wallet holds the winning bid (the name page's rule too).
      var winners = new Map();
      kept.forEach(function (r) {
        if (!mayRegister(r) || !r.name || winners.has(r.name)) return;
        winners.set(r.name, false);
        lookups.push(rpc('getnameinfo', [r.name]).then(function (a) {
          if (!hasError(a) && a.result && a.result.canRegister === true) winners.set(r.name, true);
        }).catch(function () { /* offered nothing: an unknown winner does not register */ }));
      });
      await Promise.all(lookups);
      if (seq !== auctionsSeq) return;
      kept.forEach(function (r) { r.canRegister = winners.get(r.name) === true; });

      var netRows = [];
      network.forEach(function (r) {
        if (walletHashes.has(r.hash)) return;
        netRows.push({
          hash: r.hash, name: r.name, own: false, revealed: false, opened: false, network: true, lockup: 0,
          bidCount: r.bidCount, highestRevealed: r.highestRevealed, highestLockup: r.highestLockup,
          state: chainState.has(r.hash) ? chainState.get(r.hash) : String(r.state === undefined || r.state === null ? '' : r.state).toUpperCase()
        });
      });

      var rows = [];
      var byHash = new Map();
      opened.concat(kept, netRows).forEach(function (r) {
        if (!r.hash) { rows.push(r); return; }
        var at = byHash.get(r.hash);
        if (at === undefined) {
          byHash.set(r.hash, rows.length);
          rows.push(r);
          return;
        }
        var first = rows[at];
        if (r.own && !first.own) rows[at] = r;
        else if (r.lockup > first.lockup) first.lockup = r.lockup;
      });
      rows.sort(byName(function (r) { return r.name; }));
      if (!mayDraw('auctions', loadAuctions)) return;
      auctionBids = rows;
      renderAuctions();
    } catch (e) {
      if (seq !== auctionsSeq || !mayDraw('auctions', loadAuctions)) return;
      var list = $('bid-list');
      list.className = 'bid-list';
      list.textContent = friendlyError(e && e.message !== undefined ? e.message : e);
    }
  }

  function mayRegister(r) {
    return r.state === 'CLOSED' && r.own && r.revealed && !r.network && !r.forfeited && !r.redeemed;
  }

  var EMPTY_AUCTIONS = {
    all: 'No active auctions', OPENING: 'No names in opening phase', BIDDING: 'No auctions in bidding phase',
    REVEAL: 'No auctions in reveal phase', CLOSED: 'No closed auctions'
  };

  function renderAuctions() {
    $('auction-stats').innerHTML = '';
    var f = auctionFilter;
    var rows = auctionBids.filter(function (r) {
      if (f === 'all') return ['PENDING', 'OPENING', 'BIDDING', 'REVEAL'].indexOf(r.state) >= 0;
      return r.state === f;
    });
    var list = $('bid-list');
    if (!rows.length) {
      list.className = 'bid-list empty-state';
      list.textContent = Object.prototype.hasOwnProperty.call(EMPTY_AUCTIONS, f) ? EMPTY_AUCTIONS[f] : 'No auctions';
      return;
    }
    list.className = 'bid-list';
    var amountHead = f === 'CLOSED' ? 'Winning Bid' : 'Highest Lockup';
    list.innerHTML = '<table class="names-table zb-table-responsive auctions-table"><thead><tr><th>Name</th><th>State</th><th>Bids</th><th>' +
      esc(amountHead) + '</th><th></th></tr></thead><tbody>' + rows.map(function (r) {
      var bids = r.bidCount === undefined || r.bidCount === null ? dimText('--') : esc(r.bidCount);
      var amount = num(r.highestRevealed) > 0 ? formatQLN(r.highestRevealed)
        : (num(r.highestLockup) > 0 ? formatQLN(r.highestLockup) : dimText('--'));
      var action = '';
      if (r.state === 'REVEAL' && r.own && !r.revealed && !r.opened && !r.network) action = 'reveal';
      else if (mayRegister(r) && r.canRegister) action = 'register';
      var btn = action ? '<button type="button" class="btn primary btn-sm auction-action" data-action="' + action +
        '" data-name="' + esc(r.name) + '">' + (action === 'reveal' ? 'Reveal' : 'Register') + '</button>' : '';
      return '<tr><td data-label="Name">' + nameLink(r.name, r.hash) + '</td><td data-label="State">' + stateBadge(String(r.state === undefined || r.state === null ? '' : r.state)) +
        '</td><td data-label="Bids">' + bids + '</td><td data-label="' + esc(amountHead) + '" class="qln-amount">' + amount +
        '</td><td class="auction-action-cell">' + btn + '</td></tr>';
    }).join('') + '</tbody></table>';
  }

  function renderAuctionFilters() {
    var bar = $('auction-filters');
    bar.querySelectorAll('.filter-btn').forEach(function (b) {
      b.addEventListener('click', function () {
        bar.querySelectorAll('.filter-btn').forEach(function (x) { x.classList.toggle('active', x === b); });
        auctionFilter = b.getAttribute('data-filter') || 'all';
        renderAuctions();
      });
    });
  }
  renderAuctionFilters();

  $('bid-list').addEventListener('click', function (e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    var btn = t.closest('.auction-action');
    if (!btn || btn.disabled) return;
    var action = btn.getAttribute('data-action');
    var name = btn.getAttribute('data-name') || '';
    var label = action === 'reveal' ? 'Reveal' : 'Register';
    function restore() {
      btn.style.opacity = '';
      btn.style.pointerEvents = '';
    }
    // The list is not rebuilt while the question is open or the send on its way (runAction):
    // the button asked from shows the outcome, or a toast does when the user has left the tab.
    runAction({
      view: 'auctions', status: btn, questions: [[(action === 'reveal' ? 'Reveal bids on' : 'Register') + ' "' + name + '"?']],
      take: function () { return [name]; },
      loading: function () {
        btn.style.opacity = '0.5';
        btn.style.pointerEvents = 'none';
      },
      send: function (params) { return walletSend(action === 'reveal' ? 'sendreveal' : 'sendregister', params); },
      done: function (result) {
        actionToast(label + ' sent', result);
        btn.textContent = 'Done';
        btn.className = 'btn btn-sm';
        btn.disabled = true;
        restore();
        setTimeout(function () { reloadAuctions(); }, 2000);
      },
      failed: function () {
        btn.textContent = 'Error';
        restore();
        setTimeout(function () { if (btn.textContent === 'Error') btn.textContent = label; }, 2000);
      }
    });
  });

  function reloadAuctions() { return reloadView('auctions', loadAuctions); }

  pageHooks.loadNames = loadMyNames;
  pageHooks.loadAuctions = reloadAuctions;
