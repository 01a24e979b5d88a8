// What the browser tests stand on: qix daemons in a private folder, a web server to forward to,
// free loopback ports, the system's chromium with a fresh profile, and the page's errors.
import { spawn, execFile } from 'node:child_process';
import { mkdtempSync, mkdirSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createServer as netServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

export const QIX = process.env.QIX_BIN;
const WAIT_MS = 15000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = netServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// One qix command line to its end: {code, out, err}. With env, the environment's changes.
export function qix(conf, ...args) {
  const env = typeof args[args.length - 1] === 'object' ? { ...process.env, ...args.pop() } : process.env;
  return new Promise((resolve) => {
    execFile(QIX, ['-c', conf, ...args], { timeout: 90000, env }, (e, out, err) =>
      resolve({ code: e ? (typeof e.code === 'number' ? e.code : -1) : 0, out, err }));
  });
}

export function run(cmd, args) {
  return new Promise((resolve) => {
    execFile(cmd, args, { timeout: WAIT_MS, maxBuffer: 1 << 24 }, (e, out, err) =>
      resolve({ code: e ? (typeof e.code === 'number' ? e.code : -1) : 0, out, err }));
  });
}

// A qix daemon ("run" or "listen ...") of its own folder and control port, up once its control
// interface listens.
export class Daemon {
  constructor(root, name, args) {
    this.dir = join(root, name);
    mkdirSync(this.dir);
    this.conf = join(this.dir, 'qix.conf');
    this.args = args;
    this.err = '';
  }

  // control: an address to use (the test's), else a free port's.
  async start(control) {
    this.control = control || '127.0.0.1:' + (await freePort());
    writeFileSync(this.conf, 'control = ' + this.control + '\n', { mode: 0o600 });
    this.proc = spawn(QIX, ['-c', this.conf, ...this.args], { cwd: this.dir, stdio: ['ignore', 'ignore', 'pipe'] });
    this.exited = new Promise((resolve) => this.proc.on('exit', (code, signal) => resolve(signal ? -1 : code)));
    this.proc.stderr.on('data', (d) => { this.err += d; });
    const until = Date.now() + WAIT_MS;
    while (!this.err.includes('control: http://')) {
      if (Date.now() > until || this.proc.exitCode !== null) throw new Error('qix did not start:\n' + this.err);
      await new Promise((r) => setTimeout(r, 50));
    }
    this.token = readFileSync(join(this.dir, 'control.token'), 'utf8').trim();
    this.url = 'http://' + this.control + '/';
  }

  // A console address as "qix web --no-open" prints it: with a one-time code. The console's
  // address of this run (without the code) becomes this.url.
  async consoleUrl() {
    const r = await qix(this.conf, 'web', '--no-open');
    const m = /^web console: (http:\S+)#code=\S+$/m.exec(r.out);
    if (r.code !== 0 || !m) throw new Error('qix web --no-open: ' + r.code + ' ' + r.out + r.err);
    this.url = m[1];
    return m[0].slice('web console: '.length);
  }

  // Ends it unless it ended by itself: its exit status.
  async stop() {
    if (!this.proc) return null;
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill('SIGTERM');
      const t = setTimeout(() => this.proc.kill('SIGKILL'), WAIT_MS);
      await this.exited;
      clearTimeout(t);
    }
    return this.exited;
  }
}

// A web server with one page of `size` bytes, the target of a forward.
export async function webServer(size) {
  const body = Buffer.alloc(size, 'q');
  const server = createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/octet-stream', 'Content-Length': size });
    res.end(body);
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  return { server, port: server.address().port };
}

export function tempRoot() {
  return mkdtempSync(join(tmpdir(), 'qix-web-'));
}

export function removeRoot(root) {
  rmSync(root, { recursive: true, force: true });
}

// Debian's chromium, headless, with a fresh profile and nothing that reaches out by itself.
export async function browser(root) {
  const profile = join(root, 'profile');
  mkdirSync(profile);
  return chromium.launchPersistentContext(profile, {
    executablePath: process.env.QIX_CHROMIUM || '/usr/bin/chromium',
    headless: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    viewport: { width: 1280, height: 900 },
  });
}

// Every console error, uncaught page error and CSP violation of a page, in `into`.
export async function watch(page, into) {
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      console.error('CSP violation: ' + e.violatedDirective + ' ' + e.blockedURI));
  });
  page.on('console', (m) => { if (m.type() === 'error') into.push('console: ' + m.text()); });
  page.on('pageerror', (e) => into.push('page error: ' + e.message));
  page.setDefaultTimeout(WAIT_MS);
}
