  // Start: the network from the settings, the event stream, the fallback refresh and the start-up flow.
  // This section runs last, once every other section has registered its handlers.

  invoke('get_settings').then(function (s) {
    if (s && typeof s === 'object' && typeof s.network === 'string') setNetwork(s.network);
  }).catch(function () { /* without settings the page starts on the default network */ }).then(function () { connectEventStream(); });

  setInterval(function () {
    if (activeWallet && !_esConnected) refresh().catch(function () { /* the next tick or the stream tries again */ });
  }, 10000);

  startUp();
