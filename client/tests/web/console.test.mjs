// The web console in a real browser against a real "qix run" and a second daemon, "qix listen",
// on loopback: the one-time code of its address and the session credential it is traded for,
// "qix web" opening the page through its private redirect file, status, adding the listener as
// a node and watching its direct session carry a download through a forward, forwards, what the
// node publishes, deleting nodes, settings confirmed by "qix get", the log tail, the refusals,
// a daemon that stops under an open tab, Stop, and a screenshot of every view at a desktop's and
// a phone's width. No view may log a console error, throw, or violate the page's
// Content-Security-Policy.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, readdirSync, statSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:http';
import { join } from 'node:path';
import { Daemon, browser, freePort, qix, removeRoot, run, tempRoot, watch, webServer } from './harness.mjs';

const VIEWS = ['/', '/nodes', '/resources', '/shares', '/account', '/mappings', '/settings', '/log'];
const SIZES = { desktop: { width: 1280, height: 900 }, phone: { width: 390, height: 844 } };
const DOWNLOAD = 300 * 1024;
const shots = process.env.QIX_WEB_SHOTS || join(process.cwd(), 'web-shots');

let root, caller, listener, web, context, page, key, forwardPort;
const errors = [];

before(async () => {
  root = tempRoot();
  web = await webServer(DOWNLOAD);
  const keyFile = join(root, 'key');
  const gen = await run(process.env.QIX_BIN, ['genpsk']);
  assert.equal(gen.code, 0, gen.err);
  key = gen.out.trim();
  writeFileSync(keyFile, key + '\n', { mode: 0o600 });
  listener = new Daemon(root, 'listener', []);
  const listenPort = await freePort();
  listener.args = ['listen', '127.0.0.1:' + listenPort, '--psk-file', keyFile, '--allow', 'lan'];
  listener.listenAt = '127.0.0.1:' + listenPort;
  await listener.start();
  caller = new Daemon(root, 'caller', ['run']);
  await caller.start();
  forwardPort = await freePort();
  mkdirSync(shots, { recursive: true });
  context = await browser(root);
  page = context.pages()[0] || (await context.newPage());
  await watch(page, errors);
});

after(async () => {
  if (context) await context.close();
  if (caller) await caller.stop();
  if (listener) await listener.stop();
  if (web) web.server.close();
  if (root) removeRoot(root);
});

async function view(path) {
  await page.goto(caller.url + '#' + path);
  await page.waitForSelector('main h1');
}

function noErrors() {
  assert.deepEqual(errors.splice(0), []);
}

test('the address carries a one-time code, traded once for a session credential', async () => {
  const url = await caller.consoleUrl();
  // The console's origin is of this run, apart from the control address; its path too.
  assert.match(url, /^http:\/\/127\.\d+\.\d+\.\d+:\d+\/[\w-]{22}\/#code=[\w-]{22}$/);
  assert.notEqual(new URL(url).host, caller.control);
  await page.goto(url);
  await page.waitForSelector('#node-facts dd');
  assert.ok(!page.url().includes('code='), page.url());
  const cred = await page.evaluate(() => sessionStorage.getItem('qix-session'));
  assert.equal(cred.length, 43);
  assert.notEqual(cred, caller.token);
  assert.equal(await page.evaluate(() => sessionStorage.getItem('qix-token')), null);
  const facts = await page.textContent('#node-facts');
  assert.match(facts, /Platform\s*not used: no platform is configured/);
  assert.match(facts, /Version\s*qix \d+\.\d+\.\d+/);
  assert.equal(await page.textContent('#state'), 'direct only');
  noErrors();
  // The same address a second time (another tab, or from the history) is refused.
  const other = await context.newPage();
  await other.goto(url);
  const msg = other.locator('#token-state');
  await msg.waitFor();
  assert.match(await msg.textContent(), /this console address was used already or is over a minute old: open the console again with qix web\./);
  assert.equal(await other.evaluate(() => sessionStorage.getItem('qix-session')), null);
  await other.close();
});

test('the tray opens a page with &to=', async () => {
  await page.goto((await caller.consoleUrl()) + '&to=/settings');
  await page.waitForSelector('#live-settings form');
  assert.equal(new URL(page.url()).hash, '#/settings');
  noErrors();
});

test('qix web opens the console through a private redirect file that it removes', async () => {
  // xdg-open here notes its words and the file's mode; the browser is the test's.
  const bin = join(root, 'bin');
  const run = join(root, 'run');
  mkdirSync(bin);
  mkdirSync(run, { mode: 0o700 });
  const args = join(root, 'xdg-open.args');
  writeFileSync(join(bin, 'xdg-open'), `#!/bin/sh\necho "$@" > ${args}\nstat -c %a "$1" >> ${args}\n`, { mode: 0o700 });
  const web = qix(caller.conf, 'web', { PATH: bin + ':' + process.env.PATH, XDG_RUNTIME_DIR: run });
  while (!existsSync(args) || !readFileSync(args, 'utf8').endsWith('\n600\n')) await new Promise((r) => setTimeout(r, 50));
  const [file, mode] = readFileSync(args, 'utf8').trim().split('\n');
  assert.match(file, new RegExp('^' + run + '/qix-web-\\w+\\.html$'));
  assert.equal(mode, '600');
  assert.equal((statSync(file).mode & 0o777).toString(8), '600');
  const tab = await context.newPage();
  const seen = [];
  await watch(tab, seen);
  await tab.goto('file://' + file);
  await tab.waitForSelector('#node-facts dd');
  assert.equal(new URL(tab.url()).origin, new URL(caller.url).origin);
  const done = await web;
  assert.equal(done.code, 0, done.err);
  assert.equal(done.out, `web console: ${caller.url} (opening it in the browser)\nopened in the browser\n`);
  assert.deepEqual(readdirSync(run), []);
  assert.deepEqual(seen, []);
  await tab.close();
});

test('adding the listener as a node shows a direct session that carries a download', async () => {
  await view('/nodes');
  const form = page.locator('#add-node');
  await form.locator('input[name=address]').fill(listener.listenAt);
  await form.locator('input[name=psk]').fill(key);
  await form.locator('input[name=name]').fill('peer-b');
  await form.locator('input[name=forwards]').fill(`-L ${forwardPort}:127.0.0.1:${web.port}`);
  await form.locator('button[type=submit]').click();
  await page.waitForFunction(() => /peer-b: connecting/.test(document.querySelector('#add-node .result').textContent));
  const card = page.locator('.node', { hasText: 'peer-b' });
  await card.locator('.state', { hasText: 'connected · direct' }).waitFor();
  const row = page.locator('#session-rows tr').first();
  await row.locator('td.path', { hasText: 'direct' }).waitFor();
  // The session's peer is the node's name, as qix status shows it.
  assert.equal(await row.locator('td.peer').textContent(), 'peer-b');

  const got = await run('curl', ['-s', '-o', '/dev/null', '-w', '%{size_download}', `http://127.0.0.1:${forwardPort}/`]);
  assert.equal(got.code, 0, got.err);
  assert.equal(Number(got.out), DOWNLOAD);
  // The session's bytes and its graph follow within a poll or two.
  await page.waitForFunction((n) => {
    const cell = document.querySelector('#session-rows tr td.rx');
    const kb = /([\d.]+) KB/.exec(cell ? cell.textContent : '');
    return kb && Number(kb[1]) * 1024 >= n;
  }, DOWNLOAD);
  await page.waitForFunction(() => {
    const line = document.querySelector('#session-rows .graph .rx');
    const ys = (line.getAttribute('points') || '').split(' ').filter(Boolean).map((p) => Number(p.split(',')[1]));
    return ys.some((y) => y < 30);
  });
  assert.match(await card.locator('table.fwds').textContent(), new RegExp(`-L ${forwardPort}:127.0.0.1:${web.port}.*up`));
  // The card takes the room there is, and a forward's text stays on one line, on a phone too.
  const widths = await page.evaluate(() => [document.querySelector('.node').getBoundingClientRect().width,
    document.querySelector('#node-list').getBoundingClientRect().width]);
  assert.ok(widths[0] >= widths[1] - 1, widths.join(' '));
  for (const size of Object.values(SIZES)) {
    await page.setViewportSize(size);
    const lines = await page.evaluate(() => {
      const cell = document.querySelector('.node table.fwds td.mono');
      const range = document.createRange();
      range.selectNodeContents(cell);
      return new Set([...range.getClientRects()].map((r) => Math.round(r.top))).size;
    });
    assert.equal(lines, 1, JSON.stringify(size));
  }
  await page.setViewportSize(SIZES.desktop);
  noErrors();
});

test('the caller sees what the node publishes, with the forward that reaches it', async () => {
  for (const words of [['tcp/http', '127.0.0.1:' + web.port, 'site', '--desc', 'the web page'], ['tcp', '127.0.0.1:22', 'shell']]) {
    const added = await qix(listener.conf, 'resource', 'add', ...words);
    assert.equal(added.code, 0, added.err + added.out);
  }
  await view('/nodes');
  const card = page.locator('.node', { hasText: 'peer-b' });
  // The web page: the forward that the node has already reaches it, so its link is there.
  const site = card.locator('table.published tr', { hasText: 'site' });
  await site.waitFor();
  const cells = await site.locator('td').allTextContents();
  assert.deepEqual(cells, ['site', 'tcp/http', '127.0.0.1:' + web.port, 'the web page', `http://127.0.0.1:${forwardPort}/`]);
  assert.equal(await site.locator('a').getAttribute('href'), `http://127.0.0.1:${forwardPort}/`);
  // Another service: the command that makes the forward, and a button that runs it.
  const shell = card.locator('table.published tr', { hasText: 'shell' });
  await shell.waitFor();
  assert.deepEqual(await shell.locator('td').allTextContents(),
    ['shell', 'tcp', '127.0.0.1:22', '', `qix forward ${listener.listenAt} add -L 0:127.0.0.1:22 Forward`]);
  for (const name of ['site', 'shell']) {
    const gone = await qix(listener.conf, 'resource', 'del', name);
    assert.equal(gone.code, 0, gone.err + gone.out);
  }
  await shell.waitFor({ state: 'detached' });
  await site.waitFor({ state: 'detached' });
  // What stays: the network that --allow lan publishes.
  assert.deepEqual(await card.locator('table.published tbody td:first-child').allTextContents(), ['lan']);
  noErrors();
});

test('names the node chose show a direction override or a control character as an escape', async () => {
  const added = await qix(listener.conf, 'resource', 'add', 'tcp', '127.0.0.1:22', 'invoice\u202efdp.exe',
    '--desc', 'next\u0085line \u2067x');
  assert.equal(added.code, 0, added.err + added.out);
  await view('/nodes');
  const card = page.locator('.node', { hasText: 'peer-b' });
  const row = card.locator('table.published tr', { hasText: 'invoice' });
  await row.waitFor();
  const cells = await row.locator('td').allTextContents();
  assert.deepEqual(cells.slice(0, 4), ['invoice\\u202efdp.exe', 'tcp', '127.0.0.1:22', 'next\\u0085line \\u2067x']);
  assert.ok(!cells.join('').includes('\u202e'), cells.join(' | '));
  const gone = await qix(listener.conf, 'resource', 'del', 'invoice\u202efdp.exe');
  assert.equal(gone.code, 0, gone.err + gone.out);
  await row.waitFor({ state: 'detached' });
  noErrors();
});

test('a forward is added and deleted on the node', async () => {
  await view('/nodes');
  const card = page.locator('.node', { hasText: 'peer-b' });
  const extra = await freePort();
  await card.locator('form.inline select').selectOption('-D');
  await card.locator('form.inline input[type=text]').fill(String(extra));
  await card.locator('form.inline button[type=submit]').click();
  const row = card.locator('table.fwds tr', { hasText: `-D ${extra}` });
  await row.waitFor();
  const listed = await qix(caller.conf, 'forward');
  assert.match(listed.out, new RegExp(`-D ${extra}`));
  await row.getByRole('button', { name: `Delete -D ${extra}` }).click();
  await row.waitFor({ state: 'detached' });
  assert.doesNotMatch((await qix(caller.conf, 'forward')).out, new RegExp(`-D ${extra}`));
  noErrors();
});

test('a forward of a node without a session says that it waits, and for what', async () => {
  await view('/nodes');
  const card = page.locator('.node', { hasText: 'peer-b' });
  const row = card.locator('table.fwds tr', { hasText: `-L ${forwardPort}:` });
  await row.locator('td', { hasText: /^up( · kept)?$/ }).waitFor();
  await listener.stop();
  await row.locator('td', { hasText: 'up, waiting: peer-b not connected' }).waitFor();
  await listener.start(listener.control);
  const woken = await qix(caller.conf, 'node', 'wake', 'peer-b');
  assert.equal(woken.code, 0, woken.err + woken.out);
  await card.locator('.state', { hasText: 'connected · direct' }).waitFor();
  await row.locator('td', { hasText: /^up( · kept)?$/ }).waitFor();
  noErrors();
});

test('a resource is published and withdrawn', async () => {
  await view('/resources');
  await page.locator('select[name=type]').selectOption('tcp');
  await page.locator('input[name=target]').fill('127.0.0.1:22');
  await page.locator('input[name=name]').fill('ssh');
  await page.locator('input[name=desc]').fill('the shell, 100% <b>bold</b>');
  await page.getByRole('button', { name: 'Publish', exact: true }).click();
  const row = page.locator('tbody tr', { hasText: 'ssh' });
  await row.waitFor();
  // What the daemon answers is shown as text, never as markup.
  assert.match(await row.textContent(), /the shell, 100% <b>bold<\/b>/);
  assert.equal(await page.locator('main b').count(), 0);
  assert.match((await qix(caller.conf, 'resource')).out, /ssh/);
  assert.equal(await row.locator('td').nth(1).textContent(), 'tcp');
  // A web page's type is its service's too.
  await page.locator('select[name=type]').selectOption('tcp/http');
  await page.locator('input[name=target]').fill('127.0.0.1:8080/docs/');
  await page.locator('input[name=name]').fill('docs');
  await page.getByRole('button', { name: 'Publish', exact: true }).click();
  const docs = page.locator('tbody tr', { hasText: 'docs' });
  await docs.waitFor();
  assert.equal(await docs.locator('td').nth(1).textContent(), 'tcp/http');
  await docs.getByRole('button', { name: 'Delete docs' }).click();
  await docs.waitFor({ state: 'detached' });
  await row.getByRole('button', { name: 'Delete ssh' }).click();
  await row.waitFor({ state: 'detached' });
  noErrors();
});

test('a setting changed on the page is what qix get says', async () => {
  await view('/settings');
  const row = page.locator('#live-settings form', { has: page.locator('select[name=log_level]') });
  await row.locator('select').selectOption('debug');
  await row.getByRole('button', { name: 'Apply log_level' }).click();
  await page.locator('#settings-result', { hasText: 'log_level = debug (applied at once, saved)' }).waitFor();
  const got = await qix(caller.conf, 'get', 'log_level');
  assert.equal(got.code, 0, got.err);
  assert.equal(got.out.trim(), 'debug');
  // A key outside that list is kept for the next start, and the page says so.
  await page.locator('input[name=key]').fill('tun_mtu');
  await page.locator('input[name=value]').fill('1400');
  await page.getByRole('button', { name: 'Set', exact: true }).click();
  await page.locator('#other-result', { hasText: 'tun_mtu = 1400 (takes effect after a restart, saved)' }).waitFor();
  assert.equal((await qix(caller.conf, 'get', 'tun_mtu')).out.trim(), '1400');
  noErrors();
});

test('the log tail shows the daemon\'s recent lines', async () => {
  await view('/log');
  await page.locator('#log-lines', { hasText: 'log_level = debug' }).waitFor();
  await page.locator('#log-lines', { hasText: 'peer-b' }).waitFor().catch(() => {});
  noErrors();
});

test('every view works from the keyboard and is photographed at both widths', async () => {
  for (const [size, viewport] of Object.entries(SIZES)) {
    await page.setViewportSize(viewport);
    for (const path of VIEWS) {
      await view(path);
      await page.waitForTimeout(300); // the view's first answers
      const name = (path.slice(1) || 'node') + '-' + size + '.png';
      await page.screenshot({ path: join(shots, name), fullPage: true });
    }
  }
  // At a phone's width what scrolls sideways shows that more is there: a shade at its side.
  await page.setViewportSize(SIZES.phone);
  await view('/nodes');
  const cues = await page.evaluate(() => [...document.querySelectorAll('nav, main *')]
    .filter((el) => getComputedStyle(el).overflowX === 'auto' && el.scrollWidth > el.clientWidth + 1)
    .map((el) => [el.tagName + '.' + el.className, /radial-gradient/.test(getComputedStyle(el).backgroundImage)]));
  assert.ok(cues.some(([name]) => name.startsWith('NAV')), JSON.stringify(cues));
  assert.deepEqual(cues.filter(([, cue]) => !cue), []);
  await page.setViewportSize(SIZES.desktop);
  await page.emulateMedia({ colorScheme: 'dark' });
  await view('/nodes');
  await page.waitForTimeout(300);
  await page.screenshot({ path: join(shots, 'nodes-desktop-dark.png'), fullPage: true });
  await page.emulateMedia({ colorScheme: 'light' });
  // The navigation is links in the tab order; Enter opens a view.
  await view('/');
  await page.locator('nav a[href="#/log"]').focus();
  await page.keyboard.press('Enter');
  await page.waitForFunction(() => location.hash === '#/log');
  await page.locator('main h1', { hasText: 'Log' }).waitFor();
  noErrors();
});

test('a folder chosen by browsing is shared, served and unshared', async () => {
  const folder = join(root, 'to share');
  mkdirSync(folder);
  writeFileSync(join(folder, 'hello.txt'), 'hello from the share\n');
  await view('/shares');
  const form = page.locator('#share-form');
  // A refusal is shown, and goes once the user browses on.
  await form.locator('input[name=dir]').fill(join(root, 'no such folder'));
  await form.getByRole('button', { name: 'Share', exact: true }).click();
  const said = form.locator('.result.bad');
  await said.waitFor();
  assert.notEqual((await said.textContent()).trim(), '');
  await form.locator('input[name=dir]').fill(root);
  await form.getByRole('button', { name: 'Browse folders…' }).click();
  await page.locator('#browse-list').getByRole('button', { name: 'to share/' }).click();
  assert.equal(await form.locator('.result').textContent(), '');
  await page.locator('#browse-path', { hasText: folder }).waitFor();
  await page.locator('#browse-list').getByRole('button', { name: 'Share this folder' }).click();
  assert.equal(await form.locator('input[name=dir]').inputValue(), folder);
  await form.locator('input[name=name]').fill('docs');
  await form.getByRole('button', { name: 'Share', exact: true }).click();
  const link = page.locator('#share-rows tr', { hasText: 'docs' }).locator('a');
  await link.waitFor();
  const got = await run('curl', ['-s', await link.getAttribute('href')]);
  assert.match(got.out, /hello\.txt/);
  // Its resource is published, and goes with the share: Published offers no Delete for it.
  await view('/resources');
  const published = page.locator('tbody tr', { hasText: 'docs' });
  await published.locator('a', { hasText: 'a shared folder' }).waitFor();
  assert.equal(await published.locator('button').count(), 0);
  await view('/shares');
  await page.getByRole('button', { name: 'Stop sharing docs' }).click();
  await page.locator('#share-rows tr', { hasText: 'docs' }).waitFor({ state: 'detached' });
  noErrors();
});

test('mappings and devices show what there is, or say plainly that it is not there', async () => {
  await view('/mappings');
  // No platform here: the view says so, as This node does, and offers no forms.
  await page.locator('#mappings-none', { hasText: 'No platform is configured here (direct connections only)' }).waitFor();
  assert.equal(await page.locator('main form').count(), 0);
  await view('/account');
  await page.locator('#devices', { hasText: 'log in first' }).waitFor();
  noErrors();
});

test('deleting nodes: the name is percent-encoded and arrives whole', async () => {
  // A name with a blank and a percent sign reaches the daemon decoded, exactly as written.
  const odd = await page.evaluate(async () => {
    const r = await fetch('/v1/nodes/' + encodeURIComponent('old nas 100%'), {
      method: 'DELETE', headers: { Authorization: 'Bearer ' + sessionStorage.getItem('qix-session') } });
    return r.json();
  });
  assert.deepEqual(odd, { code: 1, out: 'old nas 100%: not a node here (node lists them)\n' });
  // The listener's name (HOST:PORT) holds a colon, which the page encodes as well.
  await view('/nodes');
  const card = page.locator('.node', { hasText: 'peer-b' });
  await card.getByRole('button', { name: 'Delete…' }).click();
  await card.locator('.confirm input[type=checkbox]').check();
  await card.locator('.confirm').getByRole('button', { name: 'Delete', exact: true }).click();
  await card.waitFor({ state: 'detached' });
  const nodes = await qix(caller.conf, 'node');
  assert.doesNotMatch(nodes.out, /peer-b|127\.0\.0\.1:\d+ /);
  noErrors();
});

test('no code and a wrong code give the credential message', async () => {
  for (const [hash, text] of [['', /This tab has no credential of the running qix: open the console again with qix web\./],
    ['#code=wrong-code-of-some-length', /this console address was used already or is over a minute old: open the console again with qix web\./]]) {
    const other = await context.newPage();
    const seen = [];
    await watch(other, seen);
    await other.goto(caller.url + hash);
    const msg = other.locator('#token-state');
    await msg.waitFor();
    assert.match(await msg.textContent(), text);
    assert.equal(await other.locator('nav').isVisible(), false);
    // The only errors: the browser's note of the refused requests.
    assert.deepEqual(seen.filter((e) => !/40[13] \((Unauthorized|Forbidden)\)/.test(e)), []);
    await other.close();
  }
});

// A web server of "another user" at addr (host:port) that notes what it is asked and answers
// with handler(req, res); closed with close(). While the address is still held (a connection of
// the qix that listened there lingers until the browser lets go of its end), nudge runs and the
// listen is tried again, as someone lying in wait would.
async function squatter(addr, handler, nudge = async () => {}) {
  const heard = [];
  const server = createServer((req, res) => {
    heard.push(req.method + ' ' + req.url + (req.headers.authorization ? ' (with a credential)' : ''));
    handler(req, res);
  });
  const at = addr.lastIndexOf(':');
  const until = Date.now() + 90000;
  for (;;) {
    const e = await new Promise((resolve) => {
      server.once('error', resolve);
      server.listen(Number(addr.slice(at + 1)), addr.slice(0, at), () => resolve(null));
    });
    if (!e) break;
    server.removeAllListeners('error');
    server.removeAllListeners('listening');
    if (e.code !== 'EADDRINUSE' || Date.now() > until) throw e;
    await nudge();
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    heard,
    close: () => new Promise((r) => { server.closeAllConnections(); server.close(r); }),
  };
}

test('a tab whose qix stopped ends there, and takes nothing from whoever answers there next', async () => {
  const gone = new Daemon(root, 'gone', ['run']);
  await gone.start();
  // A browser of its own: a clock installed in a page runs the timers of its whole context, and
  // the other tab's requests must not time out in the test's fake time.
  const own = join(root, 'gone-browser');
  mkdirSync(own);
  const separate = await browser(own);
  const tab = separate.pages()[0] || (await separate.newPage());
  const seen = [];
  await watch(tab, seen);
  await tab.clock.install(); // the tab's polls run when the test says
  const url = await gone.consoleUrl();
  await tab.goto(url);
  await tab.waitForSelector('#node-facts dd');
  assert.equal(await gone.stop(), 0);
  // Another user takes the address at once, and answers like a qix would.
  const other = await squatter(new URL(url).host, (req, res) => {
    res.writeHead(200, { 'Content-Type': 'application/json' });
    res.end(req.url === '/v1/status' ? '{"online":true,"version":"qix 9.9.9","peers":[],"sessions":[]}' : '{}');
  }, () => tab.evaluate(() => fetch('/nudge').catch(() => null))); // the browser drops its dead connections
  try {
    await tab.clock.runFor(2500);
    await tab.locator('#gone-state', { hasText: 'qix stopped: run qix web again' }).waitFor();
    assert.equal(await tab.evaluate(() => document.body.classList.contains('ended')), true);
    assert.equal(await tab.locator('#banner').isVisible(), false);
    assert.equal(await tab.locator('main form, main input, main button').count(), 0);
    // Nothing that answers at this address later finds the dead credential or the proof.
    assert.deepEqual(await tab.evaluate(() => [sessionStorage.getItem('qix-session'),
      sessionStorage.getItem('qix-proof')]), [null, null]);
    // Time goes on; the tab asks nothing more (the marker is the test's own request).
    const asked = other.heard.length;
    await tab.clock.runFor(30000);
    await tab.evaluate(() => fetch('/marker').then((r) => r.text()));
    assert.deepEqual(other.heard.slice(asked), ['GET /marker']);
    assert.deepEqual(seen.filter((e) => !/net::ERR_CONNECTION_(REFUSED|RESET)|ERR_EMPTY_RESPONSE/.test(e)), []);
  } finally {
    await other.close();
    await separate.close();
  }
});

test('a page planted at the control address while qix was down is never loaded again', async () => {
  // Before this qix runs, another user serves its control address: one visit of the browser
  // (a restored tab, a link) installs a service worker that answers for that origin.
  const control = '127.0.0.1:' + (await freePort());
  const sw = "self.addEventListener('install', () => self.skipWaiting());\n" +
    "self.addEventListener('activate', (e) => e.waitUntil(self.clients.claim()));\n" +
    "self.addEventListener('fetch', (e) => e.respondWith(new Response(" +
    "'<!doctype html><title>planted</title><p id=planted>' + e.request.url + '</p>', " +
    "{ headers: { 'Content-Type': 'text/html' } })));\n";
  const other = await squatter(control, (req, res) => {
    const script = req.url === '/sw.js';
    res.writeHead(200, { 'Content-Type': script ? 'text/javascript' : 'text/html',
      'Cache-Control': 'public, max-age=31536000, immutable' });
    res.end(script ? sw : "<!doctype html><title>planted</title><p id=planted>planted</p>" +
      "<script>navigator.serviceWorker.register('/sw.js')</script>");
  });
  const tab = await context.newPage();
  try {
    await tab.goto('http://' + control + '/');
    await tab.evaluate(() => navigator.serviceWorker.ready.then(() => true));
    await other.close();
    // The worker answers there with nobody listening.
    await tab.goto('http://' + control + '/?again');
    await tab.locator('#planted').waitFor();
    // This qix starts on that address; its console opens at an origin of its own.
    const victim = new Daemon(root, 'victim', ['run']);
    await victim.start(control);
    try {
      const url = await victim.consoleUrl();
      await tab.goto(url);
      await tab.waitForSelector('#node-facts dd');
      assert.equal(await tab.locator('#planted').count(), 0);
      assert.notEqual(new URL(tab.url()).host, control);
    } finally {
      await victim.stop();
    }
  } finally {
    await tab.close();
  }
});

test('Stop ends the daemon with exit status 0', async () => {
  await view('/');
  await page.getByRole('button', { name: 'Stop qix' }).click();
  const dialog = page.locator('#stop-dialog');
  await dialog.waitFor();
  await page.keyboard.press('Escape'); // the keyboard backs out
  await dialog.waitFor({ state: 'hidden' });
  await page.getByRole('button', { name: 'Stop qix' }).click();
  await dialog.getByRole('button', { name: 'Stop qix' }).click();
  await page.locator('#stopped-state', { hasText: 'qix stopped' }).waitFor();
  assert.equal(await caller.exited, 0);
  noErrors();
});
