  // Settings tab: the values it shows when it opens.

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
