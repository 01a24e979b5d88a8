// The daemon's control routes (/v1/), called with this tab's web session credential as a bearer
// token. The address brings a one-time code ("#code=CODE", and "&to=PAGE" from the tray), which
// leaves the address bar at once and is traded for the credential; the credential lives in this
// tab's sessionStorage (never in an address) and dies with the daemon. With it comes the run's
// proof, which the daemon's every answer carries in its Qix-Proof header: an answer without it
// is not from this tab's qix (it stopped, and something else answers at its address now).

const KEY = 'qix-session';
const PROOF = 'qix-proof';
// A request without an answer by then counts as none: whatever holds the connection open is
// not taken for this tab's qix.
const REQUEST_MS = 10000;

// A 401: no credential, or one of an earlier run of qix.
export class Unauthorized extends Error {}
// No answer at all, or not this tab's qix answering (qix stopped, or the network failed).
export class Unreachable extends Error {}
// The one-time code was refused (used already, or too old).
export class CodeRefused extends Error {}

// Takes the code out of the address and trades it for a session credential. Returns the page
// asked for with "to" (null when none); throws CodeRefused or Unreachable.
export async function takeCode() {
  const hash = location.hash.replace(/^#/, '');
  if (!/(^|&)code=/.test(hash)) return null;
  const params = new URLSearchParams(hash);
  const code = params.get('code') || '';
  const to = params.get('to');
  const page = to && /^\/[a-z]*$/.test(to) ? to : null;
  history.replaceState(null, '', location.pathname + (page ? '#' + page : '#/'));
  let res;
  try {
    res = await fetch('/v1/web-session', {
      method: 'POST', cache: 'no-store', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ code }),
    });
  } catch (e) {
    throw new Unreachable(e.message);
  }
  const data = await res.json().catch(() => null);
  if (res.status !== 200 || !data || typeof data.session !== 'string' || typeof data.proof !== 'string')
    throw new CodeRefused((data && data.error) || 'qix answered ' + res.status);
  sessionStorage.setItem(KEY, data.session);
  sessionStorage.setItem(PROOF, data.proof);
  return page;
}

// Forgets the credential and the proof: once the tab has ended, nothing that later answers at
// this address finds them in its storage.
export function forget() {
  sessionStorage.removeItem(KEY);
  sessionStorage.removeItem(PROOF);
}

export function hasCredential() {
  return !!sessionStorage.getItem(KEY);
}

// One request: {status, data} with the parsed JSON body (null when none). Throws Unauthorized
// on 401 and Unreachable when nothing answers.
export async function call(method, path, body) {
  const headers = { Authorization: 'Bearer ' + (sessionStorage.getItem(KEY) || '') };
  const init = { method, headers, cache: 'no-store' };
  if (body !== undefined) {
    headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(body);
  }
  let res;
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), REQUEST_MS);
  init.signal = abort.signal;
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new Unreachable(e.message);
  } finally {
    clearTimeout(timer);
  }
  if (res.status === 401) throw new Unauthorized();
  const proof = sessionStorage.getItem(PROOF);
  if (!proof || res.headers.get('Qix-Proof') !== proof) throw new Unreachable('not this qix answering');
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  return { status: res.status, data };
}

// A command line run by the daemon: {code, out}. A refusal of the route itself becomes code -1
// with its error text.
export async function cmd(...argv) {
  const r = await call('POST', '/v1/cmd', { argv });
  if (r.status === 200 && r.data && typeof r.data.code === 'number')
    return { code: r.data.code, out: String(r.data.out || '') };
  return { code: -1, out: errorText(r) };
}

export function errorText(r) {
  return (r.data && r.data.error) || 'qix answered ' + r.status;
}

// Whether a command's reply says that this qix has no such command.
export function unknownCommand(r) {
  return r.code === 2 && /^unknown command/.test(r.out);
}
