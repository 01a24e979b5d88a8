// Folders shared read only through the file server: the list with each share's state and
// address, sharing a folder chosen by browsing this computer's folders, and ending a share. The
// view needs file sharing in this qix: the status document then carries "files".
import { cmd, unknownCommand } from '../api.js';
import { h, clear, field, report, setText, syncList } from '../dom.js';

export default function shares(main, ctx) {
  const missing = h('section.card.notice', { id: 'shares-missing' },
    h('p', { text: 'File sharing is not part of this qix (or not running): there are no shares to show.' }),
    h('p.hint', { text: 'It needs a qix with file sharing, started with its control interface on.' }));
  const rows = h('tbody', { id: 'share-rows' });
  const empty = h('p.empty', { text: 'No folder is shared.' });
  const result = h('p.result', { role: 'status', id: 'share-result' });
  const dir = h('input', { type: 'text', name: 'dir', required: true, placeholder: '/home/me/share', autocomplete: 'off' });
  const name = h('input', { type: 'text', name: 'name', autocomplete: 'off' });
  const where = h('p.mono', { id: 'browse-path' });
  const folders = h('ul.folders', { id: 'browse-list' });
  const browser = h('div.browser', { hidden: true }, where, folders);

  async function run(words) {
    report(result, null, 'working…');
    try {
      const r = await cmd(...words);
      report(result, r.code === 0, unknownCommand(r) ? 'File sharing is not part of this qix.' : r.out.trim());
      ctx.refresh();
      return r.code === 0;
    } catch (e) {
      ctx.fail(e);
      return false;
    }
  }
  // One step of the folder browser: the folder's subfolders (or the places to start from).
  async function browse(path) {
    browser.hidden = false;
    report(result, null, ''); // an earlier answer is not about where the user browses now
    try {
      const r = await cmd('files', 'browse', ...(path ? [path] : []));
      let d = null;
      try {
        d = JSON.parse(r.out);
      } catch {
        d = null;
      }
      clear(folders);
      if (r.code !== 0 || !d) return setText(where, r.out.trim() || 'cannot list folders');
      setText(where, d.error ? d.path + ': ' + d.error : d.path || 'Places');
      const item = (label, to) => h('li', {}, h('button.link', { type: 'button', text: label, on: { click: () => browse(to) } }));
      if (d.path) folders.append(
        h('li', {}, h('button.small', { type: 'button', text: 'Share this folder', on: { click: () => { dir.value = d.path; dir.focus(); } } })),
        item('↑ ' + (d.parent || 'Places'), d.parent || ''));
      for (const p of d.places || []) folders.append(item(p.name, p.path));
      for (const name of d.dirs || []) folders.append(item(name + d.sep, d.path.replace(/[\\/]$/, '') + d.sep + name));
      if (d.more) folders.append(h('li.hint', { text: 'more folders than are shown' }));
    } catch (e) {
      ctx.fail(e);
    }
  }
  const present = h('div', { hidden: true },
    h('section.card', {}, empty, h('div.scroll', {}, h('table', {},
      h('thead', {}, h('tr', {}, ['Share', 'Folder', 'User', 'State', ''].map((t) => h('th', { scope: 'col', text: t })))),
      rows))),
    h('form.card', { id: 'share-form', on: { submit: async (e) => {
      e.preventDefault();
      const w = ['files', 'add', dir.value.trim()];
      if (name.value.trim()) w.push('--name', name.value.trim());
      if (await run(w)) dir.value = name.value = '';
    } } },
    h('h2', { text: 'Share a folder' }),
    h('p.hint', { text: 'Read only: those who reach this node browse and download its files in a browser.' }),
    h('div.grid', {}, field('Folder', dir, 'a full path'), field('Name', name, 'optional')),
    h('div.row', {}, h('button', { type: 'button', text: 'Browse folders…', on: { click: () => browse(dir.value.trim()) } }),
      h('button.primary', { type: 'submit', text: 'Share' })),
    browser, result));
  main.append(missing, present);
  return {
    update(s) {
      const files = s.files;
      missing.hidden = !!files;
      present.hidden = !files;
      if (!files) return;
      const list = files.shares || [];
      empty.hidden = list.length > 0;
      rows.parentElement.hidden = list.length === 0;
      syncList(rows, list, (x) => x.name, (x) => h('tr', {}, h('td'), h('td.mono'), h('td'), h('td'),
        h('td', {}, h('button.small', { type: 'button', text: 'Stop sharing', 'aria-label': 'Stop sharing ' + x.name,
          on: { click: () => run(['files', 'del', x.name]) } }))),
      (row, x) => {
        const c = row.children;
        setText(c[0], x.name);
        setText(c[1], x.dir);
        setText(c[2], x.user);
        const state = x.state + (x.error ? ': ' + x.error : '');
        if (c[3].dataset.shown === state + x.port) return;
        c[3].dataset.shown = state + x.port;
        if (x.state === 'serving' && x.port) {
          const url = 'http://127.0.0.1:' + x.port + '/';
          clear(c[3]).append(state + ' at ', h('a', { href: url, target: '_blank', rel: 'noopener', text: url }));
        } else setText(c[3], state);
      });
    },
  };
}
