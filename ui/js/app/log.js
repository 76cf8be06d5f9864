  // Node log: the buffer as last fetched (plus lines from the event stream), shown
  // through the level filter of the Settings tab.

  var LOG_LEVEL_RANKS = { D: 0, I: 1, W: 2, E: 3 };
  var logLength = 0;
  var logSeq = 0;

  function storedLogLevel() {
    var v = null;
    try { v = localStorage.getItem('logLevel'); } catch (e) { v = null; }
    return v === null ? 'I' : v;
  }

  function minLogRank() {
    var v = storedLogLevel();
    return Object.prototype.hasOwnProperty.call(LOG_LEVEL_RANKS, v) ? LOG_LEVEL_RANKS[v] : 0;
  }

  // A line carries a level when it starts with D), I), W) or E); every other line always shows.
  function logLineShown(line, minRank) {
    if (line.length >= 2 && line.charAt(1) === ')' && Object.prototype.hasOwnProperty.call(LOG_LEVEL_RANKS, line.charAt(0))) {
      return LOG_LEVEL_RANKS[line.charAt(0)] >= minRank;
    }
    return true;
  }

  function renderLog() {
    var minRank = minLogRank();
    var out = $('log-output');
    out.textContent = logRaw.filter(function (l) { return logLineShown(String(l), minRank); }).join('\n');
    if (logRaw.length !== logLength) {
      logLength = logRaw.length;
      out.scrollTop = out.scrollHeight;
      var box = $('log-container');
      box.scrollTop = box.scrollHeight;
    }
  }

  function refreshLog() {
    var seq = ++logSeq;
    return invoke('get_log').then(function (lines) {
      if (seq !== logSeq || !Array.isArray(lines)) return;
      setLogLines(lines);
      renderLog();
    }).catch(function () { /* the log shown stays until the next line arrives */ });
  }

  pageHooks.loadLog = refreshLog;
  pageHooks.renderLog = renderLog;

  $('setting-loglevel').value = storedLogLevel();
  $('setting-loglevel').addEventListener('change', function () {
    try { localStorage.setItem('logLevel', $('setting-loglevel').value); } catch (e) { /* storage may be unavailable */ }
    renderLog();
  });

  refreshLog();
