  // Page shell: small helpers every section uses, the window chrome, the in-app browser,
  // the sidebar, the theme and switching between the sidebar tabs.

  var $ = function (id) { return document.getElementById(id); };
  var sleep = function (ms) { return new Promise(function (r) { setTimeout(r, ms); }); };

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
    try { return Promise.resolve(fn.call(shellWindow)).catch(function () { /* a window the host cannot move stays as it is */ }); } catch (e) { return Promise.resolve(); }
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
  // Escape closes the narrow layout's menu, unless a dialog over it takes the key; captured
  // ahead of the dialogs' page-wide keys, so one Escape never closes a dialog and the menu.
  document.addEventListener('keydown', function (e) {
    var sidebar = $('sidebar');
    if (e.key !== 'Escape' || !sidebar.classList.contains('open') || topmostOverlay()) return;
    e.preventDefault();
    var inside = sidebar.contains(document.activeElement);
    closeSidebar();
    if (inside) $('hamburger-btn').focus();
  }, true);

  function openBrowser(url) {
    var dark = !document.body.classList.contains('light');
    var p;
    try {
      p = invoke('browse', { url: url || '', dark: dark });
    } catch (e) {
      if (url) invoke('open_external', { url: url }).catch(function () { /* the host reports its own failure to open a link */ });
      return;
    }
    Promise.resolve(p).catch(function () { /* the host reports its own failure to open a page */ });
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
  }).catch(function () { /* the about rows keep their placeholders */ });

  document.querySelectorAll('.tb-minimize').forEach(function (b) { b.addEventListener('click', function () { window.quorlane.minimize(); }); });
  document.querySelectorAll('.tb-maximize').forEach(function (b) { b.addEventListener('click', function () { window.quorlane.maximize(); }); });
  document.querySelectorAll('.tb-close').forEach(function (b) { b.addEventListener('click', function () { window.quorlane.close(); }); });
  // Like a system title bar's, the window buttons stay out of the Tab order: it starts in the content.
  document.querySelectorAll('.tb-btn').forEach(function (b) { b.tabIndex = -1; });

  // The maximise button follows the window's state as the host reports it: Restore, with two
  // stacked squares, while the window is maximised.
  var svgNs = 'http://www.w3.org/2000/svg';
  function glyph(tag, attrs) {
    var el = document.createElementNS(svgNs, tag);
    Object.keys(attrs).forEach(function (k) { el.setAttribute(k, attrs[k]); });
    return el;
  }
  function showMaximized(maximized) {
    document.querySelectorAll('.tb-maximize').forEach(function (b) {
      b.title = maximized ? 'Restore' : 'Maximize';
      b.classList.toggle('is-maximized', maximized);
      var svg = b.querySelector('svg');
      if (!svg) return;
      while (svg.firstChild) svg.removeChild(svg.firstChild);
      if (maximized) {
        svg.appendChild(glyph('rect', { x: '2.5', y: '4.5', width: '5', height: '5', rx: '1' }));
        svg.appendChild(glyph('path', { d: 'M4.5 2.5h4a1 1 0 0 1 1 1v4' }));
      } else {
        svg.appendChild(glyph('rect', { x: '2.5', y: '2.5', width: '7', height: '7', rx: '1' }));
      }
    });
  }
  if (typeof shell.listen === 'function') {
    Promise.resolve(shell.listen('window://state', function (e) {
      showMaximized(!!(e && e.payload && e.payload.maximized));
    })).catch(function () {});
  }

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


  // Tabs.
  function activeTab() {
    var a = document.querySelector('.nav-item.active[data-tab]');
    return a ? a.getAttribute('data-tab') : null;
  }

  function activateOnly(tab) {
    document.querySelectorAll('.nav-item[data-tab]').forEach(function (n) {
      n.classList.toggle('active', n.getAttribute('data-tab') === tab);
    });
    document.querySelectorAll('#main > .page').forEach(function (p) {
      p.classList.toggle('active', p.id === 'tab-' + tab);
    });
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
    return Promise.resolve(p).catch(function () { /* each loader shows its own failure */ });
  }

  // A switch fades the page out for 100 ms before the new tab shows. A click meanwhile is
  // measured against the tab on its way in, and the latest click wins.
  var tabSwitch = 0;
  var switchingTo = null;
  async function switchTab(tab) {
    closeSidebar();
    if (tab === 'browse') { openBrowser(); return; }
    var main = $('main');
    if (tab === switchingTo) return;
    if (!switchingTo && tab === activeTab() && !pageHooks.nameDetailOpen()) {
      reloadTab(tab);
      main.scrollTop = 0;
      return;
    }
    var run = ++tabSwitch;
    switchingTo = tab;
    pageHooks.forgetNameDetail();
    main.style.transition = 'opacity 0.1s';
    main.style.opacity = '0';
    await sleep(100);
    if (run !== tabSwitch) return;
    switchingTo = null;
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
    if (tab === 'settings') pageHooks.loadSettingsTab();
    else reloadTab(tab);
    main.style.opacity = '1';
    if (tab === 'console') $('console-input').focus();
  }

  document.querySelectorAll('.nav-item[data-tab]').forEach(function (item) {
    item.addEventListener('click', function () { switchTab(item.getAttribute('data-tab')); });
  });
