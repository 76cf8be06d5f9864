// The page under a stand-in shell: the files of ui/ (the script as the build joins it) served with the window's
// content-security policy, a scripted command surface, and an event stream the
// test drives by hand. For page rules that need no native code.
'use strict';
const fs = require('node:fs');
const path = require('node:path');
const h = require('./harness');

const UI = path.resolve(__dirname, '..', '..', '..', 'ui');
// A loopback address that is never contacted: every request to it is answered here.
const ORIGIN = 'http://127.0.0.1:9';
const CSP = "default-src 'self'; connect-src http://127.0.0.1:* 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.css': 'text/css', '.svg': 'image/svg+xml', '.woff2': 'font/woff2' };

// `script` is the body of an async function (cmd, args, state) answering commands;
// returning undefined answers null, throwing rejects the call with that text.
async function openStandIn({ script, viewport, clock } = {}) {
  const b = await h.browser();
  const context = await b.newContext({ viewport: viewport || { width: 1000, height: 700 }, colorScheme: 'dark', locale: 'en-US' });
  await context.route(`${ORIGIN}/**`, (route) => {
    const u = new URL(route.request().url());
    // The script is served joined, as the build embeds it; its section files are not served.
    const file = u.pathname === '/js/app.js' ? h.APP_JS : path.join(UI, u.pathname === '/' ? 'index.html' : path.normalize(u.pathname));
    if (u.pathname.startsWith('/js/app/') || (file !== h.APP_JS && !file.startsWith(UI)) || !fs.existsSync(file)) return route.fulfill({ status: 404 });
    return route.fulfill({ body: fs.readFileSync(file), headers: { 'content-type': TYPES[path.extname(file)] || 'application/octet-stream', 'content-security-policy': CSP } });
  });
  await context.addInitScript((src) => {
    const answer = new Function('cmd', 'args', 'state', `return (async () => { ${src} })();`);
    const state = { calls: [] };
    window.__standin = state;
    window.quorlaneShell = Object.freeze({
      invoke: (cmd, args) => { state.calls.push({ cmd, args }); return answer(cmd, args || {}, state).then((v) => (v === undefined ? null : v)); },
      listen: () => Promise.resolve(() => {}),
      appVersion: () => Promise.resolve('0.2.1'),
      window: Object.freeze({ minimize() { state.minimized = (state.minimized || 0) + 1; }, toggleMaximize() {}, close() {}, startDragging() { state.drags = (state.drags || 0) + 1; } }),
    });
    // Streams the test drives: __streams[i].open(), .send(obj), .fail().
    window.__streams = [];
    window.EventSource = class {
      constructor(url) { this.url = String(url); this.closed = false; window.__streams.push(this); }
      close() { this.closed = true; }
      open() { if (this.onopen) this.onopen({}); }
      send(data) { if (this.onmessage) this.onmessage({ data: typeof data === 'string' ? data : JSON.stringify(data) }); }
      fail() { if (this.onerror) this.onerror({}); }
    };
  }, script || '');
  const page = await context.newPage();
  page.faults = [];
  page.on('pageerror', (e) => page.faults.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { page.faults.push(`native dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  if (clock) await page.clock.install();
  await page.goto(`${ORIGIN}/`, { waitUntil: 'domcontentloaded' });
  return page;
}

// The answers of a small healthy node with one open-able wallet.
const HEALTHY = `
  if (cmd === 'get_pending_migration') return null;
  if (cmd === 'get_proxy_status') throw 'not here';
  if (cmd === 'get_api_key_cmd') return 'sekret&key';
  if (cmd === 'get_settings') return { network: 'main', minerAddress: '', minerThreads: 0, miningEnabled: false };
  if (cmd === 'biometric_available') return false;
  if (cmd === 'rpc_call') {
    const m = args.method;
    if (state.rpc && state.rpc[m] !== undefined) return state.rpc[m];
    if (m === 'getblockchaininfo') return { result: { chain: 'main', blocks: 100, headers: 100, verificationprogress: 1, version: '0.2.1' } };
    if (m === 'getpeerinfo') return { result: [{}, {}] };
    if (m === 'listwallets') return { result: ['alpha'] };
    if (m === 'getbalance') return { result: { spendable: 0, confirmed: 0, pending: 0, locked: 0, immature: 0, forfeited: 0 } };
    if (m === 'getwalletinfo') return { result: { encrypted: false, unlocked: true, type: 'hd' } };
    return { result: null };
  }
`;

module.exports = { openStandIn, HEALTHY, ORIGIN };
