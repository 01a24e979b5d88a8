// The daemon's control routes (/v1/), called with the control token as a bearer token.
// The token arrives in the address ("#token=TOKEN", and "&to=PAGE" from the tray), is kept in
// this tab's sessionStorage and leaves the address bar at once.

const KEY = 'qix-token';

// A 401: the token is missing, wrong or from an earlier installation.
export class Unauthorized extends Error {}
// No answer at all (qix stopped, or the network failed).
export class Unreachable extends Error {}

// Takes the token out of the address; returns the page asked for with "to", or null.
export function takeToken() {
  const hash = location.hash.replace(/^#/, '');
  if (!/(^|&)token=/.test(hash)) return null;
  const params = new URLSearchParams(hash);
  const token = params.get('token');
  if (token !== null) sessionStorage.setItem(KEY, token);
  const to = params.get('to');
  const page = to && /^\/[a-z]*$/.test(to) ? to : null;
  history.replaceState(null, '', location.pathname + (page ? '#' + page : '#/'));
  return page;
}

export function hasToken() {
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
  try {
    res = await fetch(path, init);
  } catch (e) {
    throw new Unreachable(e.message);
  }
  if (res.status === 401) throw new Unauthorized();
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
