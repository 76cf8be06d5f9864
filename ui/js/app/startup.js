  // Start-up flow: the migration question, the first-run setup of name resolving.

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
    return pageHooks.initLogin();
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
