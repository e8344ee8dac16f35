// Chaturbate credentials: test and save, remove, take from the account.
import { $, busy, passwordToggle, say } from './ui.js';
import { authorization, call, refreshStatus } from './api.js';

async function load() {
  const r = await call('GET', '/chaturbate/token');
  if (!r.ok) {
    say('cb-msg', 'bad', 'Could not read the saved credentials: ' + r.error);
    return;
  }
  $('cb-username').value = r.data.username || '';
  $('cb-token').value = r.data.token || '';
}

export function startChaturbate() {
  passwordToggle('cb-token', 'cb-token-show');
  load();
  $('creds-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const body = { username: $('cb-username').value.trim(), token: $('cb-token').value.trim() };
    busy($('cb-save'), 'cb-msg', 'Testing the user name and token with Chaturbate\u2026', async () => {
      const r = await call('PUT', '/chaturbate/token', body);
      if (!r.ok) {
        say('cb-msg', 'bad', 'Not saved: ' + r.error);
        return;
      }
      say('cb-msg', 'ok', 'Chaturbate accepted them and they are saved. Events start arriving within about 15 seconds.');
      refreshStatus();
    });
  });
  $('cb-remove').addEventListener('click', () => {
    busy($('cb-remove'), 'cb-msg', 'Removing\u2026', async () => {
      const r = await call('DELETE', '/chaturbate/token');
      if (!r.ok) say('cb-msg', 'bad', 'Not removed: ' + r.error);
      else if (r.data.status) say('cb-msg', 'bad', 'Not removed: ' + r.data.error);
      else {
        say('cb-msg', 'ok', 'Removed. The server keeps polling with the old pair until it restarts.');
        $('cb-token').value = '';
      }
      refreshStatus();
    });
  });
  $('cb-sync').addEventListener('click', () => {
    if (!authorization()) {
      say('cb-msg', 'bad', 'Log in on the Account screen first.');
      return;
    }
    busy($('cb-sync'), 'cb-msg', 'Fetching your Chaturbate details from your account and testing them\u2026', async () => {
      const r = await call('PATCH', '/chaturbate/token/sync', undefined, { auth: true });
      if (!r.ok) {
        say('cb-msg', 'bad', 'Not taken from the account: ' + r.error);
        return;
      }
      say('cb-msg', 'ok', 'Taken from your account, tested and saved.');
      await load();
      refreshStatus();
    });
  });
}
