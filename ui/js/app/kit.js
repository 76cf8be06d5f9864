  // Dialog kit and display helpers: escaping, amounts, links, the helpers every area shares
  // (numbers from the node, transaction ids, showing and hiding), the shared confirm, review,
  // alert and passphrase dialogs, toasts, opening and closing modals, and the page-wide dialog keys.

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
    // The first is the bridge's own text for a node it could not connect to; the others are
    // older transports' words for the same.
    if (m.indexOf('Cannot connect to the node') >= 0 || m.indexOf('Connection refused') >= 0 ||
        m.indexOf('connect ECONNREFUSED') >= 0) return 'Cannot connect to the node. Is it running?';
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

  // Typed amounts are read with the decimal mark the page shows amounts with, so what a user
  // copies from the page reads as what it shows. The grouping mark, a point where the locale
  // writes a comma, or anything else is refused, never read as some other amount.
  var amountDecimalMark = (function () {
    var parts = qlnFormatter.formatToParts(1.5);
    for (var i = 0; i < parts.length; i++) if (parts[i].type === 'decimal') return parts[i].value;
    return '.';
  })();
  var amountPattern = new RegExp('^(\\d*)(?:' +
    amountDecimalMark.replace(/[.*+?^${}()|[\]\\]/g, '\\$&') + '(\\d*))?$');

  // An amount the user typed in whole coins, as integer quorls, rounded once here (half a
  // quorl up) in integers throughout; NaN for anything that is not such an amount.
  function coinsToQuorls(text) {
    var t = String(text === null || text === undefined ? '' : text).trim();
    var m = amountPattern.exec(t);
    if (!m || (!m[1] && !m[2])) return NaN;
    var frac = m[2] || '';
    var quorls = BigInt(m[1] || '0') * 1000000n + BigInt((frac + '000000').slice(0, 6));
    if (frac.length > 6 && frac.charAt(6) >= '5') quorls += 1n;
    return quorls <= BigInt(Number.MAX_SAFE_INTEGER) ? Number(quorls) : NaN;
  }

  // Whole coins as an exact decimal built from integer quorls, as the node takes them:
  // 1500000 -> "1.5", 7 -> "0.000007".
  function quorlsToCoins(quorls) {
    var digits = BigInt(quorls).toString();
    var negative = digits.charAt(0) === '-';
    if (negative) digits = digits.slice(1);
    while (digits.length < 7) digits = '0' + digits;
    var whole = digits.slice(0, -6);
    var frac = digits.slice(-6).replace(/0+$/, '');
    return (negative ? '-' : '') + whole + (frac ? '.' + frac : '');
  }

  // The same shortest decimal as the user reads and types it: "1,5" in German.
  function amountText(quorls) {
    var n = Math.round(Number(quorls));
    return quorlsToCoins(Number.isSafeInteger(n) ? n : 0).replace('.', amountDecimalMark);
  }

  function isAbsentNumber(v) {
    return v === null || v === undefined || v === '' || isNaN(Number(v));
  }

  // A number from the node, 0 for anything that is not one.
  function num(v) { var n = Number(v); return isFinite(n) ? n : 0; }

  // The one reading of a transaction id from a sending call's answer: the answer itself when it
  // is text, else its `txid`, else the first of its `txids`; null when it carries none. A
  // multisig send has put nothing on the chain yet: it waits for the cosigners.
  function txidOf(result) {
    if (typeof result === 'string') return result;
    if (!result || typeof result !== 'object' || result.multisig === true) return null;
    if (typeof result.txid === 'string') return result.txid;
    if (Array.isArray(result.txids) && typeof result.txids[0] === 'string') return result.txids[0];
    return null;
  }

  function show(id) { $(id).classList.remove('hidden'); }
  function hide(id) { $(id).classList.add('hidden'); }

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

  // The open dialog on top: the highest layer, and of equal layers the one added last.
  // Only that dialog answers keys, so one keystroke never settles two dialogs.
  function topmostOverlay() {
    var top = null;
    var topZ = -Infinity;
    var all = document.querySelectorAll('.modal-overlay');
    for (var i = 0; i < all.length; i++) {
      if (all[i].classList.contains('hidden')) continue;
      var z = Number(getComputedStyle(all[i]).zIndex);
      if (!isFinite(z)) z = 0;
      if (z >= topZ) { top = all[i]; topZ = z; }
    }
    return top;
  }

  // An answer that cannot be taken back waits for a deliberate gesture: the dialog ignores
  // Enter for this long after it appears and never takes a repeating key, so a keystroke
  // meant for another window, a second Enter or a held one meant for the step before never
  // answers it. With a button given, the button refuses clicks for as long (a double click).
  var DELIBERATE_DELAY_MS = 1000;
  function deliberateGuard(button) {
    var shownAt = Date.now();
    var timer = null;
    if (button) {
      button.disabled = true;
      timer = setTimeout(function () { button.disabled = false; }, DELIBERATE_DELAY_MS);
    }
    return {
      takes: function (e) { return Date.now() - shownAt >= DELIBERATE_DELAY_MS && !e.repeat; },
      stop: function () {
        if (timer) clearTimeout(timer);
        if (button) button.disabled = false;
      }
    };
  }

  // The answer a key gives a dialog with its own OK and Cancel buttons ('ok', 'cancel', or
  // null for a key it leaves alone); the key's default action and its way on are stopped for
  // the keys it takes. Keys follow the focus: Enter and Space activate the dialog's button
  // that has it, so Enter on Cancel never answers OK; Enter anywhere else (a field, or no
  // focus at all) answers OK. Escape cancels.
  function dialogKey(e, ok, cancel) {
    var focused = document.activeElement;
    var key = null;
    if (e.key === 'Escape') key = 'cancel';
    else if (e.key === 'Enter' || e.key === ' ') {
      if (cancel && focused === cancel) key = 'cancel';
      else if (focused === ok || e.key === 'Enter') key = 'ok';
    }
    if (key || (e.key === ' ' && !ok.closest('.modal-overlay').contains(focused))) {
      e.preventDefault();
      e.stopPropagation();
    }
    return key;
  }

  // A click on a dialog's dim backdrop closes it only when its press began on the backdrop
  // after the dialog had opened. The second click of a double click on the button that
  // opened the dialog lands on the backdrop, as does a drag begun in the card; neither
  // means "close". Click sequences are counted by their first press (a press's `detail`
  // is its place in a sequence), and a dialog notes the count as it opens (markOpened).
  var pressSequences = 0;
  document.addEventListener('mousedown', function (e) { if (e.detail <= 1) pressSequences++; }, true);
  function markOpened(overlay) { overlay.__openedAfter = pressSequences; }
  // Answers a function that stops listening.
  function onBackdropClick(overlay, close) {
    if (overlay.__openedAfter === undefined) markOpened(overlay);
    var pressed = false;
    function onPress(e) { pressed = e.target === overlay && pressSequences > overlay.__openedAfter; }
    function onClick(e) {
      var counts = pressed && e.target === overlay;
      pressed = false;
      if (counts) close();
    }
    overlay.addEventListener('mousedown', onPress);
    overlay.addEventListener('click', onClick);
    return function () {
      overlay.removeEventListener('mousedown', onPress);
      overlay.removeEventListener('click', onClick);
    };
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
    confirmQueue = p.catch(function () { /* a failed dialog must not block the next one */ });
    return p;
  }

  function showConfirm(msg, opts) {
    opts = opts || {};
    return runOnConfirmOverlay(function (resolve) {
      openConfirmOverlay(msg, opts.title, opts.okText || 'Confirm', opts.danger ? 'btn danger' : 'btn primary', true, resolve,
        !!(opts.danger || opts.deliberate));
    });
  }

  // Every link that leaves the window is confirmed first.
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
      if (ok) invoke('open_external', { url: full }).catch(function () { /* the host reports its own failure to open a link */ });
    });
  }, true);

  function showAlert(msg, opts) {
    opts = opts || {};
    return runOnConfirmOverlay(function (resolve) {
      openConfirmOverlay(msg, opts.title, opts.okText || 'OK', 'btn primary', false, function () { resolve(); });
    });
  }

  // deliberate: a danger confirmation or the second of a pair, answered only by a deliberate gesture.
  function openConfirmOverlay(msg, title, okText, okClass, withCancel, deliver, deliberate) {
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
    markOpened(overlay);
    var guard = deliberate ? deliberateGuard(ok) : null;

    var settled = false;
    function settle(answer) {
      if (settled) return;
      settled = true;
      if (guard) guard.stop();
      document.removeEventListener('keydown', onKey, true);
      stopBackdrop();
      overlay.classList.add('hidden');
      freshButton('confirm-ok');
      freshButton('confirm-cancel');
      deliver(withCancel ? answer : undefined);
    }
    function onKey(e) {
      if (topmostOverlay() !== overlay) return;
      var key = dialogKey(e, ok, withCancel ? cancel : null);
      if (key === 'cancel') settle(false);
      else if (key === 'ok' && (!guard || guard.takes(e))) settle(true);
    }
    var stopBackdrop = onBackdropClick(overlay, function () { settle(false); });
    document.addEventListener('keydown', onKey, true);
    ok.addEventListener('click', function () { settle(true); });
    cancel.addEventListener('click', function () { settle(false); });
    // Focus moves once, as the dialog opens; a deliberate one offers the way back first.
    (guard ? cancel : ok).focus();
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
      var overlay = el('div', 'modal-overlay review-overlay');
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
        if (hasCode) {
          // A long message scrolls: the keyboard reaches it too.
          var code = el('div', 'review-code', config.code === null ? '' : config.code);
          code.tabIndex = 0;
          body.appendChild(code);
        }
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
      var guard = null;
      function onKey(e) {
        if (topmostOverlay() !== overlay) return;
        var key = dialogKey(e, ok, cancel);
        if (key) e.stopImmediatePropagation();
        if (key === 'cancel') settle(false);
        else if (key === 'ok' && guard && guard.takes(e)) settle(true);
      }
      document.addEventListener('keydown', onKey, true);
      ok.addEventListener('click', function () { settle(true); });
      cancel.addEventListener('click', function () { settle(false); });
      onBackdropClick(overlay, function () { settle(false); });
      document.body.appendChild(overlay);
      guard = deliberateGuard(null);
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
    unlockQueue = p.catch(function () { /* a failed prompt must not block the next one */ });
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
      input.focus();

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
        if (topmostOverlay() !== overlay) return;
        var key = dialogKey(e, $('unlock-ok'), $('unlock-cancel'));
        if (key === 'ok') settle(answerText());
        else if (key === 'cancel') settle(null);
      }
      document.addEventListener('keydown', onKey, true);
      ok.addEventListener('click', function () { settle(answerText()); });
      $('unlock-cancel').addEventListener('click', function () { settle(null); });
    });
  }

  // A new passphrase, typed twice in one dialog, each field under its own text. A
  // repeat that can no longer match says so at once; an empty passphrase is refused.
  // Answers the passphrase, or null when cancelled. Enter clicks OK through the
  // page-wide dialog keys.
  function showNewPassphrasePrompt(msg, repeatMsg) {
    return new Promise(function (resolve) {
      var overlay = $('new-passphrase-modal');
      var first = $('new-passphrase');
      var repeat = $('new-passphrase-repeat');
      var status = $('new-passphrase-status');
      $('new-passphrase-msg').textContent = msg;
      $('new-passphrase-repeat-msg').textContent = repeatMsg;
      first.value = '';
      repeat.value = '';
      status.textContent = '';
      overlay.classList.remove('hidden');
      first.focus();

      function mismatch() {
        var a = first.value;
        var b = repeat.value;
        return b !== '' && (b.length >= a.length ? a !== b : a.slice(0, b.length) !== b);
      }
      function showMismatch() {
        setStatus(status, 'error-msg', mismatch() ? 'Passphrases do not match.' : '');
      }
      var settled = false;
      function settle(answer) {
        if (settled) return;
        settled = true;
        first.value = '';
        repeat.value = '';
        status.textContent = '';
        overlay.classList.add('hidden');
        document.removeEventListener('keydown', onKey, true);
        first.removeEventListener('input', showMismatch);
        repeat.removeEventListener('input', showMismatch);
        freshButton('new-passphrase-ok');
        freshButton('new-passphrase-cancel');
        resolve(answer);
      }
      function submit() {
        if (!first.value) {
          setStatus(status, 'error-msg', 'Enter a passphrase.');
          first.focus();
        } else if (first.value !== repeat.value) {
          setStatus(status, 'error-msg', 'Passphrases do not match.');
          repeat.focus();
        } else {
          settle(first.value);
        }
      }
      function onKey(e) {
        if (topmostOverlay() === overlay && e.key === 'Escape') { e.preventDefault(); settle(null); }
      }
      document.addEventListener('keydown', onKey, true);
      first.addEventListener('input', showMismatch);
      repeat.addEventListener('input', showMismatch);
      $('new-passphrase-ok').addEventListener('click', submit);
      $('new-passphrase-cancel').addEventListener('click', function () { settle(null); });
    });
  }

  // Shows the unlock overlay and runs `attempt(passphrase)` on Enter or Unlock.
  // attempt answers true (close, unlocked) or an error text (stay open); busyText is shown
  // while it runs.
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
      input.focus();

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
        setStatus(status, 'modal-loading', opts.busyText || 'Unlocking...');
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
        if (topmostOverlay() !== overlay) return;
        var key = dialogKey(e, $('unlock-ok'), $('unlock-cancel'));
        if (key === 'ok') tryUnlock();
        else if (key === 'cancel') { if (opts.onCancel) opts.onCancel(); close(null); }
      }
      document.addEventListener('keydown', onKey, true);
      $('unlock-ok').addEventListener('click', tryUnlock);
      $('unlock-cancel').addEventListener('click', function () { if (opts.onCancel) opts.onCancel(); close(null); });
    });
  }

  // At most three toasts at once: a newer one sends the oldest out early, so a run of them
  // (mined blocks) never stacks past the window's edge.
  var TOAST_LIMIT = 3;

  function dismissToast(t) {
    if (t.classList.contains('toast-out')) return;
    t.classList.add('toast-out');
    var gone = false;
    var remove = function () { if (!gone) { gone = true; if (t.parentNode) t.parentNode.removeChild(t); } };
    t.addEventListener('animationend', remove);
    setTimeout(remove, 400);  // in case animations do not run
  }

  // opts.error marks a failure: it gets the warning mark, not the success check.
  function showToast(title, txid, opts) {
    var error = !!(opts && opts.error);
    var t = document.createElement('div');
    t.className = error ? 'toast toast-error' : 'toast';
    var html = '<span class="toast-icon">' + (error ? '!' : '\u2713') + '</span><div class="toast-body"><div class="toast-title">' + esc(title) + '</div>';
    if (txid) {
      var s = String(txid);
      html += '<div class="toast-hash">' + esc(s.slice(0, 10) + '...' + s.slice(-6)) + '</div>';
    }
    html += '</div>';
    if (txid) html += '<a class="toast-btn" target="_blank" rel="noopener noreferrer" href="' + esc(txLinkUrl(txid)) + '">View</a>';
    t.innerHTML = html;
    var box = $('toast-container');
    box.appendChild(t);
    var live = box.querySelectorAll('.toast:not(.toast-out)');
    for (var i = 0; i < live.length - TOAST_LIMIT; i++) dismissToast(live[i]);
    setTimeout(function () { dismissToast(t); }, 5000);
  }

  function openModal(id) {
    var m = $(id);
    if (!m) return;
    m.querySelectorAll('input, textarea').forEach(function (i) { if (i.type !== 'hidden') i.value = ''; });
    m.querySelectorAll('.error-msg, .success-msg').forEach(function (x) { x.parentNode.removeChild(x); });
    m.classList.remove('hidden');
    markOpened(m);
    // Focus moves once, as the dialog opens: a later move would carry off what the user
    // has begun to type or paste into another field by then.
    var f = m.querySelector('input:not([type=hidden]), textarea');
    if (f) f.focus();
  }

  function closeModal(id) {
    var m = $(id);
    if (m) m.classList.add('hidden');
  }

  $('repair-close').addEventListener('click', function () { closeModal('repair-modal'); });

  // Page-wide keys for the dialogs; registered first so it runs before their own listeners.
  document.addEventListener('keydown', function (e) {
    var overlay = topmostOverlay();
    if (!overlay) return;
    var selfHandled = overlay.id === 'confirm-modal' || overlay.id === 'unlock-modal' ||
      overlay.classList.contains('review-overlay');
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
          if (order[k] === 'send-modal') pageHooks.closeSendModal();
          else if (order[k] === 'qr-scan-modal') { pageHooks.stopQrScan(); closeModal('qr-scan-modal'); }
          else closeModal(order[k]);
          break;
        }
      }
    } else if (e.key === 'Enter' || e.key === ' ') {
      // A focused button or link of the dialog takes Enter and Space itself, unless it is
      // dimmed while its step runs; from a field, Enter clicks the dialog's OK.
      var control = overlay.contains(document.activeElement) ? document.activeElement.closest('button, a') : null;
      if (control) {
        if (getComputedStyle(control).pointerEvents === 'none') e.preventDefault();
        return;
      }
      if (e.key !== 'Enter') return;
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
