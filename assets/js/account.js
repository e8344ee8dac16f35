// Account: the account service's address, register, log in, reset the
// password, log out, the platforms.
import { $, busy, el, say } from './ui.js';
import { call, login, onStatus, refreshStatus, setLogin } from './api.js';

let serverLoggedIn = false;
let configured = null;

function showLogin() {
  const l = login();
  $('account-in').hidden = !l || !configured;
  $('account-who').textContent = l ? 'Logged in as ' + (l.email || 'you') + ' in this tab.' : '';
  $('acc-login').textContent = l ? 'Log in again' : 'Log in';
  const held = $('account-held');
  held.hidden = !!l || !serverLoggedIn || !configured;
  held.textContent = 'The server holds a login for the broadcast reports; log in on this tab to manage the account.';
}

function showService(data) {
  const input = $('acc-service-url');
  const fromVariable = data.source === 'environment';
  input.value = data.url || '';
  input.readOnly = fromVariable;
  $('acc-service-save').disabled = fromVariable;
  $('acc-service-note').textContent = fromVariable
    ? 'Set by BRIMLET_QUORVEL_API_URL where the server was started; that variable wins over an address saved here.'
    : data.url ? 'Saved on this computer; account actions use it.' : 'Not set up yet: the address comes from the maker of your device.';
}

async function loadService() {
  const r = await call('GET', '/account-service');
  if (r.ok && r.data && typeof r.data === 'object') showService(r.data);
  else say('acc-service-msg', 'bad', 'Could not read the account service address: ' + r.error);
}

function showConfigured(yes) {
  configured = yes;
  $('account-form').hidden = !yes;
  $('account-service').textContent = yes
    ? 'Your Brimlet account keeps your tip rules and your Chaturbate details, and receives a report after each broadcast.'
    : 'Account service not set up: enter its address above to log in. Everything else works without an account.';
  showLogin();
}

function credentials() {
  return { email: $('acc-email').value.trim(), password: $('acc-password').value };
}

export function startAccount() {
  showLogin();
  loadService();
  onStatus((r) => {
    if (!r.ok) return;
    serverLoggedIn = r.data.account.loggedIn === true;
    const yes = r.data.account.configured === true;
    if (yes !== configured) showConfigured(yes);
    else showLogin();
  });
  $('acc-service-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const url = $('acc-service-url').value.trim();
    busy($('acc-service-save'), 'acc-service-msg', 'Saving the address\u2026', async () => {
      const r = await call('PUT', '/account-service', { url });
      if (!r.ok) {
        say('acc-service-msg', 'bad', 'Not saved: ' + r.error);
        return;
      }
      showService(r.data);
      say('acc-service-msg', 'ok', r.data.url ? 'Saved. Account actions use this address from now on.' : 'Removed. The account is not set up now.');
      await refreshStatus();
    });
  });
  $('account-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const body = credentials();
    busy($('acc-login'), 'acc-msg', 'Logging in\u2026', async () => {
      const r = await call('POST', '/quorvel/login', body);
      if (!r.ok) {
        say('acc-msg', 'bad', 'Not logged in: ' + r.error);
        return;
      }
      setLogin({ ...r.data, email: body.email });
      $('acc-password').value = '';
      showLogin();
      say('acc-msg', 'ok', 'Logged in.');
      refreshStatus();
    });
  });
  $('acc-register').addEventListener('click', () => {
    const body = credentials();
    busy($('acc-register'), 'acc-msg', 'Registering\u2026', async () => {
      const r = await call('POST', '/quorvel/register', body);
      if (!r.ok) say('acc-msg', 'bad', 'Not registered: ' + r.error);
      else say('acc-msg', 'ok', 'Registered. Check your e-mail if the service asks you to confirm, then log in.');
    });
  });
  $('acc-reset').addEventListener('click', () => {
    const body = credentials();
    busy($('acc-reset'), 'acc-msg', 'Asking for a password reset\u2026', async () => {
      const r = await call('POST', '/quorvel/reset-password', body);
      if (!r.ok) say('acc-msg', 'bad', 'Not reset: ' + r.error);
      else say('acc-msg', 'ok', 'Done. Follow the instructions the service sends to ' + body.email + '.');
    });
  });
  $('acc-logout').addEventListener('click', () => {
    setLogin(null);
    $('platforms').replaceChildren();
    showLogin();
    say('acc-msg', 'ok', 'Logged out in this tab.');
  });
  $('acc-platforms').addEventListener('click', () => {
    busy($('acc-platforms'), 'acc-msg', 'Fetching the platforms\u2026', async () => {
      const r = await call('GET', '/quorvel/platforms', undefined, { auth: true });
      if (!r.ok) {
        say('acc-msg', 'bad', 'No platforms: ' + r.error);
        return;
      }
      const list = Array.isArray(r.data) ? r.data : [];
      $('platforms').replaceChildren(...list.map((p) => el('li', {}, (p.title || p.id || '?') + (p.url ? ' \u2014 ' + p.url : ''))));
      say('acc-msg', 'ok', list.length + (list.length === 1 ? ' platform.' : ' platforms.'));
    });
  });
}
