// The account this node is logged in to and the account's devices. Devices come from the
// platform through the daemon's request route, so they need the node online.
import { call, errorText } from '../api.js';
import { h, clear, setText } from '../dom.js';

export default function account(main, ctx) {
  const who = h('p', { id: 'account-who' });
  const devices = h('div', { id: 'devices' });
  main.append(
    h('section.card', {}, h('h2', { text: 'Account' }), who,
      h('p.hint', {}, 'Log in or out on the command line: ', h('code', { text: 'qix account login' }), ', ',
        h('code', { text: 'qix account logout' }), '.')),
    h('section.card', {}, h('h2', { text: 'Devices' }), devices));
  let asked; // the state the devices note or list was made for

  function note(text) {
    clear(devices).append(h('p.empty', { text }));
  }
  async function list() {
    note('asking the platform…');
    try {
      const r = await call('POST', '/v1/request', { type: 'device_list', data: JSON.stringify({ limit: 50 }), proof: false });
      const data = r.status === 200 && r.data ? r.data.data || r.data : null;
      if (r.status === 403) return note('Listing the account’s devices is not part of this qix yet.');
      if (!data || !Array.isArray(data.devices)) return note('The platform did not list the devices: ' + (r.status === 200 ? (r.data && r.data.error) || 'no list' : errorText(r)));
      if (!data.devices.length) return note('The account has no devices.');
      clear(devices).append(h('div.scroll', {}, h('table', {},
        h('thead', {}, h('tr', {}, ['Device', 'Name', 'Role', 'Online'].map((t) => h('th', { scope: 'col', text: t })))),
        h('tbody', {}, data.devices.map((d) => h('tr', {}, h('td.mono', { text: d.device_id }), h('td', { text: d.alias || '' }),
          h('td', { text: d.role || '' }), h('td', { text: d.online ? 'yes' : 'no' })))))));
    } catch (e) {
      ctx.fail(e);
    }
  }
  return {
    update(s) {
      setText(who, s.account
        ? 'Logged in as ' + (s.account_login || 'account') + ' (account ' + s.account + ').'
        : 'Not logged in to an account: this node works with pairing passwords and keys only.');
      const key = (s.account || '') + '|' + s.online;
      if (key === asked) return;
      asked = key;
      if (!s.account) note('Devices are listed for an account: log in first.');
      else if (!s.online) note('Devices come from the platform, and this node is not connected to it now.');
      else list();
    },
  };
}
