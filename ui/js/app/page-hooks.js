  // The hook table: the way earlier sections reach the loaders and renderers of later ones,
  // which fill it in as they load.

  // Loaders and renderers that the other tabs fill in. Each is safe to call before they do.
  var noop = function () { return Promise.resolve(); };
  var pageHooks = {
    closeSendModal: function () {},
    initLogin: noop,
    refresh: noop,
    loadSettingsTab: noop,
    buildRecordsEditor: function () {},
    renderBidsTable: function () {},
    refreshTxList: noop,
    refreshOverviewActions: noop,
    loadWalletInfo: noop,
    loadNames: noop,
    loadAuctions: noop,
    loadAllTransactions: noop,
    loadLog: function () {
      return invoke('get_log').then(function (lines) {
        if (Array.isArray(lines)) setLogLines(lines);
        if (activeTab() === 'log') pageHooks.renderLog();
      }).catch(function () { /* the log shown stays until the next line arrives */ });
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
    showNodeFailure: function () { return Promise.resolve(false); },
    stopQrScan: function () {},
    renderTxItem: function () { return ''; }
  };
