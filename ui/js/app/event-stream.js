  // Event stream: the node's pushed blocks, peers, wallet changes and log lines, the chain
  // state they leave, and recovery when the window comes back.

  var _es = null;
  var _esConnected = false;
  var _esPeerCount = -1;
  var _esLastHeight = 0;
  var _esLastProgress = 1.0;
  var _lastHiddenAt = 0;
  var FOREGROUND_RESTART_THRESHOLD_MS = 5000;
  var logRaw = [];

  // The state above belongs to this section; the others change it through these setters.
  function setChainHeight(height) { _esLastHeight = height; }
  function setChainProgress(progress) { _esLastProgress = progress; }
  function setPeerCount(peers) { _esPeerCount = peers; }
  // The node's log as the page keeps it: its last 500 lines, as text.
  function setLogLines(lines) { logRaw = lines.map(String).slice(-500); }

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
      hide('node-failure-banner');
      if (activeWallet) pageHooks.refresh().catch(function () { /* the status bar shows the failure */ });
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
      pageHooks.showNodeFailure('node-failure-banner');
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

  // The name page is reloaded by new blocks and wallet events, but not while the user types
  // in one of its fields, and not while it is held.
  function reloadShownNamePage() { return reloadView('name', reloadNamePageNow); }
  function reloadNamePageNow() {
    if (pageHooks.nameDetailOpen() && !focusInField()) return pageHooks.reloadNameDetail();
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
        if (pageHooks.nameDetailOpen() && !focusInField()) reloadShownNamePage();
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
        if (pageHooks.nameDetailOpen() && !focusInField()) reloadShownNamePage();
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

  // Foreground recovery.
  document.addEventListener('visibilitychange', function () {
    if (document.visibilityState === 'hidden') {
      _lastHiddenAt = Date.now();
      return;
    }
    var hiddenFor = _lastHiddenAt ? Date.now() - _lastHiddenAt : 0;
    var restart = hiddenFor >= FOREGROUND_RESTART_THRESHOLD_MS
      ? invoke('restart_node').catch(function () { /* the node link reconnects whatever the restart did */ }) : Promise.resolve();
    restart.then(function () {
      _esConnected = false;
      connectEventStream();
      rpc('reconnect', [], { wallet: null }).catch(function () { /* the event stream reconnects on its own */ });
      if (activeWallet) pageHooks.refresh().catch(function () { /* the status bar shows the failure */ });
    });
  });
