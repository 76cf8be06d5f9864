// A minimal page that exercises the shell's script interface until the wallet page lands.
(function () {
  'use strict';
  const shell = window.quorlaneShell;
  const out = document.getElementById('out');
  const status = document.getElementById('status');
  const line = (text) => { out.textContent += text + '\n'; };
  if (!shell) {
    status.textContent = 'The shell interface is missing.';
    return;
  }
  document.getElementById('tb-minimize').addEventListener('click', () => shell.window.minimize());
  document.getElementById('tb-maximize').addEventListener('click', () => shell.window.toggleMaximize());
  document.getElementById('tb-close').addEventListener('click', () => shell.window.close());
  document.getElementById('titlebar').addEventListener('mousedown', (e) => {
    if (e.button === 0 && e.target.tagName !== 'BUTTON') shell.window.startDragging();
  });
  Promise.all([shell.appVersion(), shell.invoke('get_wallet_build_hash'), shell.invoke('get_settings')])
    .then(([version, hash, settings]) => {
      status.textContent = 'Quorlane ' + version + ' (' + hash + ')';
      line('settings: ' + JSON.stringify(settings));
    })
    .catch((e) => { status.textContent = 'Command failed: ' + e; });
})();
