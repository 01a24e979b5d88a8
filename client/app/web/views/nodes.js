// Nodes and their sessions: every node of the peer table with its state, path and forwards
// (add and delete), adding and deleting nodes, and each session's path, round-trip time, bytes
// and a live graph of its throughput.
import { call, cmd, errorText } from '../api.js';
import { h, field, report, setText, shown, syncList } from '../dom.js';
import { bytes, duration, pathName, rate } from '../format.js';
import { drawGraph, makeGraph } from '../graph.js';
import { resourceType, target } from './resources.js';

const KIND_FLAG = { local: '-L', remote: '-R', socks: '-D' };

function forwardText(m) {
  const flag = KIND_FLAG[m.kind] || '-' + m.kind;
  if (m.spec !== undefined) return flag + ' ' + m.spec;
  const listen = (m.listen_host && m.listen_host !== '127.0.0.1' ? m.listen_host + ':' : '') + m.port;
  const udp = m.proto === 'udp' ? '/udp' : '';
  if (m.target_host === undefined) return flag + ' ' + listen + udp;
  return flag + ' ' + listen + ':' + m.target_host + ':' + m.target_port + udp;
}

function nodeTitle(p) {
  return p.label ? p.label + ' (' + p.name + ')' : p.name;
}

function nodeNotes(p) {
  const notes = [p.source, p.connect === 'keep' ? 'always connected' : p.connect.replace('_', ' ')];
  if (p.need_password) notes.push(p.password_wrong ? 'the password was wrong' : 'needs a pairing password');
  if (p.pairing_lost) notes.push('the pairing was lost');
  if (p.need_account) notes.push('needs an account grant');
  if (p.nick) notes.push('“' + shown(p.nick) + '”');
  return notes.join(' · ');
}

// A resource that a -L forward reaches: a TCP service at HOST:PORT (a web page or a share too).
function forwardable(r) {
  return (r.type || 'tcp') === 'tcp' && /^[^\s/]+:\d+$/.test(r.target || '');
}

// The -L spec that reaches a resource from a free port here (0: the system chooses one; the
// forward's row then shows it), since the resource's own port may be taken on this computer.
function specFor(r) {
  return '0:' + r.target;
}

// A forward of this node that reaches the resource already: its local port, or null.
function forwardTo(p, r) {
  const i = r.target.lastIndexOf(':');
  const host = r.target.slice(0, i).replace(/^\[|\]$/g, '');
  const port = Number(r.target.slice(i + 1));
  const m = (p.mappings || []).find((f) => f.kind === 'local' && f.proto !== 'udp' &&
    f.target_host === host && f.target_port === port && /^up/.test(f.status || ''));
  return m ? m : null;
}

// What the node publishes: each resource with, for one a forward reaches, the command that
// makes that forward (and a button that does), and once a forward is up an http(s) resource's
// link through it.
function publishedRow() {
  return h('tr', {}, h('td'), h('td'), h('td.mono'), h('td'), h('td'));
}

function updatePublished(row, r, p, card) {
  const [name, type, tgt, desc, act] = row.children;
  // What the node publishes is its own choice of words.
  setText(name, shown(r.name));
  setText(type, shown(resourceType(r)));
  setText(tgt, shown(target(r)));
  setText(desc, shown(r.desc || ''));
  const key = JSON.stringify([p.name, r.target, r.svc || '', r.path || '', (p.mappings || []).map((m) => [m.port, m.status])]);
  if (act.dataset.shown === key) return;
  act.dataset.shown = key;
  act.replaceChildren();
  if (!forwardable(r)) return;
  const fwd = forwardTo(p, r);
  if (fwd && (r.svc === 'http' || r.svc === 'https')) {
    const host = fwd.listen_host && fwd.listen_host !== '0.0.0.0' ? fwd.listen_host : '127.0.0.1';
    const url = r.svc + '://' + host + ':' + fwd.port + (r.path || '/');
    act.append(h('a', { href: url, target: '_blank', rel: 'noopener noreferrer', text: url }));
    return;
  }
  if (fwd) {
    act.append(h('span', { text: 'forwarded here to port ' + fwd.port }));
    return;
  }
  const spec = specFor(r);
  act.append(h('code', { text: 'qix forward ' + p.name + ' add -L ' + spec }), ' ',
    h('button.small', { type: 'button', text: 'Forward', 'aria-label': 'Forward to ' + shown(r.name),
      on: { click: () => card.addForward('-L', spec) } }));
}

// One node's card: state, forwards with delete, a form to add one, what it publishes, and
// delete with confirmation.
function nodeCard(p, ctx) {
  const state = h('p.state');
  const notes = h('p.hint');
  const fwds = h('tbody');
  const published = h('tbody');
  const noPublished = h('p.hint', { text: 'It publishes nothing that this node may see.' });
  const result = h('p.result', { role: 'status' });
  const kind = h('select', { 'aria-label': 'Kind of forward' },
    h('option', { value: '-L', text: '-L local port to a target there' }),
    h('option', { value: '-R', text: '-R port there to a target here' }),
    h('option', { value: '-D', text: '-D SOCKS5 proxy' }));
  const spec = h('input', { type: 'text', placeholder: '8080:127.0.0.1:80', 'aria-label': 'Forward', autocomplete: 'off', required: true });
  const keep = h('input', { type: 'checkbox', checked: p.saved });
  const forget = h('input', { type: 'checkbox' });
  const confirm = h('div.confirm', { hidden: true, role: 'group', 'aria-label': 'Delete this node' },
    h('span', { text: 'Delete this node and end its session?' }),
    h('label.check', {}, forget, 'also forget its name, nick and key'),
    h('button.danger.really', { type: 'button', text: 'Delete', on: { click: () => del() } }),
    h('button', { type: 'button', text: 'Cancel', on: { click: () => { confirm.hidden = true; } } }));
  const card = h('article.card.node', {},
    h('header.row', {}, h('h3'),
      h('button.ask', { type: 'button', text: 'Delete…', on: { click: () => { confirm.hidden = false; confirm.querySelector('.really').focus(); } } })),
    confirm, state, notes,
    h('div.scroll', {}, h('table.fwds', {}, h('caption', { text: 'Forwards' }),
      h('thead', {}, h('tr', {}, ['Forward', 'State', 'Connections', ''].map((t) => h('th', { scope: 'col', text: t })))),
      fwds)),
    h('form.inline', { on: { submit: (e) => { e.preventDefault(); add(); } } },
      kind, spec, h('label.check', {}, keep, 'keep'), h('button', { type: 'submit', text: 'Add forward' })),
    result,
    h('div.scroll', {}, h('table.published', {}, h('caption', { text: 'Published there' }),
      h('thead', {}, h('tr', {}, ['Name', 'Type', 'Target', 'Description', 'Reach it'].map((t) => h('th', { scope: 'col', text: t })))),
      published)),
    noPublished);
  let cur = p;

  async function run(work, done) {
    report(result, null, 'working…');
    try {
      const r = await work();
      report(result, r.code === 0, r.out.trim() || (r.code === 0 ? 'done' : 'failed'));
      if (done && r.code === 0) done();
      ctx.refresh();
    } catch (e) {
      ctx.fail(e);
    }
  }
  function add(k, text) {
    const words = ['forward', cur.name, 'add', k || kind.value, text || spec.value.trim()];
    if (keep.checked) words.push('--save');
    run(() => cmd(...words), () => { if (!text) spec.value = ''; });
  }
  card.addForward = (k, text) => add(k, text);
  async function del() {
    confirm.hidden = true;
    run(async () => {
      const r = await call('DELETE', '/v1/nodes/' + encodeURIComponent(cur.name) + (forget.checked ? '?forget=1' : ''));
      return r.status === 200 && r.data ? r.data : { code: -1, out: errorText(r) };
    });
  }
  card.removeForward = (m) => run(() => cmd('forward', 'del', String(m.id)));
  card.refresh = (np) => {
    cur = np;
    setText(card.querySelector('h3'), nodeTitle(np));
    setText(state, np.status + (np.path ? ' · ' + pathName(np.path) : ''));
    state.className = 'state ' + (np.status === 'connected' ? 'ok' : '');
    setText(notes, nodeNotes(np));
    syncList(fwds, np.mappings || [], (m) => m.id, (m) => h('tr', {},
      h('td.mono'), h('td'), h('td'),
      h('td', {}, h('button.small', { type: 'button', text: 'Delete', on: { click: () => card.removeForward(m) } }))),
    (row, m) => {
      const [text, st, conns, act] = row.children;
      setText(text, forwardText(m));
      setText(st, m.status + (m.saved ? ' · kept' : ''));
      setText(conns, m.conns + (m.refused ? ', ' + m.refused + ' refused (' + m.refused_why + ')' : ''));
      act.firstChild.setAttribute('aria-label', 'Delete ' + forwardText(m));
    });
    const res = Array.isArray(np.resources) ? np.resources : [];
    noPublished.hidden = res.length > 0;
    published.parentElement.hidden = res.length === 0;
    syncList(published, res, (r) => r.name, publishedRow, (row, r) => updatePublished(row, r, np, card));
  };
  return card;
}

function addForm(ctx) {
  const address = h('input', { type: 'text', name: 'address', required: true, autocomplete: 'off', placeholder: '192.168.1.20:9850 or 123456789' });
  const psk = h('input', { type: 'password', name: 'psk', autocomplete: 'off' });
  const password = h('input', { type: 'password', name: 'password', autocomplete: 'off' });
  const name = h('input', { type: 'text', name: 'name', autocomplete: 'off', placeholder: 'nas' });
  const forwards = h('input', { type: 'text', name: 'forwards', autocomplete: 'off', placeholder: '-L 8080:127.0.0.1:80 -D 1080' });
  const keep = h('input', { type: 'checkbox', name: 'keep', checked: true });
  const result = h('p.result', { role: 'status' });
  const form = h('form.card.add-node', { id: 'add-node', on: { submit: (e) => { e.preventDefault(); submit(); } } },
    h('h2', { text: 'Add a node' }),
    h('div.grid', {},
      field('Address', address, 'a device number, a saved name, or HOST:PORT of a qix listen'),
      field('Pre-shared key', psk, 'for HOST:PORT: the key of qix genpsk'),
      field('Pairing password', password, 'for a device number that is not paired yet'),
      field('Name', name, 'optional: a short name for it'),
      field('Forwards', forwards, 'optional: -L, -R, -D as on the command line')),
    h('div.row', {}, h('label.check', {}, keep, 'keep it for the next start'),
      h('button.primary', { type: 'submit', text: 'Add node' })),
    result);

  async function submit() {
    const words = [address.value.trim()];
    const bad = [[address, 'Address'], [psk, 'Pre-shared key'], [password, 'Pairing password'], [name, 'Name']]
      .find(([el]) => /\s/.test(el.value.trim()));
    if (bad) return report(result, false, bad[1] + ': no blanks');
    if (psk.value.trim()) words.push('--psk', psk.value.trim());
    if (password.value.trim()) words.push('-p', password.value.trim());
    if (name.value.trim()) words.push('--name', name.value.trim());
    if (forwards.value.trim()) words.push(forwards.value.trim());
    report(result, null, 'adding…');
    try {
      const r = await call('POST', '/v1/nodes', { node: words.join(' '), save: keep.checked });
      if (r.status === 200 && r.data) {
        report(result, r.data.code === 0, r.data.out.trim());
        if (r.data.code === 0) for (const el of [address, psk, password, name, forwards]) el.value = '';
      } else report(result, false, errorText(r));
      ctx.refresh();
    } catch (e) {
      ctx.fail(e);
    }
  }
  return form;
}

function sessionRow() {
  const cells = ['peer', 'dir', 'path', 'addr', 'up', 'rtt', 'tx', 'rx', 'conns'].map((c) => h('td.' + c));
  return h('tr', {}, cells, h('td.graph-cell', {}, makeGraph(), h('span.rate')));
}

// A session's peer as "qix status" shows it: the node's label, else its name.
function peerShown(s, peers) {
  const p = peers.find((x) => x.name === s.peer);
  return p ? p.label || p.name : s.peer;
}

function updateSession(row, s, samples, peers) {
  const c = row.children;
  setText(c[0], peerShown(s, peers));
  setText(c[1], s.direction === 'out' ? 'out' : 'in');
  setText(c[2], s.state === 'established' ? pathName(s.path) : 'connecting');
  setText(c[3], s.address || '-');
  setText(c[4], duration(s.up_s));
  setText(c[5], s.rtt_ms >= 0 ? s.rtt_ms + ' ms' : '-');
  setText(c[6], bytes(s.tx_bytes));
  setText(c[7], bytes(s.rx_bytes));
  setText(c[8], s.sublinks);
  const last = samples[samples.length - 1] || { tx: 0, rx: 0 };
  const label = 'sending ' + rate(last.tx) + ', receiving ' + rate(last.rx);
  drawGraph(c[9].firstChild, samples, label);
  setText(c[9].lastChild, '↑ ' + rate(last.tx) + ' ↓ ' + rate(last.rx));
}

export default function nodes(main, ctx) {
  const list = h('div.nodes', { id: 'node-list' });
  const empty = h('p.empty', { text: 'No nodes yet: add one below, or with qix node add.' });
  const sessions = h('tbody', { id: 'session-rows' });
  const noSessions = h('p.empty', { text: 'No sessions.' });
  main.append(
    h('section', { 'aria-label': 'Nodes' }, empty, list),
    h('section.card', { 'aria-labelledby': 'sessions-h' }, h('h2', { id: 'sessions-h', text: 'Sessions' }), noSessions,
      h('div.scroll', {}, h('table.sessions', {},
        h('thead', {}, h('tr', {}, ['Peer', '', 'Path', 'Address', 'Up', 'RTT', 'Sent', 'Received', 'Conns', 'Throughput']
          .map((t) => h('th', { scope: 'col', text: t })))),
        sessions))),
    addForm(ctx));
  return {
    update(s) {
      const peers = s.peers || [];
      empty.hidden = peers.length > 0;
      syncList(list, peers, (p) => p.peer_id, (p) => nodeCard(p, ctx), (el, p) => el.refresh(p));
      const live = s.sessions || [];
      noSessions.hidden = live.length > 0;
      sessions.parentElement.hidden = live.length === 0;
      syncList(sessions, live, (x) => x.id, sessionRow,
        (row, x) => updateSession(row, x, (ctx.rates.get(x.id) || { samples: [] }).samples, peers));
    },
  };
}
