  // Settings tab: the values it shows when it opens, name resolving, mining and the
  // miner's address and threads.

  var APP_STORE_MINING_TEXT = 'In accordance with App Store policies, mining is not available.';
  var miningToggling = false;
  var INVALID_MINER_ADDRESS_TEXT = 'Invalid miner address: the node does not accept it.';

  function thrownText(e) {
    if (e && typeof e === 'object' && e.message !== undefined) return String(e.message);
    return String(e);
  }

  function updateSliderFill() {
    var slider = $('setting-miner-threads');
    var min = Number(slider.min) || 0;
    var max = Number(slider.max) || 0;
    var value = Number(slider.value) || 0;
    var fill = max > min ? ((value - min) / (max - min)) * 100 : 0;
    slider.style.setProperty('--range-fill', fill + '%');
  }

  function updateMiningToggleUI(enabled) {
    $('mining-switch').checked = !!enabled;
    $('setting-mining-switch').checked = !!enabled;
  }

  function setMiningSwitchesEnabled(enabled) {
    $('mining-switch').disabled = !enabled;
    $('setting-mining-switch').disabled = !enabled;
  }

  // The stored address goes into the field unless the user has typed into it
  // since it was asked for: a slow answer never takes what they typed.
  function showStoredMinerAddress(stored, shownWhenAsked) {
    var field = $('setting-miner-address');
    if (field.value === shownWhenAsked) field.value = stored ? String(stored) : '';
  }

  var settingsTabSeq = 0;
  function loadSettingsTab() {
    var seq = ++settingsTabSeq;
    var shownWhenAsked = $('setting-miner-address').value;
    invoke('get_settings').then(function (s) {
      if (seq !== settingsTabSeq || !s || typeof s !== 'object') return;
      showStoredMinerAddress(s.minerAddress, shownWhenAsked);
      if (!miningToggling) updateMiningToggleUI(s.miningEnabled);
    }).catch(function () { /* the fields keep what they showed */ });
    invoke('get_proxy_status').then(function (s) {
      if (seq === settingsTabSeq && s && typeof s === 'object') updateSetupChecks(s);
    }).catch(function () { /* the rows keep what they showed */ });
    rpc('getmininginfo', [], { wallet: null }).then(function (r) {
      if (seq !== settingsTabSeq || hasError(r) || !r.result || typeof r.result !== 'object') return;
      var cpus = Number(r.result.cpus) || 1;
      var max = Math.max(1, cpus - 1);
      var threads = Number(r.result.minerThreads) || max;
      var slider = $('setting-miner-threads');
      slider.min = '1';
      slider.max = String(max);
      slider.value = String(threads);
      updateSliderFill();
      $('miner-thread-label').textContent = threads + ' / ' + cpus;
    }).catch(function () { /* the slider keeps what it showed */ });
  }
  pageHooks.loadSettingsTab = loadSettingsTab;

  // The node's log is cleared when it restarts for a settings change, so the
  // line can only come from the new node.
  async function waitForNodeListening() {
    var deadline = Date.now() + 30000;
    // A node the wallet gave up restarting will not listen. Asked now and then, and
    // not waited for, so the log keeps its pace.
    var gaveUp = false;
    for (var round = 0; Date.now() < deadline; round++) {
      await sleep(500);
      if (gaveUp) return false;
      if (round % 4 === 3) invoke('get_node_failure').then(function (r) { if (r) gaveUp = true; }, function () {});
      var lines = null;
      try { lines = await invoke('get_log'); } catch (e) { lines = null; }
      if (!Array.isArray(lines)) continue;
      for (var i = lines.length - 1; i >= 0 && i >= lines.length - 20; i--) {
        if (String(lines[i]).indexOf('P2P listening') >= 0) return true;
      }
    }
    return false;
  }

  // Puts the title-bar status back after a mining change that restarted nothing.
  function restoreStatusAfterMining() {
    if (_esConnected) updateStatusBar(_esLastHeight, _esLastProgress, _esPeerCount);
    else setStatusDot('connecting', 'Connecting...');
  }

  async function miningSwitchFlow(wanted) {
    if (window.__APP_STORE__ === true) {
      showToast(APP_STORE_MINING_TEXT, null, { error: true });
      updateMiningToggleUI(false);
      return;
    }
    if (miningToggling) {
      updateMiningToggleUI(!wanted);
      return;
    }
    miningToggling = true;
    setMiningSwitchesEnabled(false);
    setStatusDot('connecting', 'Restarting...');
    try {
      await sleep(50);
      if (wanted) {
        var s = null;
        try { s = await invoke('get_settings'); } catch (e) { s = null; }
        if (s && typeof s === 'object' && !s.minerAddress) {
          updateMiningToggleUI(false);
          restoreStatusAfterMining();
          showToast('Set a miner address in Settings first', null, { error: true });
          return;
        }
      }
      try {
        await invoke('toggle_mining', { enabled: wanted });
      } catch (e) {
        updateMiningToggleUI(!wanted);
        restoreStatusAfterMining();
        return;
      }
      updateMiningToggleUI(wanted);
      await waitForNodeListening();
      connectEventStream();
    } finally {
      miningToggling = false;
      setMiningSwitchesEnabled(true);
    }
  }

  // A node the wallet gave up restarting (it kept exiting at start, on a miner
  // address it refuses, say): the node's own words and the way out, mining off.
  // Answers whether there was such a failure.
  async function showNodeFailure(boxId) {
    var reason = null;
    try { reason = await invoke('get_node_failure'); } catch (e) { reason = null; }
    var box = $(boxId);
    var failed = typeof reason === 'string' && reason !== '';
    if (failed) box.querySelector('.node-failure-reason').textContent = reason;
    box.classList.toggle('hidden', !failed);
    return failed;
  }
  pageHooks.showNodeFailure = showNodeFailure;

  ['btn-login-mining-off', 'btn-banner-mining-off'].forEach(function (id) {
    $(id).addEventListener('click', async function () {
      var fromLogin = id === 'btn-login-mining-off';
      hide('login-node-failure');
      hide('node-failure-banner');
      if (fromLogin) {
        $('login-status').classList.remove('error');
        $('login-status').textContent = 'Connecting to node...';
      }
      await miningSwitchFlow(false);
      if (fromLogin && !$('login-screen').classList.contains('hidden')) initLogin();
    });
  });

  ['mining-switch', 'setting-mining-switch'].forEach(function (id) {
    $(id).addEventListener('change', function () {
      var wanted = $(id).checked;
      if (!miningToggling) updateMiningToggleUI(wanted);
      miningSwitchFlow(wanted);
    });
  });

  $('btn-save-miner').addEventListener('click', async function () {
    if (window.__APP_STORE__ === true) {
      showToast(APP_STORE_MINING_TEXT, null, { error: true });
      return;
    }
    var button = $('btn-save-miner');
    var status = $('miner-status');
    button.style.opacity = '0.5';
    button.style.pointerEvents = 'none';
    setStatus(status, 'modal-loading', 'Saving...');
    var threads = parseInt($('setting-miner-threads').value, 10);
    if (!isFinite(threads)) threads = 0;
    var address = $('setting-miner-address').value;
    try {
      // A node started with an address it refuses exits at once: ask it first. When it
      // cannot answer, the native command applies its own check.
      if (address.trim()) {
        var v = await rpc('validateaddress', [address.trim()], { wallet: null });
        if (!hasError(v) && v.result && typeof v.result === 'object' && v.result.isvalid === false) {
          throw new Error(INVALID_MINER_ADDRESS_TEXT);
        }
      }
      await invoke('set_miner_address', { address: address, threads: threads });
      setStatus(status, 'success-msg', 'Saved. Re-enable mining to apply changes.');
      var shown = status.firstChild;
      setTimeout(function () { if (status.firstChild === shown) status.textContent = ''; }, 5000);
    } catch (e) {
      var message = e && typeof e === 'object' && e.message !== undefined ? e.message : e;
      setStatus(status, 'error-msg', 'Error: ' + friendlyError(message));
    }
    button.style.opacity = '';
    button.style.pointerEvents = '';
  });

  $('setting-miner-threads').addEventListener('input', function () {
    var slider = $('setting-miner-threads');
    $('miner-thread-label').textContent = slider.value + ' / ' + ((Number(slider.max) || 0) + 1);
    updateSliderFill();
  });

  // At start the switches and the address follow the stored settings.
  var addressAtStart = $('setting-miner-address').value;
  invoke('get_settings').then(function (s) {
    if (!s || typeof s !== 'object') return;
    if (s.minerAddress) showStoredMinerAddress(s.minerAddress, addressAtStart);
    if (!miningToggling) updateMiningToggleUI(s.miningEnabled);
  }).catch(function () { /* the switches keep their defaults until the tab is opened */ });

  // ---------------------------------------------------------------------------
  // Name resolving

  function refreshProxyRows() {
    return invoke('get_proxy_status').then(function (s) { if (s && typeof s === 'object') updateSetupChecks(s); });
  }

  $('setting-proxy-toggle').addEventListener('change', async function () {
    var toggle = $('setting-proxy-toggle');
    var status = $('settings-proxy-status');
    var enabled = toggle.checked;
    toggle.disabled = true;
    setStatus(status, 'modal-loading', enabled ? 'Enabling... You may be prompted for your password.' : 'Disabling...');
    try {
      await invoke('toggle_proxy', { enabled: enabled });
      await refreshProxyRows();
      status.textContent = '';
    } catch (e) {
      setStatus(status, 'error-msg', 'Error: ' + thrownText(e));
      toggle.checked = !enabled;
    }
    toggle.disabled = false;
  });

  $('btn-settings-renew-ca').addEventListener('click', async function () {
    var button = $('btn-settings-renew-ca');
    var status = $('settings-proxy-status');
    button.style.opacity = '0.5';
    button.style.pointerEvents = 'none';
    setStatus(status, 'modal-loading', 'Renewing certificate... You may be prompted for your password.');
    try {
      await invoke('renew_ca');
      setStatus(status, 'success-msg', 'Certificate renewed.');
      var shown = status.firstChild;
      setTimeout(function () { if (status.firstChild === shown) status.textContent = ''; }, 3000);
      await refreshProxyRows();
    } catch (e) {
      setStatus(status, 'error-msg', 'Failed: ' + thrownText(e));
    }
    button.style.opacity = '';
    button.style.pointerEvents = '';
  });

  document.querySelectorAll('.nav-item[data-tab="settings"]').forEach(function (item) {
    item.addEventListener('click', function () { refreshProxyRows().catch(function () { /* the rows keep what they showed */ }); });
  });
