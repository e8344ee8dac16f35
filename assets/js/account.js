// Account: register, log in, reset the password, log out, the platforms.
import { $, busy, el, say } from './ui.js';
import { call, login, onStatus, refreshStatus, setLogin } from './api.js';

function showLogin() {
  const l = login();
  $('account-in').hidden = !l;
  $('account-who').textContent = l ? 'Logged in as ' + (l.email || 'you') + ' in this tab.' : '';
  $('acc-login').textContent = l ? 'Log in again' : 'Log in';
}

function credentials() {
  return { email: $('acc-email').value.trim(), password: $('acc-password').value };
}

export function startAccount() {
  showLogin();
  onStatus((r) => {
    if (!r.ok) return;
    $('account-service').textContent = r.data.account.configured
      ? 'Your Brimlet account keeps your tip rules and your Chaturbate details, and receives a report after each broadcast.'
      : 'The server was started without the account service address (BRIMLET_QUORVEL_API_URL), so every account action fails with the server\u2019s "Internal server error". Everything else works without an account.';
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
