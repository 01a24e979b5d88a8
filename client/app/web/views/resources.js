// What this node publishes to those who connect to it, with add and delete.
import { cmd } from '../api.js';
import { h, field, report, setText, syncList } from '../dom.js';

// "tcp/http" and the like: the status document names the service "svc".
export function resourceType(r) {
  return (r.type || 'tcp') + (r.svc ? '/' + r.svc : '');
}

export function target(r) {
  return (r.target || '') + (r.path || '');
}

export default function resources(main, ctx) {
  const rows = h('tbody');
  const empty = h('p.empty', { text: 'Nothing published: whoever connects here reaches nothing.' });
  const result = h('p.result', { role: 'status' });
  const type = h('select', { name: 'type' }, ['tcp', 'udp', 'net', 'socks', 'reverse', 'tcp/http', 'tcp/https']
    .map((t) => h('option', { value: t, text: t })));
  const tgt = h('input', { type: 'text', name: 'target', required: true, placeholder: '127.0.0.1:22 or lan', autocomplete: 'off' });
  const name = h('input', { type: 'text', name: 'name', required: true, placeholder: 'ssh', autocomplete: 'off' });
  const desc = h('input', { type: 'text', name: 'desc', autocomplete: 'off' });

  async function run(words) {
    report(result, null, 'working…');
    try {
      const r = await cmd(...words);
      report(result, r.code === 0, r.out.trim() || (r.code === 0 ? 'done' : 'failed'));
      ctx.refresh();
      return r.code === 0;
    } catch (e) {
      ctx.fail(e);
      return false;
    }
  }
  main.append(
    h('section.card', {}, empty, h('div.scroll', {}, h('table', {},
      h('thead', {}, h('tr', {}, ['Name', 'Type', 'Target', 'Description', ''].map((t) => h('th', { scope: 'col', text: t })))),
      rows))),
    h('form.card', { on: { submit: async (e) => {
      e.preventDefault();
      const words = ['resource', 'add', type.value, tgt.value.trim(), name.value.trim()];
      if (desc.value.trim()) words.push('--desc', desc.value.trim());
      if (await run(words)) for (const el of [tgt, name, desc]) el.value = '';
    } } },
    h('h2', { text: 'Publish' }),
    h('div.grid', {}, field('Type', type), field('Target', tgt, 'HOST:PORT (a web page: HOST:PORT/PATH), or lan'),
      field('Name', name), field('Description', desc, 'optional')),
    h('button.primary', { type: 'submit', text: 'Publish' }), result));
  return {
    update(s) {
      const list = s.resources || [];
      const shares = new Set(((s.files && s.files.shares) || []).map((x) => x.name));
      empty.hidden = list.length > 0;
      rows.parentElement.hidden = list.length === 0;
      // A shared folder's resource goes with its share, a fixed one with qix.conf: no Delete.
      syncList(rows, list, (r) => r.name + (shares.has(r.name) ? ' share' : r.fixed ? ' fixed' : ''),
        (r) => h('tr', {}, h('td'), h('td'), h('td.mono'), h('td'),
          h('td', {}, shares.has(r.name)
            ? h('a', { href: '#/shares', text: 'a shared folder', title: 'qix files del ' + r.name + ' stops sharing it' })
            : r.fixed ? h('span.hint', { text: 'fixed (qix.conf)' })
              : h('button.small', { type: 'button', text: 'Delete', 'aria-label': 'Delete ' + r.name,
                on: { click: () => run(['resource', 'del', r.name]) } }))),
      (row, r) => {
        const c = row.children;
        setText(c[0], r.name);
        setText(c[1], resourceType(r));
        setText(c[2], target(r));
        setText(c[3], r.desc || r.description || '');
      });
    },
  };
}
