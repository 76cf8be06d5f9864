// Shared fixture of the browser tests: a loopback web host with its
// development node in a temporary HOME on free ports, and headless Chromium
// driving the real page against it.
'use strict';
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const net = require('node:net');
const dgram = require('node:dgram');
const { spawn } = require('node:child_process');
const { chromium } = require('playwright-core');

const REPO = path.resolve(__dirname, '..', '..', '..');
const BIN_DIR = process.env.QUORLANE_BIN_DIR || path.join(REPO, 'build', 'bin');
const ARTIFACTS = process.env.QUORLANE_ARTIFACTS_DIR || path.join(REPO, 'build', 'artifacts');
const WEBHOST = path.join(BIN_DIR, 'quorlane-webhost');
// The page script as the build joins it from ui/js/app/ (what both hosts serve as /js/app.js).
const APP_JS = process.env.QUORLANE_APP_JS || path.join(BIN_DIR, '..', 'generated', 'app.js');
const CHROMIUM = process.env.QUORLANE_CHROMIUM || '/usr/bin/chromium';
// The page always opens the node's event stream on the main network's port;
// tests move the node, so the browser is told where it really is (see openPage).
const MAIN_RPC_PORT = 32869;

function missingPieces() {
  const missing = [];
  if (!fs.existsSync(WEBHOST)) missing.push(`loopback web host (${WEBHOST})`);
  if (!fs.existsSync(path.join(BIN_DIR, 'qnd'))) missing.push(`development node (${path.join(BIN_DIR, 'qnd')})`);
  if (!fs.existsSync(CHROMIUM)) missing.push(`chromium (${CHROMIUM})`);
  if (!fs.existsSync(APP_JS)) missing.push(`joined page script (${APP_JS})`);
  return missing;
}

// A port free for both TCP and UDP: the node's DNS port is a UDP socket, and a
// port only free for TCP may be some other process's UDP socket for minutes.
function freePortOnce() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.unref();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      const udp = dgram.createSocket('udp4');
      udp.unref();
      udp.on('error', () => { udp.close(); srv.close(() => resolve(null)); });
      udp.bind(port, '127.0.0.1', () => { udp.close(); srv.close(() => resolve(port)); });
    });
  });
}

async function freePort() {
  for (let attempt = 0; attempt < 50; attempt++) {
    const port = await freePortOnce();
    if (port) return port;
  }
  throw new Error('no port free for both TCP and UDP');
}

// Bounds are generous: a wait ends as soon as its condition holds, and a loaded
// machine may take many times longer than an idle one to get there.
async function waitFor(what, fn, timeoutMs = 60000, intervalMs = 50) {
  const deadline = Date.now() + timeoutMs;
  let last;
  for (;;) {
    try {
      const v = await fn();
      if (v) return v;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}${last ? `: ${last.message}` : ''}`);
    await new Promise((r) => setTimeout(r, intervalMs));
  }
}

// Whether `pid` is still a node of this home: with 32768 process ids a busy
// machine soon hands a dead node's id to some other process, another test's
// web host among them.
function isNodeOf(pid, home) {
  try {
    const argv = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    return path.basename(argv[0]) === 'qnd' && argv.some((a) => a.includes(home));
  } catch { return false; }
}

class Wallet {
  constructor(opts) {
    this.opts = opts;
    this.output = [];
  }

  async start() {
    const o = this.opts;
    this.home = o.home || fs.mkdtempSync(path.join(os.tmpdir(), 'quorlane-e2e-'));
    this.ownHome = !o.home;
    if (o.prepareHome) o.prepareHome(this.home);
    this.port = await freePort();
    this.nodeRpcPort = await freePort();
    const nodeDns = await freePort();
    const proxyHttp = await freePort();
    const proxySocks = await freePort();
    this.nodeDnsPort = nodeDns;
    this.proxyHttpPort = proxyHttp;
    const env = { ...process.env, HOME: this.home, GSETTINGS_BACKEND: 'memory', XDG_CONFIG_HOME: path.join(this.home, '.config') };
    delete env.DISPLAY;
    this.proc = spawn(WEBHOST, [
      '--port', String(this.port), '--node-rpc-port', String(this.nodeRpcPort), '--node-dns-port', String(nodeDns),
      '--proxy-http-port', String(proxyHttp), '--proxy-socks-port', String(proxySocks),
    ], { env, stdio: ['ignore', 'pipe', 'pipe'] });
    const keep = (chunk) => {
      this.output.push(chunk.toString());
      if (this.output.length > 400) this.output.splice(0, this.output.length - 400);
    };
    this.proc.stdout.on('data', keep);
    this.proc.stderr.on('data', keep);
    this.exited = new Promise((r) => this.proc.on('exit', (code, sig) => r({ code, sig })));
    this.url = `http://127.0.0.1:${this.port}/`;
    await waitFor('the web host to serve the page', async () => {
      if (this.proc.exitCode !== null) throw new Error(`web host exited: ${this.output.join('')}`);
      const r = await fetch(this.url);
      return r.ok;
    }, 60000);
    return this;
  }

  // A command through the host's wire contract, as the page sends it.
  async invoke(cmd, args = {}) {
    let r;
    try {
      r = await fetch(new URL('/invoke', this.url), {
        method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ cmd, args }),
      });
    } catch (e) {
      // fetch says only "fetch failed": name the socket's own error, and whether the host is still there.
      const gone = this.proc && (this.proc.exitCode !== null || this.proc.signalCode !== null)
        ? `; the web host has exited (${this.proc.exitCode ?? this.proc.signalCode})` : '';
      throw new Error(`${cmd}: ${e.message}${e.cause ? ` (${e.cause.code || ''} ${e.cause.message})` : ''}${gone}`);
    }
    const body = await r.json();
    if (Object.prototype.hasOwnProperty.call(body, 'ok')) return body.ok;
    throw new Error(body.error);
  }

  // A node method through rpc_call; throws on a node error.
  async rpc(method, params = [], wallet = null) {
    const a = await this.invoke('rpc_call', { method, params, wallet });
    if (a && a.error) throw new Error(`${method}: ${a.error}`);
    return a.result;
  }

  async waitForNode(timeoutMs = 60000) {
    await waitFor('the development node', async () => {
      const a = await this.invoke('rpc_call', { method: 'getblockchaininfo', params: [], wallet: null });
      return a && !a.error;
    }, timeoutMs, 200);
  }

  nodePid() {
    try {
      const pid = Number(fs.readFileSync(path.join(this.home, '.quorlane', 'qnd.pid'), 'utf8').trim());
      return pid > 0 ? pid : null;
    } catch { return null; }
  }

  async stop() {
    if (!this.proc) return;
    const nodePid = this.nodePid();
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const done = await Promise.race([this.exited, new Promise((r) => setTimeout(() => r(null), 12000))]);
      if (!done) {
        this.proc.kill('SIGKILL');
        await this.exited;
      }
    }
    // The host stops its node on the way out; make sure nothing outlives the test.
    if (nodePid && isNodeOf(nodePid, this.home)) {
      try { process.kill(nodePid, 'SIGKILL'); } catch { /* already gone */ }
    }
    this.proc = null;
    if (this.ownHome) fs.rmSync(this.home, { recursive: true, force: true });
  }
}

// Harmless calls that show whether the host serves a command at all.
const PROBES = {
  rpc_call: { method: 'getblockchaininfo', params: [], wallet: null },
  get_pending_migration: {},
  get_api_key_cmd: {},
  get_settings: {},
  biometric_available: {},
  set_active_wallet: { name: null },
  get_log: {},
  get_proxy_status: {},
};

// What the browser tests lack ('' when nothing): a missing executable, or a
// command the host does not serve. Decided once per test file.
async function waitingFor(commands = ['rpc_call', 'get_pending_migration', 'get_api_key_cmd', 'get_settings']) {
  const missing = missingPieces();
  if (missing.length) return `waiting for: ${missing.join(', ')}`;
  const w = new Wallet({});
  const absent = [];
  try {
    await w.start();
    for (const cmd of commands) {
      try {
        await w.invoke(cmd, PROBES[cmd] || {});
      } catch (e) {
        if (/not found|unknown command/i.test(e.message)) absent.push(cmd);
      }
    }
  } finally {
    await w.stop();
  }
  return absent.length ? `waiting for the web host to serve: ${absent.join(', ')}` : '';
}

let browserPromise = null;
function browser() {
  if (!browserPromise) {
    browserPromise = chromium.launch({
      executablePath: CHROMIUM,
      headless: true,
      args: [
        '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync',
        // The desktop web view allows the page's event stream to reach the node on
        // 127.0.0.1 without CORS headers; this browser needs the same allowance.
        '--disable-web-security',
      ],
    });
  }
  return browserPromise;
}

async function closeBrowser() {
  if (browserPromise) {
    const b = await browserPromise;
    browserPromise = null;
    await b.close();
  }
}

// Opens the page of `wallet` in a fresh browser context (a fresh profile).
// Native alert/confirm/prompt boxes must never appear: they are recorded as faults.
async function openPage(wallet, opts = {}) {
  const b = await browser();
  const context = await b.newContext({
    viewport: opts.viewport || { width: 1000, height: 700 },
    colorScheme: opts.colorScheme || 'dark',
    locale: opts.locale || 'en-US',
  });
  await context.addInitScript(({ from, to }) => {
    const Native = window.EventSource;
    const prefix = `http://127.0.0.1:${from}/`;
    window.EventSource = function EventSource(url, init) {
      let u = String(url);
      if (u.startsWith(prefix)) u = `http://127.0.0.1:${to}/` + u.slice(prefix.length);
      return new Native(u, init);
    };
    window.EventSource.prototype = Native.prototype;
  }, { from: MAIN_RPC_PORT, to: wallet.nodeRpcPort });
  const page = await context.newPage();
  page.faults = [];
  page.on('pageerror', (e) => page.faults.push(`page error: ${e.message}`));
  page.on('dialog', (d) => { page.faults.push(`native dialog: ${d.message()}`); d.dismiss().catch(() => {}); });
  if (opts.beforeLoad) await opts.beforeLoad(page, context);
  if (opts.load !== false) await page.goto(wallet.url);
  return page;
}

// Runs a test body; on failure keeps a screenshot and the host's output as artifacts.
async function withArtifacts(t, state, body) {
  try {
    await body();
    if (state.page && state.page.faults.length) throw new Error(state.page.faults.join('\n'));
  } catch (e) {
    try {
      fs.mkdirSync(ARTIFACTS, { recursive: true });
      const base = path.join(ARTIFACTS, `e2e-${t.name.replace(/[^a-z0-9]+/gi, '-').slice(0, 80)}`);
      if (state.page && !state.page.isClosed()) await state.page.screenshot({ path: `${base}.png` }).catch(() => {});
      if (state.wallet) fs.writeFileSync(`${base}.log`, state.wallet.output.join(''));
    } catch { /* artifacts are best effort */ }
    throw e;
  } finally {
    if (state.page) await state.page.context().close().catch(() => {});
    if (state.wallet) await state.wallet.stop();
  }
}

// Calls `fn(args)` for every rpc_call command the page sends on the wire.
function onRpcCall(page, fn) {
  page.on('request', (req) => {
    if (req.method() !== 'POST' || !req.url().endsWith('/invoke')) return;
    let body;
    try { body = JSON.parse(req.postData() || '{}'); } catch { return; /* not ours */ }
    if (body && body.cmd === 'rpc_call' && body.args) fn(body.args);
  });
}

// Counts the page's rpc_call commands on the wire, by method.
function countRpcCalls(page) {
  const counts = {};
  onRpcCall(page, (args) => { counts[args.method] = (counts[args.method] || 0) + 1; });
  return counts;
}

// What the page sends with every call of `method`, in order: the params, or what `pick` takes.
function wireParams(page, method, pick = (args) => args.params) {
  const seen = [];
  onRpcCall(page, (args) => { if (args.method === method) seen.push(pick(args)); });
  return seen;
}

// Keeps, in the page itself, every rpc_call the page sends, as it sends it: window.__rpcLog
// holds {method, params} in order. Read in the same evaluation as the page's state, it is
// never behind what the page has done (the wire's events reach the test later).
function logRpcInPage(page) {
  return page.addInitScript(() => {
    window.__rpcLog = [];
    const native = window.fetch;
    window.fetch = function (input, init) {
      try {
        const body = init && typeof init.body === 'string' ? JSON.parse(init.body) : null;
        if (body && body.cmd === 'rpc_call' && body.args) window.__rpcLog.push({ method: body.args.method, params: body.args.params });
      } catch { /* not a command */ }
      return native.apply(this, arguments);
    };
  });
}

// Answers chosen commands in place of the host (a stand-in at the wire), passing the rest on.
async function interceptInvoke(page, answer) {
  await page.route('**/invoke', async (route) => {
    let body = null;
    try { body = JSON.parse(route.request().postData() || '{}'); } catch { body = null; }
    const reply = body ? await answer(body.cmd, body.args || {}) : undefined;
    if (reply === undefined) return route.continue();
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
  });
}

// Every piece the browser tests need is built or installed by scripts/setup, so a
// missing one is a broken set-up: the test fails with the reason instead of
// skipping. `skip` stays for the tests' options; `gate(t)` checks inside a test.
const skip = false;
let ready = null;
async function gate() {
  ready = ready || waitingFor();
  const why = await ready;
  if (why) throw new Error(`broken set-up: ${why} (scripts/setup and the build provide it)`);
  return true;
}

module.exports = {
  BIN_DIR, ARTIFACTS, APP_JS, Wallet, openPage, browser, closeBrowser, withArtifacts, waitFor, freePort, missingPieces,
  countRpcCalls, wireParams, logRpcInPage, interceptInvoke, waitingFor, skip, gate,
};
