// The live tail of the log, asked for every two seconds while the view is open.
import { call, errorText } from '../api.js';
import { h } from '../dom.js';

const TAIL_MS = 2000;

export default function log(main, ctx) {
  const count = h('select', { name: 'lines' }, [100, 300, 1000].map((n) => h('option', { value: n, text: n + ' lines' })));
  const follow = h('input', { type: 'checkbox', checked: true });
  const pre = h('pre.log', { id: 'log-lines', tabindex: '0', 'aria-label': 'Log lines' });
  let timer = 0, gone = false;
  main.append(h('div.row', {}, h('label', {}, 'Show ', count), h('label.check', {}, follow, 'follow the end')), pre);

  async function tail() {
    clearTimeout(timer);
    try {
      const r = await call('GET', '/v1/log?n=' + count.value);
      if (gone) return;
      const text = r.status === 200 && r.data ? String(r.data.lines) : 'the log cannot be read: ' + errorText(r);
      if (pre.textContent !== text) {
        pre.textContent = text || '(no lines yet)';
        if (follow.checked) pre.scrollTop = pre.scrollHeight;
      }
      timer = setTimeout(tail, TAIL_MS);
    } catch (e) {
      ctx.fail(e);
    }
  }
  count.addEventListener('change', tail);
  tail();
  return {
    update() {},
    leave() {
      gone = true;
      clearTimeout(timer);
    },
  };
}
