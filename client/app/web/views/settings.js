// Settings: those of the configuration document apply at once; any other key of qix.conf can be
// set too and then takes effect at the next start, which the reply says.
import { call, errorText } from '../api.js';
import { h, append, field, report } from '../dom.js';

const CHOICES = {
  log_level: ['trace', 'debug', 'info', 'warn', 'error'],
  connect_mode: ['p2p', 'secure'],
  keep_awake: ['busy', 'ac', 'always', 'off'],
};
const HINTS = {
  log_level: 'how much the log says',
  max_calls: 'sessions at once',
  punch_lead_ms: 'head start of hole punching, in ms',
  punch_sockets: 'sockets one punching round may use',
  hosted_trust: 'trust in platform public mappings',
  connect_mode: 'p2p: direct paths first; secure: relays only',
  peer_idle: 'above 0: saved nodes connect on demand and end a session idle this many seconds (0: they stay connected)',
  keep_awake: 'keep the computer awake: while others are connected, on mains power, always, or off',
};

async function put(key, value, save) {
  const r = await call('PUT', '/v1/config/' + encodeURIComponent(key), { value, save });
  if (r.status !== 200 || !r.data) return { ok: false, text: key + ': ' + errorText(r).trim() };
  return {
    ok: true,
    text: key + ' = ' + value + (r.data.live ? ' (applied at once' : ' (takes effect after a restart')
      + (save ? ', saved)' : ', until the next start)'),
  };
}

export default function settings(main, ctx) {
  const rows = h('div.settings', { id: 'live-settings' });
  const keep = h('input', { type: 'checkbox', name: 'save', checked: true });
  const result = h('p.result', { role: 'status', id: 'settings-result' });
  const otherResult = h('p.result', { role: 'status', id: 'other-result' });
  const key = h('input', { type: 'text', name: 'key', required: true, autocomplete: 'off', placeholder: 'port' });
  const value = h('input', { type: 'text', name: 'value', autocomplete: 'off' });

  async function save(k, v, out) {
    report(out, null, 'saving…');
    try {
      const r = await put(k, v, keep.checked);
      report(out, r.ok, r.text);
      load();
    } catch (e) {
      ctx.fail(e);
    }
  }
  function row(k, v) {
    const control = CHOICES[k]
      ? h('select', { name: k }, CHOICES[k].map((c) => h('option', { value: c, text: c })))
      : h('input', { type: 'text', name: k, autocomplete: 'off', inputmode: /^\d+$/.test(v) ? 'numeric' : null });
    control.value = v;
    return h('form.setting', { on: { submit: (e) => { e.preventDefault(); save(k, control.value.trim(), result); } } },
      field(k, control, HINTS[k]), h('button', { type: 'submit', text: 'Apply', 'aria-label': 'Apply ' + k }));
  }
  async function load() {
    try {
      const r = await call('GET', '/v1/config');
      if (r.status !== 200 || !r.data) throw new Error(errorText(r));
      // The rows are made once; later loads only bring their values up to date, so that the
      // focus stays where the keyboard left it.
      if (!rows.firstChild) append(rows, Object.entries(r.data).map(([k, v]) => row(k, String(v))));
      for (const [k, v] of Object.entries(r.data)) {
        const control = rows.querySelector(`[name="${CSS.escape(k)}"]`);
        if (control && control !== document.activeElement) control.value = String(v);
      }
    } catch (e) {
      ctx.fail(e);
    }
  }
  main.append(
    h('section.card', {}, h('h2', { text: 'Applied at once' }), rows,
      h('label.check', {}, keep, 'keep changes for the next start (in local.json)'), result),
    h('form.card', { on: { submit: (e) => { e.preventDefault(); save(key.value.trim(), value.value, otherResult); } } },
      h('h2', { text: 'Other settings' }),
      h('p.hint', { text: 'Any key of qix.conf; most take effect only after a restart of qix, and the answer says which.' }),
      h('div.grid', {}, field('Key', key), field('Value', value)),
      h('button', { type: 'submit', text: 'Set' }), otherResult));
  load();
  return { update() {} };
}
