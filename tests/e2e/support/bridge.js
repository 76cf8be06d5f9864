// The browser's side of quorlane-bridge: the native-messaging host started the way a
// browser starts it (the extension's origin as its argument, HOME deciding which
// wallet's socket it reaches), spoken to in the browser's framing: a 32-bit length
// in native byte order, then UTF-8 JSON.
'use strict';
const os = require('node:os');
const path = require('node:path');
const { spawn } = require('node:child_process');

const EXTENSION_ORIGIN = 'chrome-extension://kgmhbjdoapmecfnlplgkdlfoeeidknph/';

class Bridge {
  constructor(binDir, home) {
    this.proc = spawn(path.join(binDir, 'quorlane-bridge'), [EXTENSION_ORIGIN], {
      env: { HOME: home, PATH: '/usr/bin:/bin' }, stdio: ['pipe', 'pipe', 'pipe'],
    });
    this.buffer = Buffer.alloc(0);
    this.frames = [];
    this.waiters = [];
    this.stderr = '';
    this.proc.stderr.on('data', (c) => { this.stderr += c.toString(); });
    this.proc.stdout.on('data', (chunk) => {
      this.buffer = Buffer.concat([this.buffer, chunk]);
      for (;;) {
        if (this.buffer.length < 4) break;
        const n = os.endianness() === 'LE' ? this.buffer.readUInt32LE(0) : this.buffer.readUInt32BE(0);
        if (this.buffer.length < 4 + n) break;
        const body = this.buffer.subarray(4, 4 + n).toString('utf8');
        this.buffer = this.buffer.subarray(4 + n);
        this.frames.push(JSON.parse(body));
        this.wake();
      }
    });
    this.exited = new Promise((r) => this.proc.on('exit', r));
  }

  wake() {
    while (this.waiters.length && this.frames.length) this.waiters.shift().resolve(this.frames.shift());
  }

  send(message) {
    const body = Buffer.from(JSON.stringify(message), 'utf8');
    const header = Buffer.alloc(4);
    if (os.endianness() === 'LE') header.writeUInt32LE(body.length); else header.writeUInt32BE(body.length);
    this.proc.stdin.write(Buffer.concat([header, body]));
  }

  // The next reply frame; fails after `timeoutMs`.
  receive(timeoutMs = 20000) {
    return new Promise((resolve, reject) => {
      const waiter = { resolve: (v) => { clearTimeout(timer); resolve(v); } };
      const timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(waiter), 1);
        reject(new Error(`no reply frame within ${timeoutMs} ms${this.stderr ? `; bridge said: ${this.stderr}` : ''}`));
      }, timeoutMs);
      this.waiters.push(waiter);
      this.wake();
    });
  }

  // Whether a reply has arrived that nobody has taken yet.
  pending() { return this.frames.length; }

  async request(message, timeoutMs) {
    this.send(message);
    return this.receive(timeoutMs);
  }

  async close() {
    if (this.proc.exitCode !== null || this.proc.signalCode !== null) return;
    this.proc.stdin.end();
    const done = await Promise.race([this.exited.then(() => true), new Promise((r) => setTimeout(() => r(false), 3000))]);
    if (!done) {
      this.proc.kill('SIGKILL');
      await this.exited;
    }
  }
}

module.exports = { Bridge, EXTENSION_ORIGIN };
