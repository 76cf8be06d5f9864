  // The name page's bids table: the network's bids and the wallet's own merged into one list,
  // with estimated times, narrow-layout cards, and the repair of an own bid that lost its secret.

  function outpointKey(hash, index) { return String(hash) + ':' + String(index); }

  function netBidKey(b) {
    var hash = b.txHash !== undefined && b.txHash !== null ? b.txHash : (b.txid !== undefined && b.txid !== null ? b.txid : '');
    var index = b.outputIndex !== undefined && b.outputIndex !== null ? b.outputIndex : (b.index !== undefined && b.index !== null ? b.index : 0);
    return { hash: String(hash), index: index, key: outpointKey(hash, index) };
  }

  function hasOutpoint(b) {
    return !!b.outpoint && typeof b.outpoint === 'object' && b.outpoint.hash !== undefined && b.outpoint.hash !== null;
  }

  // One display entry per bid shown, in display order.
  function mergeBids(walletBids, netBids) {
    var ownByKey = new Map();
    walletBids.forEach(function (b) {
      if (b.own && hasOutpoint(b)) ownByKey.set(outpointKey(b.outpoint.hash, b.outpoint.index), b);
    });
    var netKeys = new Set();
    var net = netBids.map(function (b) {
      var k = netBidKey(b);
      netKeys.add(k.key);
      var mine = ownByKey.get(k.key);
      return {
        own: !!mine, value: mine ? mine.value : undefined, repair: !!(mine && mine.needsRepair),
        pending: !!b.pending, height: num(b.height), lockup: b.lockup, revealedValue: b.revealedValue, hash: k.hash
      };
    });
    var entries;
    if (net.length) {
      walletBids.forEach(function (b) {
        if (!b.own || !hasOutpoint(b) || b.revealed) return;
        if (netKeys.has(outpointKey(b.outpoint.hash, b.outpoint.index))) return;
        net.push({
          own: true, value: b.value, repair: !!b.needsRepair, pending: true, height: num(b.height),
          lockup: b.lockup, revealedValue: undefined, hash: String(b.outpoint.hash)
        });
      });
      entries = net;
    } else {
      entries = walletBids.map(function (b) {
        return {
          own: !!b.own, value: b.value, repair: !!b.needsRepair, pending: false, height: num(b.height),
          lockup: b.lockup, revealedValue: b.revealedValue, hash: hasOutpoint(b) ? String(b.outpoint.hash) : ''
        };
      });
    }
    entries.sort(function (a, b) {
      var ua = a.height <= 0;
      var ub = b.height <= 0;
      if (ua !== ub) return ua ? -1 : 1;
      if (ua) return num(b.lockup) - num(a.lockup);
      return b.height - a.height;
    });
    return entries;
  }

  var EXT_LINK_SVG = '<svg class="ext-icon" viewBox="0 0 16 16"><path d="M9 3h4v4M13 3L7.5 8.5M12 9.5V13H3V4h3.5" /></svg>';

  function bidCells(e) {
    var bid;
    if (e.own && e.repair) {
      bid = '<a class="bid-repair-link bid-repair" href="#" title="Click to repair bid">?.??</a>';
    } else if (e.own && e.value !== undefined && e.value !== null) {
      bid = formatQLN(e.value);
    } else if (e.revealedValue !== undefined && e.revealedValue !== null) {
      bid = formatQLN(e.revealedValue);
    } else {
      bid = dimText('Unknown');
    }
    var time = '--';
    var date = '';
    var when = null;
    if (e.pending || e.height < 0) when = new Date();
    else if (e.height > 0) when = new Date(Date.now() - (_esLastHeight - e.height) * 60000);
    if (when) {
      time = when.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' });
      date = when.toLocaleDateString(undefined, { month: 'short', day: 'numeric', year: 'numeric' });
    }
    var tx;
    if (e.pending || e.height < 0) tx = dimText('Mempool');
    else if (e.hash) {
      tx = '<a class="bid-tx-link" target="_blank" rel="noopener noreferrer" title="View transaction" href="' +
        esc(txLinkUrl(e.hash)) + '">' + EXT_LINK_SVG + '</a>';
    } else tx = '';
    return { bid: bid, lockup: formatQLN(e.lockup), time: time, date: date, tx: tx };
  }

  function renderBidsTable(name, walletBids, netBids) {
    var area = $('nd-bids');
    var entries = mergeBids(walletBids, netBids);
    if (!entries.length) { area.innerHTML = ''; return; }
    var count = entries.length;
    var rows = [];
    var cards = [];
    entries.forEach(function (e, i) {
      var c = bidCells(e);
      var numHtml = '<span class="dim">' + esc(count - i) + '</span>' +
        (e.own ? ' <span class="badge badge-blue badge-you">you</span>' : '');
      var timeHtml = esc(c.time) + (c.date ? ' <span class="dim bid-date">' + esc(c.date) + '</span>' : '');
      rows.push('<tr><td>' + numHtml + '</td><td>' + timeHtml + '</td><td class="qln-amount">' + c.bid +
        '</td><td class="qln-amount">' + c.lockup + '</td><td class="bid-tx">' + c.tx + '</td></tr>');
      cards.push('<div class="bid-card"><div class="bid-card-top"><span>' + numHtml + '</span><span class="bid-tx">' + c.tx +
        '</span></div><div class="bid-card-mid"><div><div class="bid-card-label">Bid</div><div class="qln-amount">' + c.bid +
        '</div></div><div><div class="bid-card-label">Lockup</div><div class="qln-amount">' + c.lockup +
        '</div></div></div><div class="bid-card-bottom">' + esc(c.time) + (c.date ? ' \u00b7 ' + esc(c.date) : '') + '</div></div>');
    });
    area.innerHTML = '<div class="section-card"><div class="section-label">' + esc('Bids (' + count + ')') + '</div>' +
      '<table class="names-table bids-table bids-desktop"><thead><tr><th>#</th><th>Time</th><th>Bid</th><th>Lockup</th><th></th></tr></thead>' +
      '<tbody>' + rows.join('') + '</tbody></table><div class="bids-mobile">' + cards.join('') + '</div></div>';
    area.querySelectorAll('.bid-repair-link').forEach(function (a) {
      a.addEventListener('click', function (ev) {
        ev.preventDefault();
        openBidRepair(name, walletBids);
      });
    });
  }
  pageHooks.renderBidsTable = renderBidsTable;

  // The repair dialog is shared with the overview's attention card; from here it reloads this page.
  function openBidRepair(name, walletBids) {
    var bid = walletBids.filter(function (b) { return b.own && b.needsRepair; })[0];
    if (!bid) return;
    openRepairDialog({ name: name, lockup: bid.lockup }, {
      showValue: false,
      afterRepair: function () {
        refreshNamePage(name);
        return pageHooks.refreshOverviewActions();
      }
    });
  }
