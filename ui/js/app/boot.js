  // Start: the network from the settings, the event stream, the fallback refresh and the start-up flow.
  // This section runs last, once every other section has registered its handlers.

  invoke('get_settings').then(function (s) {
    if (s && typeof s === 'object' && typeof s.network === 'string' && Object.prototype.hasOwnProperty.call(NETWORKS, s.network)) {
      network = s.network;
    }
  }).catch(function () {}).then(function () { connectEventStream(); });

  setInterval(function () {
    if (activeWallet && !_esConnected) refresh().catch(function () {});
  }, 10000);

  startUp();
