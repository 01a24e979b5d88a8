// This node: online or why not, its number, account, NAT class, version and counters.
import { h, setText, syncList } from '../dom.js';
import { duration, when } from '../format.js';

function rows(s, why) {
  const nat = s.nat || {};
  const online = s.online
    ? 'online, at server ' + s.server
    : /^none/.test(why) ? 'not used: no platform is configured (direct connections only)'
    : 'offline' + (why ? ': ' + why : '');
  const out = [
    ['Platform', online],
    ['Number', s.number ? s.number + (s.role === 'node' ? ' (reachable as a device)' : '') : 'none (this node calls others; it has no device number)'],
    ['Account', s.account ? (s.account_login ? s.account_login + ' (' + s.account + ')' : s.account) : 'none'],
  ];
  if (s.enroll) {
    const e = s.enroll;
    out.push(['Enrolment', e.state + (e.error ? ': ' + e.error : '') + (e.reason ? ' (' + e.reason + ')' : '')]);
  }
  out.push(
    ['NAT', nat.udp
      ? 'mapping ' + nat.mapping + ', allocation ' + nat.allocation + ', filtering ' + nat.filtering
      : 'not known (no answer from the probe servers yet)'],
    ['Public address', nat.srflx || '-'],
    ['LAN addresses', (s.lan_addrs || []).join(', ') || '-'],
    ['UDP port', s.udp_port],
    ['Running', duration(s.uptime_s) + ' (since ' + when(s.started) + ')'],
    ['Logins', s.logins ? s.logins + ', last ' + when(s.last_login) + ', ' + s.drops + ' dropped' : 'none yet'],
    ['Calls', s.calls_out + ' made, ' + s.calls_in + ' received'],
    ['Nodes and sessions', (s.peers || []).length + ' nodes, ' + (s.sessions || []).length + ' sessions'],
    ['Version', 'qix ' + s.version + (s.host ? ' on ' + s.host.os + ' (' + s.host.arch + ')' : '')],
  );
  if (s.service) out.push(['Service', s.service]);
  return out.map(([k, v]) => [k, String(v)]);
}

export default function overview(main, ctx) {
  const list = h('dl.facts', { id: 'node-facts' });
  main.append(h('section.card', {}, list));
  return {
    update(s) {
      syncList(list, rows(s, ctx.why), (r) => r[0],
        (r) => h('div.fact', {}, h('dt', { text: r[0] }), h('dd')),
        (el, r) => setText(el.lastChild, r[1]));
    },
  };
}
