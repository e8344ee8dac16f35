// The local server's API, the login this tab holds, and the status poll.

const TOKEN_KEY = 'brimlet.login';

// The token record of the last login, kept for this tab only.
export function login() {
  try {
    return JSON.parse(sessionStorage.getItem(TOKEN_KEY) || 'null');
  } catch (e) {
    return null;
  }
}
export function setLogin(record) {
  if (record) sessionStorage.setItem(TOKEN_KEY, JSON.stringify(record));
  else sessionStorage.removeItem(TOKEN_KEY);
}
// The "Authorization" value for the account routes, or null.
export function authorization() {
  const l = login();
  if (!l || !l.access_token) return null;
  const type = l.token_type || 'Bearer';
  return type.charAt(0).toUpperCase() + type.slice(1) + ' ' + l.access_token;
}

// One request. Resolves to { ok, status, data, error }: `data` is the parsed
// JSON (or the text) of a success, `error` the server's own text of a failure.
export async function call(method, path, body, { auth = false } = {}) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (auth) {
    const a = authorization();
    if (a) headers.Authorization = a;
  }
  let res;
  try {
    res = await fetch('/api/v1' + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) });
  } catch (e) {
    return { ok: false, status: 0, data: null, error: 'The Brimlet server does not answer. Start the Brimlet Server app again.' };
  }
  const text = await res.text();
  let data = text;
  if ((res.headers.get('Content-Type') || '').includes('json') && text) {
    try { data = JSON.parse(text); } catch (e) { data = text; }
  }
  if (res.ok) return { ok: true, status: res.status, data, error: null };
  const error = data && typeof data === 'object' && typeof data.error === 'string' ? data.error
    : (text || res.status + ' ' + res.statusText);
  return { ok: false, status: res.status, data, error };
}

// The status route, polled every few seconds while the page is visible.
const listeners = new Set();
let last = null;
let timer = null;

export function onStatus(fn) {
  listeners.add(fn);
  if (last) fn(last);
}
export async function refreshStatus() {
  const r = await call('GET', '/status');
  last = r;
  for (const fn of listeners) fn(r);
  return r;
}
export function startStatusPoll(everyMs = 3000) {
  const tick = async () => {
    timer = null;
    if (!document.hidden) await refreshStatus();
    timer = setTimeout(tick, everyMs);
  };
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && timer) {
      clearTimeout(timer);
      tick();
    }
  });
  tick();
}
