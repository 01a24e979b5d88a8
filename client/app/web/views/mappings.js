// Mappings saved in the account on the platform, with their expiry. The view needs the mapping
// commands in this qix and a platform configured; without either it says so.
import { cmd, unknownCommand } from '../api.js';
import { h, field, report } from '../dom.js';

const CHOICES = [['8h', '8 hours'], ['3d', '3 days'], ['1w', '1 week'], ['date', 'until a date…'], ['never', 'never']];

export default function mappings(main, ctx) {
  const body = h('div');
  const listing = h('pre.listing', { id: 'mapping-list' });
  const result = h('p.result', { role: 'status' });
  const id = h('input', { type: 'text', name: 'id', required: true, autocomplete: 'off', inputmode: 'numeric' });
  const when = h('select', { name: 'expiry' }, CHOICES.map(([v, t]) => h('option', { value: v, text: t })));
  const date = h('input', { type: 'datetime-local', name: 'until', hidden: true, 'aria-label': 'Expires at' });
  when.addEventListener('change', () => { date.hidden = when.value !== 'date'; });
  main.append(body);

  async function load() {
    try {
      const r = await cmd('mapping', 'ls');
      if (unknownCommand(r)) {
        body.replaceChildren(h('section.card.notice', { id: 'mappings-missing' },
          h('p', { text: 'Platform mappings are not part of this qix: there is nothing to show here.' })));
        return;
      }
      listing.textContent = r.out;
      if (!body.firstChild) body.append(h('section.card', {}, h('h2', { text: 'Mappings' }), listing,
        h('button', { type: 'button', text: 'Refresh', on: { click: load } })),
        h('form.card', { on: { submit: expire } }, h('h2', { text: 'Expiry' }),
          h('div.grid', {}, field('Mapping', id, 'its ID in the list'), field('Expires', h('span', {}, when, date))),
          h('button.primary', { type: 'submit', text: 'Set expiry' }), result));
    } catch (e) {
      ctx.fail(e);
    }
  }
  async function expire(e) {
    e.preventDefault();
    let value = when.value;
    if (value === 'date') {
      if (!date.value) return report(result, false, 'Choose the date and time.');
      value = date.value.replace('T', ' ');
    }
    report(result, null, 'working…');
    try {
      const r = await cmd('mapping', 'expire', id.value.trim(), value);
      report(result, r.code === 0, r.out.trim());
      if (r.code === 0) load();
    } catch (err) {
      ctx.fail(err);
    }
  }
  // The first status says whether a platform is configured (as This node tells it).
  let loaded = false;
  return {
    update(s) {
      if (!s.online && /^none/.test(ctx.why)) {
        loaded = false;
        if (!body.querySelector('#mappings-none'))
          body.replaceChildren(h('section.card.notice', { id: 'mappings-none' },
            h('p', { text: 'No platform is configured here (direct connections only): mappings live in an account on the platform, so there is nothing to show or change.' })));
        return;
      }
      if (!loaded) {
        loaded = true;
        if (body.querySelector('#mappings-none')) body.replaceChildren();
        load();
      }
    },
  };
}
