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
// Stores a login, stamped with when it came (its token's life counts from then).
export function setLogin(record) {
  if (record) sessionStorage.setItem(TOKEN_KEY, JSON.stringify({ received_at: Date.now(), ...record }));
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
// An account call (`auth`) first renews a login that is about to run out.
export async function call(method, path, body, { auth = false } = {}) {
  if (auth) await renewLogin();
  return send(method, path, body, auth ? authorization() : null);
}

// The access token of a login is renewed with its refresh token shortly
// before it runs out (a minute before, or half-way when it lives less than
// two), by the first account call after that point; calls made meanwhile wait
// for the same renewal. A refused renewal leaves the login as it was and the
// call goes ahead with it, so the service's own answer tells the performer
// to log in again.
let renewing = null;

function renewalDue(l) {
  if (!l || !l.refresh_token || !Number.isFinite(l.expires_in) || !Number.isFinite(l.received_at)) return false;
  const life = l.expires_in * 1000;
  return Date.now() >= l.received_at + life - Math.min(60000, life / 2);
}

async function renewLogin() {
  if (!renewing) {
    const l = login();
    if (!renewalDue(l)) return;
    renewing = (async () => {
      const r = await send('POST', '/quorvel/token/refresh', { refresh_token: l.refresh_token }, authorization());
      // Unless the performer logged out or in meanwhile.
      const still = login();
      if (r.ok && r.data && typeof r.data === 'object' && r.data.access_token && still && still.access_token === l.access_token) {
        setLogin({ ...l, ...r.data, received_at: Date.now() });
      }
    })().finally(() => { renewing = null; });
  }
  await renewing;
}

async function send(method, path, body, auth) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (auth) headers.Authorization = auth;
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
