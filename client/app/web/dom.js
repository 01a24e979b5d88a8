// Building the page with the DOM only: every text that comes from the daemon, a peer or the
// platform becomes a text node (textContent), never markup.

// h('tag.class', {attr: value, on: {click: fn}}, child, ...): an element. Children are
// elements, strings (as text) or arrays of them; null and false are skipped.
export function h(tag, attrs, ...children) {
  const [name, ...classes] = tag.split('.');
  const el = document.createElement(name || 'div');
  if (classes.length) el.className = classes.join(' ');
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === null || v === undefined || v === false) continue;
    if (k === 'on') {
      for (const [ev, fn] of Object.entries(v)) el.addEventListener(ev, fn);
    } else if (k === 'text') {
      el.textContent = String(v);
    } else if (k === 'value') {
      el.value = v;
    } else if (k === 'checked') {
      el.checked = !!v;
    } else {
      el.setAttribute(k, v === true ? '' : String(v));
    }
  }
  append(el, children);
  return el;
}

export function append(el, children) {
  for (const c of children.flat(Infinity)) {
    if (c === null || c === undefined || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function clear(el) {
  while (el.firstChild) el.firstChild.remove();
  return el;
}

// Keeps one child of box per item, in the items' order, keyed by key(item): a new key gets
// make(item), every item then update(el, item). Children that stay keep their focus and state.
export function syncList(box, items, key, make, update) {
  const old = new Map();
  for (const el of box.children) if (el.dataset.key !== undefined) old.set(el.dataset.key, el);
  let at = box.firstElementChild;
  for (const item of items) {
    const k = String(key(item));
    let el = old.get(k);
    if (el) old.delete(k);
    else {
      el = make(item);
      el.dataset.key = k;
    }
    if (update) update(el, item);
    if (el !== at) box.insertBefore(el, at);
    else at = at.nextElementSibling;
  }
  for (const el of old.values()) el.remove();
}

// A text that changes without re-creating its element.
export function setText(el, text) {
  const t = text === null || text === undefined ? '' : String(text);
  if (el.textContent !== t) el.textContent = t;
}

// A labelled form field: a label element holding the text and the control.
export function field(label, control, hint) {
  return h('label.field', {}, h('span.label', { text: label }), control,
    hint ? h('span.hint', { text: hint }) : null);
}

// A line that reports the outcome of an action: ok true, false or null (working).
export function report(el, ok, text) {
  el.classList.toggle('ok', ok === true);
  el.classList.toggle('bad', ok === false);
  el.textContent = text || '';
}

// Text that another party chose (a peer, the platform), as the terminal shows it: control
// characters, line and paragraph separators and the bidirectional embeddings, overrides and
// isolates become visible escapes ("\x1b", "\u202e") instead of acting on the page.
const HIDDEN = /[\u0000-\u001f\u007f-\u009f\u2028\u2029\u202a-\u202e\u2066-\u2069]/g;

export function shown(text) {
  if (text === null || text === undefined) return '';
  return String(text).replace(HIDDEN, (c) => {
    const n = c.charCodeAt(0);
    return n < 0x80 ? '\\x' + n.toString(16).padStart(2, '0') : '\\u' + n.toString(16).padStart(4, '0');
  });
}
