// Folders shared read only through the file server, and browsing them. The view needs file
// sharing in this qix: the status document then carries "files".
import { cmd, unknownCommand } from '../api.js';
import { h, field, report, setText, syncList } from '../dom.js';

export default function shares(main, ctx) {
  const missing = h('section.card.notice', { id: 'shares-missing' },
    h('p', { text: 'File sharing is not part of this qix (or not running): there are no shares to show.' }),
    h('p.hint', { text: 'It needs a qix with file sharing, started with its control interface on.' }));
  const rows = h('tbody');
  const empty = h('p.empty', { text: 'No folder is shared.' });
  const result = h('p.result', { role: 'status' });
  const dir = h('input', { type: 'text', name: 'dir', required: true, placeholder: '/home/me/share', autocomplete: 'off' });
  const name = h('input', { type: 'text', name: 'name', autocomplete: 'off' });
  const path = h('input', { type: 'text', name: 'path', autocomplete: 'off', placeholder: 'a folder of a share, empty: the shares' });
  const listing = h('pre.listing', { 'aria-live': 'polite' });
  async function run(words, out) {
    report(result, null, 'working…');
    try {
      const r = await cmd(...words);
      if (unknownCommand(r)) return report(result, false, 'File sharing is not part of this qix.');
      report(result, r.code === 0, out && r.code === 0 ? '' : r.out.trim());
      if (out) out.textContent = r.code === 0 ? r.out : '';
      ctx.refresh();
    } catch (e) {
      ctx.fail(e);
    }
  }
  const present = h('div', { hidden: true },
    h('section.card', {}, empty, h('div.scroll', {}, h('table', {},
      h('thead', {}, h('tr', {}, ['Share', 'Folder', 'User', 'State', ''].map((t) => h('th', { scope: 'col', text: t })))),
      rows))),
    h('form.card', { on: { submit: (e) => { e.preventDefault(); const w = ['files', 'add', dir.value.trim()]; if (name.value.trim()) w.push('--name', name.value.trim()); run(w); } } },
      h('h2', { text: 'Share a folder' }),
      h('div.grid', {}, field('Folder', dir, 'a full path'), field('Name', name, 'optional')),
      h('button.primary', { type: 'submit', text: 'Share' })),
    h('form.card', { on: { submit: (e) => { e.preventDefault(); const w = ['files', 'browse']; if (path.value.trim()) w.push(path.value.trim()); run(w, listing); } } },
      h('h2', { text: 'Browse' }), field('Path', path),
      h('button', { type: 'submit', text: 'List' }), listing),
    result);
  main.append(missing, present);
  return {
    update(s) {
      const files = s.files;
      missing.hidden = !!files;
      present.hidden = !files;
      if (!files) return;
      const list = files.shares || [];
      empty.hidden = list.length > 0;
      syncList(rows, list, (x) => x.name, (x) => h('tr', {}, h('td'), h('td.mono'), h('td'), h('td'),
        h('td', {}, h('button.small', { type: 'button', text: 'Stop sharing', 'aria-label': 'Stop sharing ' + x.name,
          on: { click: () => run(['files', 'del', x.name]) } }))),
      (row, x) => {
        const c = row.children;
        setText(c[0], x.name);
        setText(c[1], x.dir);
        setText(c[2], x.user);
        setText(c[3], x.state + (x.port ? ' on port ' + x.port : '') + (x.error ? ': ' + x.error : ''));
      });
    },
  };
}
