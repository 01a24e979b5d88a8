// The web console: a shell of header, navigation and one view at a time, fed by a poll of the
// status document every two seconds. Views are modules under views/ that mount into the main
// area and hear every new status document.
import { call, cmd, takeCode, hasCredential, forget, CodeRefused, Unauthorized, Unreachable } from './api.js';
import { h, clear, setText } from './dom.js';
import { SAMPLES } from './graph.js';
import overview from './views/overview.js';
import nodes from './views/nodes.js';
import resources from './views/resources.js';
import shares from './views/shares.js';
import account from './views/account.js';
import mappings from './views/mappings.js';
import settings from './views/settings.js';
import log from './views/log.js';

const POLL_MS = 2000;
const WHY_MS = 10000; // how often the reason for being offline is asked again

const VIEWS = [
  ['/', 'This node', overview],
  ['/nodes', 'Nodes', nodes],
  ['/resources', 'Published', resources],
  ['/shares', 'Shares', shares],
  ['/account', 'Account', account],
  ['/mappings', 'Mappings', mappings],
  ['/settings', 'Settings', settings],
  ['/log', 'Log', log],
];

// What the views share: the latest status document, each session's throughput samples, and
// the server line of the status text while the node is offline.
const ctx = {
  status: null,
  rates: new Map(), // session id -> {t, tx, rx, samples: [{tx, rx}]}
  why: '',
  refresh: () => poll(),
  fail: (e) => fail(e),
};

let current = null; // {path, view}
let timer = 0;
let ended = false;
let whyAt = -Infinity;
const main = document.getElementById('main');
const banner = document.getElementById('banner');
const pill = document.getElementById('state');

function route() {
  const path = location.hash.replace(/^#/, '') || '/';
  return VIEWS.find((v) => v[0] === path) || VIEWS[0];
}

function show() {
  if (ended) return;
  const [path, title, view] = route();
  if (current && current.path === path) return;
  if (current && current.view.leave) current.view.leave();
  for (const a of document.querySelectorAll('nav a'))
    if (a.getAttribute('href') === '#' + path) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  clear(main);
  main.append(h('h1', { text: title, tabindex: '-1' }));
  current = { path, view: view(main, ctx) };
  document.title = title + ' · qix';
  if (ctx.status) current.view.update(ctx.status);
}

function track(status) {
  const now = performance.now();
  const seen = new Set();
  for (const s of status.sessions || []) {
    seen.add(s.id);
    let r = ctx.rates.get(s.id);
    if (!r) ctx.rates.set(s.id, (r = { t: now, tx: s.tx_bytes, rx: s.rx_bytes, samples: [] }));
    const dt = (now - r.t) / 1000;
    if (dt > 0.2) {
      r.samples.push({ tx: Math.max(0, s.tx_bytes - r.tx) / dt, rx: Math.max(0, s.rx_bytes - r.rx) / dt });
      if (r.samples.length > SAMPLES) r.samples.shift();
      Object.assign(r, { t: now, tx: s.tx_bytes, rx: s.rx_bytes });
    }
  }
  for (const id of ctx.rates.keys()) if (!seen.has(id)) ctx.rates.delete(id);
}

async function askWhy(status) {
  if (status.online) {
    ctx.why = '';
    return;
  }
  if (performance.now() - whyAt < WHY_MS) return;
  whyAt = performance.now();
  const r = await cmd('status');
  const line = r.out.split('\n').find((l) => l.startsWith('server:'));
  ctx.why = line ? line.replace(/^server:\s*/, '') : '';
}

function showState(status) {
  const direct = !status.online && /^none/.test(ctx.why);
  pill.className = 'pill ' + (status.online ? 'on' : direct ? '' : 'off');
  setText(pill, status.online ? 'online' : direct ? 'direct only' : 'offline');
}

async function poll() {
  clearTimeout(timer);
  if (ended) return;
  try {
    const r = await call('GET', '/v1/status');
    if (r.status !== 200 || !r.data) {
      // qix answered, but not with its status (busy): asked again at the next poll.
      banner.hidden = false;
      setText(banner, 'qix answered ' + r.status + ' to its status; asking again…');
      timer = setTimeout(poll, POLL_MS);
      return;
    }
    await askWhy(r.data);
    ctx.status = r.data;
    track(r.data);
    banner.hidden = true;
    showState(r.data);
    if (current) current.view.update(r.data);
    timer = setTimeout(poll, POLL_MS);
  } catch (e) {
    if (!(e instanceof Unauthorized || e instanceof Unreachable)) timer = setTimeout(poll, POLL_MS);
    fail(e);
  }
}

// A failure of any request ends the console: a 401 with the credential message; no answer means
// that qix stopped, and its credential died with it (the page asks nothing more of whoever
// listens at this address next).
function fail(e) {
  if (e instanceof Unauthorized) return endWith(credentialMessage());
  if (!(e instanceof Unreachable)) throw e;
  if (ended) return;
  endWith(h('section.notice.bad', { id: 'gone-state', role: 'alert' },
    h('h1', { text: 'qix stopped: run qix web again' }),
    h('p', {}, 'qix does not answer at this address any more. Once it runs again, open the console with ',
      h('code', { text: 'qix web' }), '.')));
}

function credentialMessage(why) {
  return h('section.notice.bad', { id: 'token-state', role: 'alert' },
    h('h1', { text: 'Not allowed' }),
    h('p', {}, why || 'This tab has no credential of the running qix', ': open the console again with ',
      h('code', { text: 'qix web' }), '.'),
    h('p.hint', { text: 'Each address that qix web opens works once, within a minute; the tab it opens stays allowed until qix stops.' }));
}

// Ends the console: no more polling, the views are left, only the message stays.
function endWith(message) {
  ended = true;
  forget();
  clearTimeout(timer);
  if (current && current.view.leave) current.view.leave();
  current = null;
  document.body.classList.add('ended');
  banner.hidden = true;
  pill.className = 'pill off';
  setText(pill, message.id === 'token-state' ? 'no access' : 'stopped');
  clear(main).append(message);
}

function stopControls() {
  const button = document.getElementById('stop');
  const dialog = document.getElementById('stop-dialog');
  const confirm = document.getElementById('stop-confirm');
  const cancel = document.getElementById('stop-cancel');
  button.addEventListener('click', () => {
    dialog.showModal();
    cancel.focus();
  });
  cancel.addEventListener('click', () => dialog.close());
  confirm.addEventListener('click', async () => {
    dialog.close();
    try {
      const r = await call('POST', '/v1/stop');
      if (r.status !== 200) throw new Error((r.data && r.data.error) || 'status ' + r.status);
      endWith(h('section.notice', { id: 'stopped-state', role: 'status' },
        h('h1', { text: 'qix stopped' }),
        h('p', {}, 'Start it again with ', h('code', { text: 'qix start' }), ' or ', h('code', { text: 'qix run' }),
          ', then open the console with ', h('code', { text: 'qix web' }), '.')));
    } catch (e) {
      if (e instanceof Unauthorized || e instanceof Unreachable) return fail(e);
      banner.hidden = false;
      setText(banner, 'qix did not stop: ' + e.message);
    }
  });
}

async function start() {
  const nav = document.getElementById('nav');
  for (const [path, title] of VIEWS) nav.append(h('a', { href: '#' + path, text: title }));
  stopControls();
  try {
    await takeCode();
  } catch (e) {
    if (e instanceof CodeRefused) return endWith(credentialMessage(e.message.replace(/: open the console again with qix web$/, '')));
    return fail(e);
  }
  if (!hasCredential()) return endWith(credentialMessage());
  window.addEventListener('hashchange', async () => {
    // A new address with a code (the tray opening a page in this tab): trade it, start afresh.
    if (/(^#|&)code=/.test(location.hash)) {
      try {
        await takeCode();
        location.reload();
      } catch (e) {
        if (e instanceof CodeRefused) endWith(credentialMessage(e.message.replace(/: open the console again with qix web$/, '')));
        else fail(e);
      }
    } else show();
  });
  show();
  poll();
}

start();
