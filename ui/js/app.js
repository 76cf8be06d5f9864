// The wallet page: one closure, plain DOM. Every value that comes from the node,
// the user or an extension is put into markup only through esc(), or as text.
(function () {
  'use strict';

  var $ = function (id) { return document.getElementById(id); };
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };

  // ---------------------------------------------------------------------------
  // Shell bindings, window chrome

  setTimeout(function () {
    document.body.style.transition = 'opacity 0.15s';
    document.body.style.opacity = '1';
  }, 100);

  var shell = window.quorlaneShell;
  if (!shell || typeof shell.invoke !== 'function') {
    throw new Error('the application shell interface is missing');
  }
  var shellWindow = shell.window || {};

  function invoke(cmd, args) {
    return shell.invoke(cmd, args || {});
  }

  function detectPlatform() {
    var plat = navigator.platform || '';
    var ua = navigator.userAgent || '';
    if (/iPhone|iPad|iPod/.test(plat) || (/Mac/.test(plat) && 'ontouchend' in document)) return 'ios';
    if (/android/i.test(ua)) return 'android';
    if (plat.indexOf('Win') >= 0) return 'win32';
    if (plat.indexOf('Mac') >= 0) return 'darwin';
    return 'linux';
  }

  var platform = detectPlatform();
  var isPhonePlatform = platform === 'ios' || platform === 'android';
  window.quorlane = {
    platform: platform,
    mobile: isPhonePlatform || window.innerWidth <= 768,
    minimize: function () { return call(shellWindow.minimize); },
    maximize: function () { return call(shellWindow.toggleMaximize); },
    close: function () { return call(shellWindow.close); }
  };
  function call(fn) {
    if (typeof fn !== 'function') return Promise.resolve();
    try { return Promise.resolve(fn.call(shellWindow)).catch(function () {}); } catch (e) { return Promise.resolve(); }
  }
  document.body.setAttribute('data-platform', platform);

  function openSidebar() {
    $('sidebar').classList.add('open');
    $('sidebar-backdrop').classList.add('open');
  }
  function closeSidebar() {
    $('sidebar').classList.remove('open');
    $('sidebar-backdrop').classList.remove('open');
  }
  $('hamburger-btn').addEventListener('click', function () {
    if ($('sidebar').classList.contains('open')) closeSidebar(); else openSidebar();
  });
  $('sidebar-backdrop').addEventListener('click', closeSidebar);

  function openBrowser(url) {
    var dark = !document.body.classList.contains('light');
    var p;
    try {
      p = invoke('browse', { url: url || '', dark: dark });
    } catch (e) {
      if (url) invoke('open_external', { url: url }).catch(function () {});
      return;
    }
    Promise.resolve(p).catch(function () {});
  }

  function updateBrowseNav() {
    $('nav-browse').classList.toggle('hidden', !(isPhonePlatform && window.innerWidth > 768));
  }
  updateBrowseNav();
  window.addEventListener('resize', updateBrowseNav);

  if (isPhonePlatform && window.quorlane.mobile) {
    document.querySelectorAll('.tabbar-item').forEach(function (item) {
      item.addEventListener('click', function () {
        var t = item.getAttribute('data-mtab');
        if (t === 'browse') { openBrowser(); return; }
        document.querySelectorAll('.tabbar-item').forEach(function (x) { x.classList.toggle('active', x === item); });
        switchTab(t);
      });
    });
  }

  // About rows.
  Promise.all([
    Promise.resolve(shell.appVersion ? shell.appVersion() : Promise.reject(new Error('no version'))),
    invoke('get_wallet_build_hash'),
    invoke('get_qnd_bundled_hash')
  ]).then(function (v) {
    var version = String(v[0]);
    var walletHash = v[1] ? String(v[1]) : '';
    var nodeHash = v[2] ? String(v[2]) : '';
    $('about-app').textContent = 'Quorlane ' + version + (walletHash ? ' (' + walletHash + ')' : '');
    if (nodeHash && nodeHash !== 'unknown' && $('about-node').textContent === '--') {
      $('about-node').textContent = 'qnd ' + version + ' (' + nodeHash + ')';
    }
  }).catch(function () {});

  document.querySelectorAll('.tb-minimize').forEach(function (b) { b.addEventListener('click', function () { window.quorlane.minimize(); }); });
  document.querySelectorAll('.tb-maximize').forEach(function (b) { b.addEventListener('click', function () { window.quorlane.maximize(); }); });
  document.querySelectorAll('.tb-close').forEach(function (b) { b.addEventListener('click', function () { window.quorlane.close(); }); });

  document.addEventListener('mousedown', function (e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    if (t.closest('.titlebar-controls') || t.closest('.titlebar-search')) return;
    if (e.button !== 0) return;
    if (t.closest('.titlebar') || t.closest('.login-titlebar')) call(shellWindow.startDragging);
  });

  document.addEventListener('keydown', function (e) {
    if ((e.key === 'm' || e.key === 'M') && (e.metaKey || e.ctrlKey)) {
      e.preventDefault();
      e.stopPropagation();
      window.quorlane.minimize();
    }
  });

  document.addEventListener('click', function (e) {
    var t = e.target;
    if (!(t instanceof Element)) return;
    var link = t.closest('a[target="_blank"]');
    if (!link) return;
    var url = link.getAttribute('href');
    if (!url) return;
    e.preventDefault();
    e.stopPropagation();
    var full = link.href || url;
    showConfirm(full, { title: 'Open external link?', okText: 'Open' }).then(function (ok) {
      if (ok) invoke('open_external', { url: full }).catch(function () {});
    });
  }, true);

  // ---------------------------------------------------------------------------
  // Theme

  var darkQuery = window.matchMedia ? window.matchMedia('(prefers-color-scheme: dark)') : null;

  function storedTheme() {
    var t = null;
    try { t = localStorage.getItem('theme'); } catch (e) { t = null; }
    return t === 'dark' || t === 'light' || t === 'system' ? t : 'system';
  }

  function applyTheme(theme) {
    var light = theme === 'light' || (theme === 'system' && !(darkQuery && darkQuery.matches));
    document.body.classList.toggle('light', light);
    if (window.QuorlaneBars && typeof window.QuorlaneBars.setLightMode === 'function') {
      try { window.QuorlaneBars.setLightMode(light); } catch (e) { /* host bar colouring is optional */ }
    }
  }

  $('setting-theme').value = storedTheme();
  applyTheme(storedTheme());
  $('setting-theme').addEventListener('change', function () {
    var v = $('setting-theme').value;
    try { localStorage.setItem('theme', v); } catch (e) { /* storage may be unavailable */ }
    applyTheme(v);
  });
  if (darkQuery) {
    var onScheme = function () { if (storedTheme() === 'system') applyTheme('system'); };
    if (darkQuery.addEventListener) darkQuery.addEventListener('change', onScheme);
    else if (darkQuery.addListener) darkQuery.addListener(onScheme);
  }

  // ---------------------------------------------------------------------------
  // Dialog kit and display helpers

  var EXPLORER = 'https://explorer.quorlane.org';

  function esc(value) {
    if (value === null || value === undefined) return '';
    return String(value)
      .replace(/&/g, '&amp;')
      .replace(/</g, '&lt;')
      .replace(/>/g, '&gt;')
      .replace(/"/g, '&quot;')
      .replace(/'/g, '&#39;');
  }

  function friendlyError(msg) {
    if (msg === null || msg === undefined || msg === '') return 'Something went wrong.';
    var m = typeof msg === 'string' ? msg : (msg && msg.message !== undefined ? String(msg.message) : String(msg));
    if (!m) return 'Something went wrong.';
    if (m.indexOf('Connection refused') >= 0 || m.indexOf('connect ECONNREFUSED') >= 0) return 'Cannot connect to the node. Is it running?';
    if (m.indexOf('error sending request') >= 0) return 'Could not reach the node. Please try again.';
    if (m.indexOf('timeout') >= 0 || m.indexOf('timed out') >= 0) return 'Request timed out. The node may be busy.';
    if (m.indexOf('wallet is locked') >= 0) return 'Wallet is locked. Unlock it first.';
    if (m.indexOf('wallet not initialized') >= 0) return 'No wallet loaded.';
    if (m.indexOf('no valid operations parsed') >= 0) return 'Nothing to do \u2014 no eligible names found.';
    if (m.indexOf('failed to derive bid nonce') >= 0) return 'Failed to generate bid secret. Try again.';
    if (m.indexOf('malformed TRANSFER covenant') >= 0) return 'Invalid transfer data on this name.';
    if (m.indexOf('cannot find block for renewal proof') >= 0) return 'Node is still syncing. Try again later.';
    if (m.indexOf('insufficient funds') >= 0 || m.indexOf('Insufficient balance') >= 0) return 'Not enough funds for this transaction.';
    var out = m.replace(/\(state: (\w+)\)/gi, function (_, w) { return '(currently in ' + w.toLowerCase() + ' phase)'; });
    out = out.replace(/^invalid covenant:\s*/i, '');
    if (!out) return 'Something went wrong.';
    return out.charAt(0).toUpperCase() + out.slice(1);
  }

  var qlnFormatter = new Intl.NumberFormat(undefined, { minimumFractionDigits: 2, maximumFractionDigits: 6 });

  function formatQLN(quorls, opts) {
    if (quorls === null || quorls === undefined) return '0.00';
    var n = Number(quorls);
    if (!isFinite(n)) n = 0;
    var text = qlnFormatter.format(Math.abs(n) / 1000000);
    var sign = n < 0 ? '-' : '';
    if (opts && opts.noIcon) return sign + text;
    return sign + '<span class="qln-icon"></span>' + text;
  }

  function setQlnAmount(el, quorls) {
    if (!el) return;
    while (el.firstChild) el.removeChild(el.firstChild);
    var icon = document.createElement('span');
    icon.className = 'qln-icon';
    var txt = document.createElement('span');
    txt.textContent = formatQLN(quorls, { noIcon: true });
    el.appendChild(icon);
    el.appendChild(txt);
  }

  function isAbsentNumber(v) {
    return v === null || v === undefined || v === '' || isNaN(Number(v));
  }

  function blockLink(height) {
    if (isAbsentNumber(height)) return '--';
    var h = Number(height);
    return '<a class="block-link" target="_blank" rel="noopener noreferrer" href="' +
      esc(EXPLORER + '/block/' + encodeURIComponent(String(h))) + '">' + esc(h.toLocaleString()) + '</a>';
  }

  function txLinkUrl(txid) { return EXPLORER + '/tx/' + encodeURIComponent(String(txid)); }
  function nameUrl(name) { return EXPLORER + '/name/' + encodeURIComponent(String(name)); }

  function nameLink(name, nameHash) {
    if (name) return '<a class="name-link" data-name="' + esc(name) + '">' + esc(name) + '</a>';
    return '<span class="mono-sm">' + esc(String(nameHash || '').slice(0, 16)) + '...</span>';
  }

  function timeAgo(unix) {
    var s = Math.floor(Date.now() / 1000) - Number(unix);
    if (s < 60) return 'just now';
    if (s < 3600) return Math.floor(s / 60) + 'm ago';
    if (s < 86400) return Math.floor(s / 3600) + 'h ago';
    if (s < 2592000) return Math.floor(s / 86400) + 'd ago';
    return new Date(Number(unix) * 1000).toLocaleDateString();
  }

  function blocksToTime(blocks) {
    var sec = Math.max(0, Number(blocks) || 0) * 120;
    if (sec < 3600) return Math.ceil(sec / 60) + 'm';
    if (sec < 86400) return Math.round(sec / 3600) + 'h';
    return Math.round(sec / 86400) + 'd';
  }

  var stateColors = {
    PENDING: 'purple', OPENING: 'blue', BIDDING: 'yellow', REVEAL: 'yellow', CLOSED: 'gray', EXPIRED: 'red',
    TRANSFER: 'purple', REVOKED: 'purple', AVAILABLE: 'green', UNAVAILABLE: 'red', UPCOMING: 'yellow'
  };

  function stateBadge(state, restriction, rolloutHeight, parentIssue) {
    var shown = state;
    if (state === 'INACTIVE') {
      if (restriction === 'blacklisted' || parentIssue) shown = 'UNAVAILABLE';
      else if (rolloutHeight !== null && rolloutHeight !== undefined && Number(rolloutHeight) > _esLastHeight) shown = 'UPCOMING';
      else shown = 'AVAILABLE';
    }
    var colour = Object.prototype.hasOwnProperty.call(stateColors, shown) ? stateColors[shown] : 'gray';
    return '<span class="badge badge-' + colour + '">' + esc(shown) + '</span>';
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

  // Replaces a button by a fresh copy, which drops every listener attached to it.
  function freshButton(id) {
    var b = $(id);
    var c = b.cloneNode(true);
    b.parentNode.replaceChild(c, b);
    return c;
  }

  // The shared confirmation overlay answers one request at a time; later requests wait.
  var confirmQueue = Promise.resolve();

  function runOnConfirmOverlay(setup) {
    var p = confirmQueue.then(function () { return new Promise(setup); });
    confirmQueue = p.catch(function () {});
    return p;
  }

  function showConfirm(msg, opts) {
    opts = opts || {};
    return runOnConfirmOverlay(function (resolve) {
      openConfirmOverlay(msg, opts.title, opts.okText || 'Confirm', opts.danger ? 'btn danger' : 'btn primary', true, resolve);
    });
  }

  function showAlert(msg, opts) {
    opts = opts || {};
    return runOnConfirmOverlay(function (resolve) {
      openConfirmOverlay(msg, opts.title, opts.okText || 'OK', 'btn primary', false, function () { resolve(); });
    });
  }

  function openConfirmOverlay(msg, title, okText, okClass, withCancel, deliver) {
    var overlay = $('confirm-modal');
    var titleEl = $('confirm-title');
    if (title) {
      titleEl.textContent = title;
      titleEl.classList.remove('hidden');
    } else {
      titleEl.textContent = '';
      titleEl.classList.add('hidden');
    }
    $('confirm-msg').textContent = msg === null || msg === undefined ? '' : String(msg);
    var ok = $('confirm-ok');
    var cancel = $('confirm-cancel');
    ok.textContent = okText;
    ok.className = okClass;
    cancel.classList.toggle('hidden', !withCancel);
    overlay.classList.remove('hidden');

    var settled = false;
    function settle(answer) {
      if (settled) return;
      settled = true;
      document.removeEventListener('keydown', onKey, true);
      overlay.removeEventListener('click', onBackdrop);
      overlay.classList.add('hidden');
      freshButton('confirm-ok');
      freshButton('confirm-cancel');
      deliver(withCancel ? answer : undefined);
    }
    function onKey(e) {
      if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); settle(true); }
      else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); settle(false); }
    }
    function onBackdrop(e) { if (e.target === overlay) settle(false); }
    document.addEventListener('keydown', onKey, true);
    overlay.addEventListener('click', onBackdrop);
    ok.addEventListener('click', function () { settle(true); });
    cancel.addEventListener('click', function () { settle(false); });
    setTimeout(function () { if (!settled) $('confirm-ok').focus(); }, 50);
  }

  var PADLOCK_SVG_NS = 'http://www.w3.org/2000/svg';
  function padlockIcon() {
    var svg = document.createElementNS(PADLOCK_SVG_NS, 'svg');
    svg.setAttribute('viewBox', '0 0 16 16');
    var body = document.createElementNS(PADLOCK_SVG_NS, 'rect');
    body.setAttribute('x', '3.5'); body.setAttribute('y', '7'); body.setAttribute('width', '9');
    body.setAttribute('height', '6.5'); body.setAttribute('rx', '1.5');
    var shackle = document.createElementNS(PADLOCK_SVG_NS, 'path');
    shackle.setAttribute('d', 'M5.5 7V5a2.5 2.5 0 0 1 5 0v2');
    svg.appendChild(body);
    svg.appendChild(shackle);
    return svg;
  }

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined && text !== null) e.textContent = String(text);
    return e;
  }

  function showReview(config) {
    config = config || {};
    return new Promise(function (resolve) {
      var overlay = el('div', 'modal-overlay');
      var card = el('div', 'modal-card review');
      overlay.appendChild(card);

      var header = el('div', 'review-header');
      if (config.origin) {
        var badge = el('div', 'review-origin');
        badge.appendChild(padlockIcon());
        badge.appendChild(el('span', 'review-origin-label', config.origin));
        header.appendChild(badge);
      }
      if (config.title) header.appendChild(el('div', 'review-title', config.title));
      if (config.subtitle) header.appendChild(el('div', 'review-subtitle', config.subtitle));
      card.appendChild(header);

      var hasCode = Object.prototype.hasOwnProperty.call(config, 'code') && config.code !== undefined;
      var rows = Array.isArray(config.rows) ? config.rows : [];
      if (hasCode || rows.length) {
        var body = el('div', 'review-body');
        if (hasCode) body.appendChild(el('div', 'review-code', config.code === null ? '' : config.code));
        rows.forEach(function (row) {
          row = row || {};
          var r = el('div', 'review-row');
          if (row.variant === 'primary' || row.variant === 'total') r.classList.add(row.variant);
          r.appendChild(el('span', 'review-row-label', row.label === undefined || row.label === null ? '' : row.label));
          var v = el('span', 'review-row-value');
          if (row.mono) v.classList.add('mono');
          if (row.qlnQuorls !== undefined && row.qlnQuorls !== null) {
            v.classList.add('qln');
            setQlnAmount(v, row.qlnQuorls);
          } else if (row.stack && typeof row.stack === 'object') {
            v.classList.add('stack');
            v.appendChild(el('span', 'stack-name', row.stack.name || ''));
            var addr = el('span', 'stack-address', row.stack.address || '');
            addr.title = String(row.stack.address || '');
            v.appendChild(addr);
          } else {
            v.textContent = row.value === undefined || row.value === null ? '' : String(row.value);
          }
          if (row.mono) v.title = v.textContent;
          r.appendChild(v);
          body.appendChild(r);
        });
        card.appendChild(body);
      }

      var actions = el('div', 'review-actions');
      var cancel = el('button', 'btn', 'Cancel');
      cancel.type = 'button';
      var ok = el('button', config.danger ? 'btn danger' : 'btn primary', config.confirmText || 'Confirm');
      ok.type = 'button';
      actions.appendChild(cancel);
      actions.appendChild(ok);
      card.appendChild(actions);

      var settled = false;
      function settle(answer) {
        if (settled) return;
        settled = true;
        document.removeEventListener('keydown', onKey, true);
        if (overlay.parentNode) overlay.parentNode.removeChild(overlay);
        resolve(answer);
      }
      function onKey(e) {
        if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); settle(true); }
        else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); settle(false); }
      }
      document.addEventListener('keydown', onKey, true);
      ok.addEventListener('click', function () { settle(true); });
      cancel.addEventListener('click', function () { settle(false); });
      overlay.addEventListener('click', function (e) { if (e.target === overlay) settle(false); });
      document.body.appendChild(overlay);
    });
  }

  function unlockMsgEl() { return $('unlock-modal').querySelector('.confirm-dialog-msg'); }

  function restoreUnlockButton() {
    var ok = $('unlock-ok');
    ok.style.opacity = '';
    ok.style.pointerEvents = '';
  }

  function dimUnlockButton() {
    var ok = $('unlock-ok');
    ok.style.opacity = '0.5';
    ok.style.pointerEvents = 'none';
  }

  function setStatus(container, cls, text) {
    if (!container) return;
    container.textContent = '';
    if (text === null || text === undefined || text === '') return;
    container.appendChild(el('div', cls, text));
  }

  // The unlock overlay serves the passphrase prompt and the unlock flows; one at a time.
  var unlockQueue = Promise.resolve();
  function runOnUnlockOverlay(setup) {
    var p = unlockQueue.then(function () { return new Promise(setup); });
    unlockQueue = p.catch(function () {});
    return p;
  }

  function showPassphrasePrompt(msg) {
    return runOnUnlockOverlay(function (resolve) {
      var overlay = $('unlock-modal');
      unlockMsgEl().textContent = msg || 'Enter passphrase';
      var ok = $('unlock-ok');
      ok.textContent = 'OK';
      restoreUnlockButton();
      var input = $('unlock-passphrase');
      input.value = '';
      $('unlock-status').textContent = '';
      overlay.classList.remove('hidden');
      setTimeout(function () { input.focus(); }, 50);

      var settled = false;
      function settle(answer) {
        if (settled) return;
        settled = true;
        input.value = '';
        unlockMsgEl().textContent = 'Enter passphrase to unlock wallet';
        $('unlock-ok').textContent = 'Unlock';
        overlay.classList.add('hidden');
        document.removeEventListener('keydown', onKey, true);
        freshButton('unlock-ok');
        freshButton('unlock-cancel');
        resolve(answer);
      }
      function answerText() { var v = input.value; return v ? v : null; }
      function onKey(e) {
        if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); settle(answerText()); }
        else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); settle(null); }
      }
      document.addEventListener('keydown', onKey, true);
      ok.addEventListener('click', function () { settle(answerText()); });
      $('unlock-cancel').addEventListener('click', function () { settle(null); });
    });
  }

  // Shows the unlock overlay and runs `attempt(passphrase)` on Enter or Unlock.
  // attempt answers true (close, unlocked) or an error text (stay open).
  function runUnlockDialog(opts) {
    return runOnUnlockOverlay(function (resolve) {
      var overlay = $('unlock-modal');
      var input = $('unlock-passphrase');
      var status = $('unlock-status');
      input.value = '';
      status.textContent = '';
      if (opts.note) setStatus(status, 'modal-loading', opts.note);
      $('unlock-ok').textContent = 'Unlock';
      restoreUnlockButton();
      overlay.classList.remove('hidden');
      setTimeout(function () { input.focus(); }, 50);

      var settled = false;
      var busy = false;
      function close(answer) {
        if (settled) return;
        settled = true;
        input.value = '';
        restoreUnlockButton();
        overlay.classList.add('hidden');
        document.removeEventListener('keydown', onKey, true);
        freshButton('unlock-ok');
        freshButton('unlock-cancel');
        resolve(answer);
      }
      async function tryUnlock() {
        if (settled || busy) return;
        var pass = input.value;
        if (!pass) { setStatus(status, 'error-msg', 'Enter a passphrase.'); return; }
        busy = true;
        dimUnlockButton();
        setStatus(status, 'modal-loading', 'Unlocking...');
        var res;
        try { res = await opts.attempt(pass); } catch (e) { res = String(e && e.message ? e.message : e); }
        busy = false;
        if (settled) return;
        if (res === true) {
          close(pass);
          return;
        }
        setStatus(status, 'error-msg', res);
        restoreUnlockButton();
        input.value = '';
        input.focus();
      }
      function onKey(e) {
        if (e.key === 'Enter') { e.preventDefault(); e.stopPropagation(); tryUnlock(); }
        else if (e.key === 'Escape') { e.preventDefault(); e.stopPropagation(); if (opts.onCancel) opts.onCancel(); close(null); }
      }
      document.addEventListener('keydown', onKey, true);
      $('unlock-ok').addEventListener('click', tryUnlock);
      $('unlock-cancel').addEventListener('click', function () { if (opts.onCancel) opts.onCancel(); close(null); });
    });
  }

  function showToast(title, txid) {
    var t = document.createElement('div');
    t.className = 'toast';
    var html = '<span class="toast-icon">\u2713</span><div class="toast-body"><div class="toast-title">' + esc(title) + '</div>';
    if (txid) {
      var s = String(txid);
      html += '<div class="toast-hash">' + esc(s.slice(0, 10) + '...' + s.slice(-6)) + '</div>';
    }
    html += '</div>';
    if (txid) html += '<a class="toast-btn" target="_blank" rel="noopener noreferrer" href="' + esc(txLinkUrl(txid)) + '">View</a>';
    t.innerHTML = html;
    $('toast-container').appendChild(t);
    setTimeout(function () {
      t.classList.add('toast-out');
      var gone = false;
      var remove = function () { if (!gone) { gone = true; if (t.parentNode) t.parentNode.removeChild(t); } };
      t.addEventListener('animationend', remove);
      setTimeout(remove, 400);  // in case animations do not run
    }, 5000);
  }

  function openModal(id) {
    var m = $(id);
    if (!m) return;
    m.querySelectorAll('input, textarea').forEach(function (i) { if (i.type !== 'hidden') i.value = ''; });
    m.querySelectorAll('.error-msg, .success-msg').forEach(function (x) { x.parentNode.removeChild(x); });
    m.classList.remove('hidden');
    setTimeout(function () {
      var f = m.querySelector('input:not([type=hidden]), textarea');
      if (f) f.focus();
    }, 50);
  }

  function closeModal(id) {
    var m = $(id);
    if (m) m.classList.add('hidden');
  }

  // Send-flow state; the send dialog's own logic fills these.
  var pendingPstx = null;
  var sendMaxMode = false;
  var currentAddress = null;

  function closeSendModal() {
    pendingPstx = null;
    sendMaxMode = false;
    $('send-max').classList.remove('primary');
    $('send-confirm').classList.add('hidden');
    $('send-form').classList.remove('hidden');
    $('send-status').textContent = '';
    $('send-confirm-status').textContent = '';
    var d = $('send-do');
    d.style.opacity = '';
    d.style.pointerEvents = '';
    d.classList.remove('disabled');
    closeModal('send-modal');
  }

  $('btn-show-send').addEventListener('click', function () { openModal('send-modal'); });
  $('send-modal-close').addEventListener('click', closeSendModal);
  $('send-modal').addEventListener('click', function (e) { if (e.target === $('send-modal')) closeSendModal(); });
  $('btn-show-receive').addEventListener('click', function () { openModal('receive-modal'); pageHooks.showReceiveAddress(); });
  $('receive-modal-close').addEventListener('click', function () { closeModal('receive-modal'); });
  $('receive-modal').addEventListener('click', function (e) { if (e.target === $('receive-modal')) closeModal('receive-modal'); });
  $('repair-close').addEventListener('click', function () { closeModal('repair-modal'); });

  // Page-wide keys for the dialogs; registered first so it runs before their own listeners.
  document.addEventListener('keydown', function (e) {
    var overlay = null;
    var all = document.querySelectorAll('.modal-overlay');
    for (var i = 0; i < all.length; i++) {
      if (!all[i].classList.contains('hidden')) { overlay = all[i]; break; }
    }
    if (!overlay) return;
    var selfHandled = overlay.id === 'confirm-modal' || overlay.id === 'unlock-modal';
    if (e.key === 'Tab') {
      var focusables = Array.prototype.filter.call(
        overlay.querySelectorAll('input:not([type=hidden]), textarea, button, [tabindex]'),
        function (x) { return x.offsetParent !== null || x === document.activeElement; });
      if (!focusables.length) { e.preventDefault(); return; }
      var first = focusables[0];
      var last = focusables[focusables.length - 1];
      var inside = overlay.contains(document.activeElement);
      if (e.shiftKey && (document.activeElement === first || !inside)) { e.preventDefault(); last.focus(); }
      else if (!e.shiftKey && (document.activeElement === last || !inside)) { e.preventDefault(); first.focus(); }
      return;
    }
    if (selfHandled) return;
    if (e.key === 'Escape') {
      var order = ['send-modal', 'receive-modal', 'cosign-modal', 'multisig-modal', 'qr-show-modal', 'qr-scan-modal'];
      for (var k = 0; k < order.length; k++) {
        var m = $(order[k]);
        if (m && !m.classList.contains('hidden')) {
          if (order[k] === 'send-modal') closeSendModal();
          else if (order[k] === 'qr-scan-modal') { pageHooks.stopQrScan(); closeModal('qr-scan-modal'); }
          else closeModal(order[k]);
          break;
        }
      }
    } else if (e.key === 'Enter') {
      var btns = overlay.querySelectorAll('.btn.primary');
      for (var j = 0; j < btns.length; j++) {
        var b = btns[j];
        if (b.getClientRects().length && getComputedStyle(b).pointerEvents !== 'none') {
          e.preventDefault();
          b.click();
          break;
        }
      }
    }
  }, true);

  // ---------------------------------------------------------------------------
  // Node link: page state, rpc, unlock, event stream

  var NETWORKS = {
    main: { port: 32869, prefix: 'zb' },
    testnet: { port: 42869, prefix: 'zt' },
    regtest: { port: 52869, prefix: 'zr' },
    simnet: { port: 62869, prefix: 'zs' }
  };
  var network = 'testnet';
  var activeWallet = null;
  var walletEncrypted = false;
  var walletUnlocked = true;
  var walletIsMultisig = false;
  var walletMultisigM = 0;
  var walletMultisigN = 0;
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
      if (wallet && wallet === activeWallet) walletEncrypted = true;
      walletUnlocked = false;
      updateLockIndicator();
      var ok = await requireUnlock();
      if (!ok) return first;
      return rpcCall(method, p, wallet);
    }
    return first;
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
          walletUnlocked = true;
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
        walletUnlocked = true;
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
    var p1 = await showPassphrasePrompt('Choose a passphrase');
    if (!p1) return;
    var p2 = await showPassphrasePrompt('Confirm passphrase');
    if (!p2) return;
    if (p1 !== p2) { showAlert('Passphrases do not match.'); return; }
    var r = await rpc('encryptwallet', [p1], { wallet: wallet });
    if (hasError(r)) { showAlert(friendlyError(r.error)); return; }
    if (activeWallet !== wallet) return;
    walletEncrypted = true;
    walletUnlocked = false;
    updateLockIndicator();
    var u = await rpc('walletpassphrase', [p1, 300], { wallet: wallet });
    if (!hasError(u) && activeWallet === wallet) {
      walletUnlocked = true;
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
    function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }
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
      if (activeWallet) refresh().catch(function () {});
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
        if (pageHooks.nameDetailOpen() && !focusInField()) pageHooks.reloadNameDetail();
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
        if (pageHooks.nameDetailOpen() && !focusInField()) pageHooks.reloadNameDetail();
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

  // The overview's refresh: status, balance and lock state; the list loaders belong to their tabs.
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
    if (bc.chain !== undefined) $('about-network').textContent = String(bc.chain);
    if (!isAbsentNumber(bc.blocks)) {
      $('about-height').innerHTML = blockLink(bc.blocks);
      _esLastHeight = Number(bc.blocks);
    }
    if (bc.version) $('about-node').textContent = 'qnd ' + String(bc.version);
    _esLastProgress = synced ? 1.0 : prog;

    var peers = 0;
    var pr = await rpc('getpeerinfo', []);
    if (!hasError(pr) && Array.isArray(pr.result)) {
      peers = pr.result.length;
      $('about-peers').textContent = String(peers);
    }
    _esPeerCount = peers;
    if (peers === 0) setStatusDot('error', 'No peers');
    else if (synced) setStatusDot('connected', 'Block ' + Number(bc.blocks || 0).toLocaleString());
    else setStatusDot('syncing', 'Syncing ' + (prog * 100).toFixed(1) + '%');

    if (!activeWallet) return;
    var bal = await rpc('getbalance', []);
    if (!hasError(bal) && bal.result && typeof bal.result === 'object') updateBalance(bal.result);

    var wi = await rpc('getwalletinfo', []);
    if (!hasError(wi) && wi.result && typeof wi.result === 'object') {
      walletEncrypted = !!wi.result.encrypted;
      walletUnlocked = !walletEncrypted || !!wi.result.unlocked;
      updateLockIndicator();
    }
    await pageHooks.afterRefresh();
  }

  // Loaders and renderers that the other tabs fill in. Each is safe to call before they do.
  var noop = function () { return Promise.resolve(); };
  var pageHooks = {
    refreshTxList: noop,
    refreshOverviewActions: noop,
    afterRefresh: noop,
    loadWalletInfo: noop,
    loadNames: noop,
    loadAuctions: noop,
    loadAllTransactions: noop,
    loadLog: function () {
      return invoke('get_log').then(function (lines) {
        if (Array.isArray(lines)) logRaw = lines.map(String).slice(-500);
        if (activeTab() === 'log') pageHooks.renderLog();
      }).catch(function () {});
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
    stopQrScan: function () {},
    renderTxItem: function (tx) {
      var net = Number(tx.net) || 0;
      var label = tx.coinbase ? 'Mined' : (Array.isArray(tx.covenants) && tx.covenants.length && tx.covenants[0] !== 'NONE'
        ? String(tx.covenants[0]) : (net < 0 ? 'Sent' : 'Received'));
      return '<div class="tx-item"><span class="tx-label">' + esc(label) + '</span><span class="tx-time">' +
        esc(timeAgo(tx.timestamp)) + '</span><span class="tx-amount qln-amount">' + (net > 0 ? '+' : '') +
        formatQLN(net) + '</span></div>';
    }
  };

  // Foreground recovery.
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') {
      _lastHiddenAt = Date.now();
      return;
    }
    var hiddenFor = _lastHiddenAt ? Date.now() - _lastHiddenAt : 0;
    var restart = hiddenFor >= FOREGROUND_RESTART_THRESHOLD_MS
      ? invoke('restart_node').catch(function () {}) : Promise.resolve();
    restart.then(function () {
      _esConnected = false;
      connectEventStream();
      rpc('reconnect', [], { wallet: null }).catch(function () {});
      if (activeWallet) refresh().catch(function () {});
    });
  });

  // ---------------------------------------------------------------------------
  // Start-up flow, setup wizard, login

  function show(id) { $(id).classList.remove('hidden'); }
  function hide(id) { $(id).classList.add('hidden'); }

  async function startUp() {
    var cand = null;
    try { cand = await invoke('get_pending_migration'); } catch (e) { cand = null; }
    if (cand && typeof cand === 'object') {
      var n = Number(cand.wallet_count) || 0;
      var one = n === 1;
      var msg = 'Found ' + n + ' existing ' + (one ? 'wallet' : 'wallets') + ' from an older qnd install at:\n\n' +
        String(cand.source) + '\n\nCopy ' + (one ? 'it' : 'them') + ' into this wallet?';
      var accept = await showConfirm(msg, { okText: 'Copy' });
      try {
        await invoke('resolve_migration', { accept: accept });
      } catch (e) {
        await showAlert('Migration failed: ' + String(e) + '\n\nThe wallet will start without copying.');
        try { await invoke('resolve_migration', { accept: false }); } catch (e2) { /* the node starts either way */ }
      }
    }
    await showSetup();
  }

  function goToLogin() {
    hide('setup-screen');
    show('login-screen');
    return initLogin();
  }

  async function showSetup() {
    if (platform === 'ios' || window.quorlane.mobile) return goToLogin();
    var status;
    try { status = await invoke('get_proxy_status'); } catch (e) { return goToLogin(); }
    if (!status || typeof status !== 'object') return goToLogin();
    updateSetupChecks(status);
    if (status.setupDone || status.setupComplete) return goToLogin();
    hide('login-screen');
    show('setup-screen');
  }

  $('btn-setup-install').addEventListener('click', async function () {
    var ok = await doSetupProxy($('btn-setup-install'), $('setup-status'));
    if (ok) goToLogin();
  });
  $('btn-setup-skip').addEventListener('click', function () { goToLogin(); });

  async function doSetupProxy(button, statusEl) {
    statusEl.textContent = 'Setting up... You may be prompted for your password.';
    button.style.opacity = '0.5';
    button.style.pointerEvents = 'none';
    var result = false;
    try {
      var r = await invoke('setup_proxy');
      try {
        var full = await invoke('get_proxy_status');
        if (full && typeof full === 'object') updateSetupChecks(full);
      } catch (e) { /* the checks keep their last state */ }
      result = !!(r && r.setupComplete);
      statusEl.textContent = result ? '' : 'Setup incomplete. Please try again.';
    } catch (e) {
      statusEl.textContent = 'Error: ' + friendlyError(String(e));
      result = false;
    }
    button.style.opacity = '';
    button.style.pointerEvents = '';
    return result;
  }

  function updateSetupChecks(s) {
    s = s || {};
    var ca = $('setup-check-ca');
    if (ca) ca.className = s.caTrusted ? 'setup-check done' : 'setup-check';
    var pac = $('setup-check-pac');
    if (pac) pac.className = s.pacInstalled ? 'setup-check done' : 'setup-check';
    function dotRow(id, on, yes, no) {
      var e = $(id);
      if (!e) return;
      e.innerHTML = '<span class="dot ' + (on ? 'green' : 'red') + '"></span>' + esc(on ? yes : no);
    }
    dotRow('settings-ca-status', s.caTrusted, 'Installed', 'Not installed');
    dotRow('settings-pac-status', s.pacInstalled, 'Active', 'Not active');
    var exp = $('settings-ca-expires');
    if (exp) exp.textContent = s.caExpires ? String(s.caExpires) : '--';
    var tog = $('setting-proxy-toggle');
    if (tog) tog.checked = !!s.proxyEnabled;
  }

  var loginRun = 0;
  async function initLogin() {
    var run = ++loginRun;
    var status = $('login-status');
    hide('wallet-list');
    hide('login-actions');
    status.textContent = '';
    status.classList.remove('error');
    var connected = false;
    for (var attempt = 0; attempt <= 60; attempt++) {
      if (attempt > 0) {
        status.textContent = 'Connecting to node...';
        await sleep(1000);
      }
      if (run !== loginRun) return;
      var r = await rpc('getblockchaininfo', [], { wallet: null });
      if (run !== loginRun) return;
      if (!hasError(r)) { connected = true; break; }
    }
    if (!connected) {
      status.textContent = 'Could not connect to node.';
      status.classList.add('error');
      return;
    }
    var lw = await rpc('listwallets', [], { wallet: null });
    if (run !== loginRun) return;
    if (hasError(lw)) {
      status.textContent = friendlyError(lw.error);
      status.classList.add('error');
      return;
    }
    var names = Array.isArray(lw.result) ? lw.result : [];
    var list = $('wallet-list');
    list.innerHTML = '';
    if (!names.length) {
      status.textContent = 'No wallets found. Create one to get started.';
      show('login-actions');
      return;
    }
    status.textContent = 'Select a wallet';
    names.forEach(function (name) {
      var row = el('div', 'wallet-item');
      row.setAttribute('data-name', String(name));
      row.appendChild(el('span', 'wallet-item-name', name));
      row.appendChild(el('span', 'wallet-item-arrow', '\u203a'));
      row.addEventListener('click', function () { selectWallet(String(name)); });
      list.appendChild(row);
    });
    show('wallet-list');
    show('login-actions');
  }

  function resetWalletView(name) {
    $('sidebar-wallet-name').textContent = name;
    ['my-names', 'bid-list', 'auction-stats', 'tx-list'].forEach(function (id) { $(id).innerHTML = ''; });
    $('balance').textContent = '-- ';
    $('balance-details').innerHTML = '';
    $('encrypt-status').textContent = '';
    _lastBalance = null;
  }

  function activateOnly(tab) {
    document.querySelectorAll('.nav-item[data-tab]').forEach(function (n) {
      n.classList.toggle('active', n.getAttribute('data-tab') === tab);
    });
    document.querySelectorAll('#main > .page').forEach(function (p) {
      p.classList.toggle('active', p.id === 'tab-' + tab);
    });
  }

  async function selectWallet(name) {
    activeWallet = name;
    walletEncrypted = false;
    walletUnlocked = true;
    invoke('set_active_wallet', { name: name }).catch(function () {});
    var login = $('login-screen');
    login.style.transition = 'opacity 0.15s';
    login.style.opacity = '0';
    await sleep(150);
    resetWalletView(name);
    activateOnly('overview');
    hide('login-screen');
    login.style.opacity = '';
    login.style.transition = '';
    var app = $('app');
    app.style.transition = '';
    app.style.opacity = '0';
    show('app');
    connectEventStream();
    try { biometricSupported = (await invoke('biometric_available')) === true; } catch (e) { biometricSupported = false; }
    var wi = await rpc('getwalletinfo', [], { wallet: name });
    if (!hasError(wi) && wi.result && typeof wi.result === 'object') {
      walletIsMultisig = wi.result.type === 'multisig';
      walletMultisigM = Number(wi.result.m) || 0;
      walletMultisigN = Number(wi.result.n) || 0;
    } else {
      walletIsMultisig = false;
      walletMultisigM = 0;
      walletMultisigN = 0;
    }
    $('btn-show-cosign').classList.toggle('hidden', !walletIsMultisig);
    try { await refresh(); } catch (e) { /* the status bar shows the failure */ }
    app.style.transition = 'opacity 0.15s';
    app.style.opacity = '1';
  }

  async function doLogout() {
    if (activeWallet && walletEncrypted && walletUnlocked) {
      await rpc('walletlock', []).catch(function () {});
      walletUnlocked = false;
      updateLockIndicator();
    }
    activeWallet = null;
    invoke('set_active_wallet', { name: null }).catch(function () {});
    currentAddress = null;
    walletIsMultisig = false;
    walletMultisigM = 0;
    walletMultisigN = 0;
    walletEncrypted = false;
    walletUnlocked = true;
    hide('btn-show-cosign');
    pageHooks.clearNameSearch();
    document.querySelectorAll('.login-page').forEach(function (p) { p.classList.toggle('hidden', p.id !== 'login-page-main'); });
    var login = $('login-screen');
    login.style.transition = '';
    login.style.opacity = '0';
    show('login-screen');
    var app = $('app');
    app.style.transition = 'opacity 0.15s';
    app.style.opacity = '0';
    setTimeout(function () { hide('app'); app.style.opacity = ''; }, 150);
    await initLogin();
    login.style.transition = 'opacity 0.15s';
    login.style.opacity = '1';
    setTimeout(function () { login.style.transition = ''; login.style.opacity = ''; }, 160);
  }

  $('btn-logout').addEventListener('click', function () { closeSidebar(); doLogout(); });
  $('btn-logout-mobile').addEventListener('click', function () { doLogout(); });
  $('btn-show-log-mobile').addEventListener('click', function () { switchTab('log'); });

  function stepFade(element, from, to, duration) {
    return new Promise(function (resolve) {
      requestAnimationFrame(function () {
        requestAnimationFrame(function () {
          var start = performance.now();
          element.style.opacity = String(from);
          function frame(now) {
            var t = Math.min(1, (now - start) / duration);
            element.style.opacity = String(from + (to - from) * t);
            if (t < 1) requestAnimationFrame(frame); else resolve();
          }
          requestAnimationFrame(frame);
        });
      });
    });
  }
  function fadeCardOut() { return stepFade($('login-card'), 1, 0, 150); }
  async function fadeCardIn() {
    await stepFade($('login-card'), 0, 1, 150);
    $('login-card').style.opacity = '';
  }

  async function showLoginPage(pageId, before) {
    await fadeCardOut();
    document.querySelectorAll('.login-page').forEach(function (p) { p.classList.add('hidden'); });
    if (before) { try { await before(); } catch (e) { /* the page shows its own state */ } }
    show(pageId);
    await fadeCardIn();
  }

  // Tabs.
  function activeTab() {
    var a = document.querySelector('.nav-item.active[data-tab]');
    return a ? a.getAttribute('data-tab') : null;
  }

  function reloadTab(tab) {
    var p;
    switch (tab) {
      case 'overview': p = pageHooks.refreshOverviewActions(); break;
      case 'log': p = pageHooks.loadLog(); break;
      case 'wallet': p = pageHooks.loadWalletInfo(); break;
      case 'names': p = pageHooks.loadNames(); break;
      case 'auctions': p = pageHooks.loadAuctions(); break;
      case 'transactions': p = pageHooks.loadAllTransactions(true); break;
      default: p = null;
    }
    return Promise.resolve(p).catch(function () {});
  }

  async function switchTab(tab) {
    closeSidebar();
    if (tab === 'browse') { openBrowser(); return; }
    var main = $('main');
    if (tab === activeTab() && !pageHooks.nameDetailOpen()) {
      reloadTab(tab);
      main.scrollTop = 0;
      return;
    }
    pageHooks.forgetNameDetail();
    main.style.transition = 'opacity 0.1s';
    main.style.opacity = '0';
    await sleep(100);
    main.scrollTop = 0;
    activateOnly(tab);
    pageHooks.clearNameSearch();
    main.querySelectorAll('input, textarea').forEach(function (i) {
      if (i.type === 'hidden' || i.id === 'setting-miner-address') return;
      if (i.type === 'checkbox' || i.type === 'range') return;
      i.value = '';
    });
    main.querySelectorAll('select').forEach(function (s) {
      if (s.id === 'setting-theme' || s.id === 'setting-loglevel') return;
      s.selectedIndex = 0;
    });
    if (tab === 'settings') loadSettingsTab();
    else reloadTab(tab);
    main.style.opacity = '1';
  }

  function loadSettingsTab() {
    invoke('get_settings').then(function (s) {
      if (!s || typeof s !== 'object') return;
      $('setting-miner-address').value = s.minerAddress ? String(s.minerAddress) : '';
      $('mining-switch').checked = !!s.miningEnabled;
      $('setting-mining-switch').checked = !!s.miningEnabled;
    }).catch(function () {});
    invoke('get_proxy_status').then(function (s) { if (s && typeof s === 'object') updateSetupChecks(s); }).catch(function () {});
    rpc('getmininginfo', [], { wallet: null }).then(function (r) {
      if (hasError(r) || !r.result || typeof r.result !== 'object') return;
      var cpus = Number(r.result.cpus) || 1;
      var max = Math.max(1, cpus - 1);
      var threads = Number(r.result.minerThreads) || max;
      var slider = $('setting-miner-threads');
      slider.min = '1';
      slider.max = String(max);
      slider.value = String(threads);
      slider.style.setProperty('--range-fill', (max > 1 ? ((threads - 1) / (max - 1)) * 100 : 100) + '%');
      $('miner-thread-label').textContent = threads + ' / ' + cpus;
    }).catch(function () {});
  }

  document.querySelectorAll('.nav-item[data-tab]').forEach(function (item) {
    item.addEventListener('click', function () { switchTab(item.getAttribute('data-tab')); });
  });

  // Demonstration mode.
  var demoBuf = '';
  document.addEventListener('keydown', function (e) {
    var t = e.target;
    if (t && (t.tagName === 'INPUT' || t.tagName === 'TEXTAREA' || t.tagName === 'SELECT')) return;
    if (typeof e.key !== 'string') return;
    demoBuf = (demoBuf + e.key.toLowerCase()).slice(-4);
    if (demoBuf === 'demo') { demoBuf = ''; activateDemo(); }
  });

  function randomHex64() {
    var s = '';
    var bytes = new Uint8Array(32);
    crypto.getRandomValues(bytes);
    for (var i = 0; i < bytes.length; i++) s += (bytes[i] < 16 ? '0' : '') + bytes[i].toString(16);
    return s;
  }

  function activateDemo() {
    hide('login-screen');
    hide('setup-screen');
    var app = $('app');
    app.style.opacity = '1';
    show('app');
    setStatusDot('connected', 'Block ' + (48213).toLocaleString());
    $('about-height').innerHTML = blockLink(48213);
    $('about-peers').textContent = '8';
    $('about-network').textContent = 'main';
    $('about-node').textContent = 'qnd 0.2.1';
    $('balance').innerHTML = formatQLN(1284500000);
    $('balance-details').innerHTML = '<div class="balance-grid">' +
      '<div class="balance-grid-item"><span class="balance-grid-label">Confirmed: </span><span class="balance-grid-value qln-amount">' + formatQLN(1290500000) + '</span></div>' +
      '<div class="balance-grid-item"><span class="balance-grid-label">Unconfirmed: +</span><span class="balance-grid-value qln-amount">' + formatQLN(2000000) + '</span></div>' +
      '<div class="balance-grid-item"><span class="balance-grid-label">Locked: </span><span class="balance-grid-value qln-amount">' + formatQLN(8000000) + '</span></div></div>';
    var now = Math.floor(Date.now() / 1000);
    var txs = [
      { net: 25000000, coinbase: false, covenants: ['NONE'], type: 'receive', timestamp: now - 240 },
      { net: -12500000, coinbase: false, covenants: ['NONE'], type: 'send', timestamp: now - 3900 },
      { net: 2000000000, coinbase: true, covenants: [], type: 'receive', timestamp: now - 7400 },
      { net: 0, coinbase: false, covenants: ['OPEN garden'], type: 'self', timestamp: now - 20000 },
      { net: -8000000, coinbase: false, covenants: ['BID garden'], type: 'self', timestamp: now - 42000 },
      { net: 0, coinbase: false, covenants: ['REVEAL garden'], type: 'self', timestamp: now - 90000 },
      { net: 0, coinbase: false, covenants: ['REGISTER lighthouse'], type: 'self', timestamp: now - 260000 }
    ];
    $('tx-list').innerHTML = txs.map(function (tx) { tx.txid = randomHex64(); return pageHooks.renderTxItem(tx); }).join('');
    $('sidebar-wallet-name').textContent = 'demo';
    $('mining-switch').checked = true;
    $('setting-mining-switch').checked = true;
    var oa = $('overview-actions');
    oa.innerHTML = '';
    oa.classList.add('hidden');
    activateOnly('overview');
  }

  // ---------------------------------------------------------------------------
  // Wallet creation, import and multisig creation

  var isImporting = false;
  var createdWallet = null;  // the wallet whose phrase the recovery page shows

  function buildImportGrid() {
    var grid = $('import-grid');
    grid.innerHTML = '';
    for (var i = 0; i < 24; i++) {
      var cell = el('div', 'import-cell');
      cell.appendChild(el('span', 'import-num', i + 1));
      var input = document.createElement('input');
      input.type = 'text';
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
    if (e.key === ' ' || e.code === 'Space') {
      e.preventDefault();
      var idx = Number(t.getAttribute('data-idx'));
      var fields = importFields();
      if (idx + 1 < fields.length) fields[idx + 1].focus();
    }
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
    return showLoginPage('login-page-create');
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
    }).catch(function () {});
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

  $('btn-create-multisig').addEventListener('click', async function () {
    $('ms-wallet-name').value = '';
    $('ms-m').value = '';
    resetXpubList();
    $('ms-form-status').textContent = '';
    var sel = $('ms-key-source');
    sel.innerHTML = '';
    var first = document.createElement('option');
    first.value = 'new';
    first.textContent = 'Generate new key';
    sel.appendChild(first);
    var lw = await rpc('listwallets', [], { wallet: null });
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
          .then(function () { showToast('Copied to clipboard'); }).catch(function () {});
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

  // ---------------------------------------------------------------------------
  // Start

  invoke('get_settings').then(function (s) {
    if (s && typeof s === 'object' && typeof s.network === 'string' && Object.prototype.hasOwnProperty.call(NETWORKS, s.network)) {
      network = s.network;
    }
  }).catch(function () {}).then(function () { connectEventStream(); });

  setInterval(function () {
    if (activeWallet && !_esConnected) refresh().catch(function () {});
  }, 10000);

  startUp();
})();
