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
// Every request gives up after `timeoutMs`, so a hung server shows as one
// that does not answer.
export async function call(method, path, body, { auth = false, timeoutMs = 20000 } = {}) {
  if (auth) await renewLogin();
  return send(method, path, body, auth ? authorization() : null, timeoutMs);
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
      const r = await send('POST', '/quorvel/token/refresh', { refresh_token: l.refresh_token }, authorization(), 20000);
      // Unless the performer logged out or in meanwhile.
      const still = login();
      if (r.ok && r.data && typeof r.data === 'object' && r.data.access_token && still && still.access_token === l.access_token) {
        setLogin({ ...l, ...r.data, received_at: Date.now() });
      }
    })().finally(() => { renewing = null; });
  }
  await renewing;
}

export const NOT_ANSWERING = 'The Brimlet server does not answer. Start the Brimlet Server app again.';
// What each card says while the status cannot be read.
export const UNKNOWN = 'Unknown: the server is not answering';

// A fetch whose answer, body included, must be in within `timeoutMs`.
// Resolves to { res, text } or { error, down: true }.
async function timedFetch(url, init, timeoutMs) {
  const abort = new AbortController();
  const timer = setTimeout(() => abort.abort(), timeoutMs);
  try {
    const res = await fetch(url, { ...init, signal: abort.signal });
    return { res, text: await res.text() };
  } catch (e) {
    return {
      error: abort.signal.aborted ? 'The Brimlet server did not answer within ' + Math.round(timeoutMs / 1000) + ' seconds.' : NOT_ANSWERING,
      down: true,
    };
  } finally {
    clearTimeout(timer);
  }
}

// The text of one of the server's pages (an overlay page), or null.
export async function pageText(path, timeoutMs = 10000) {
  const r = await timedFetch(path, {}, timeoutMs);
  return r.res && r.res.ok ? r.text : null;
}

async function send(method, path, body, auth, timeoutMs) {
  const headers = {};
  if (body !== undefined) headers['Content-Type'] = 'application/json';
  if (auth) headers.Authorization = auth;
  const got = await timedFetch('/api/v1' + path, { method, headers, body: body === undefined ? undefined : JSON.stringify(body) }, timeoutMs);
  if (got.down) return { ok: false, status: 0, data: null, error: got.error, down: true };
  const { res, text } = got;
  let data = text;
  if ((res.headers.get('Content-Type') || '').includes('json') && text) {
    try { data = JSON.parse(text); } catch (e) { data = text; }
  }
  if (res.ok) return { ok: true, status: res.status, data, error: null };
  const error = data && typeof data === 'object' && typeof data.error === 'string' ? data.error
    : (text || res.status + ' ' + res.statusText);
  return { ok: false, status: res.status, data, error };
}

// The status route, polled every few seconds while the page is visible. An
// answer that is not the status (an HTML page, a proxy's 502, a cut body)
// counts as the server not answering; listeners get only whole statuses or
// failures, and one listener's fault neither stops the others nor the poll.
const listeners = new Set();
let last = null;
let timer = null;
const POLL_MS = 3000;

const isObject = (v) => v !== null && typeof v === 'object' && !Array.isArray(v);

function asStatus(r) {
  if (!r.ok) return { ok: false, status: r.status, data: null, error: r.down ? r.error : NOT_ANSWERING + ' (HTTP ' + r.status + ')', down: true };
  const d = r.data;
  if (isObject(d) && ['events', 'tipRules', 'account', 'obs', 'clients'].every((k) => isObject(d[k]))) return r;
  return { ok: false, status: r.status, data: null, error: 'The Brimlet server sent something that is not its status.', down: true };
}

function deliver(fn, r) {
  const report = (e) => console.error('a status listener failed:', e);
  try {
    const p = fn(r);
    if (p && typeof p.catch === 'function') p.catch(report);
  } catch (e) {
    report(e);
  }
}

export function onStatus(fn) {
  listeners.add(fn);
  if (last) deliver(fn, last);
}
export async function refreshStatus() {
  // Shorter than the poll period: a hung server shows as not answering
  // before the next poll is due.
  const r = asStatus(await call('GET', '/status', undefined, { timeoutMs: POLL_MS - 500 }));
  last = r;
  for (const fn of listeners) deliver(fn, r);
  return r;
}
export function startStatusPoll(everyMs = POLL_MS) {
  const tick = async () => {
    timer = null;
    try {
      if (!document.hidden) await refreshStatus();
    } finally {
      timer = setTimeout(tick, everyMs);
    }
  };
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden && timer) {
      clearTimeout(timer);
      tick();
    }
  });
  tick();
}
