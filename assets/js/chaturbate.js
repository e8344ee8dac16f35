// Chaturbate credentials: test and save, remove, take from the account.
import { $, busy, confirmInline, passwordToggle, say } from './ui.js';
import { authorization, call, refreshStatus } from './api.js';

// Plain words for a refusal of the Events API, or ''.
export function eventsHint(error) {
  if (!/\b40[13]\b|Unauthorized|Forbidden/i.test(error || '')) return '';
  return 'Chaturbate refused the events token: it is wrong, belongs to another user name, or lacks the Events API scope. ' +
    'Make a new one on chaturbate.com under your broadcaster settings \u2192 Events API (with the \u201cEvents API\u201d scope) and enter it on the Chaturbate screen.';
}

function explain(error) {
  const box = $('cb-explain');
  const hint = eventsHint(error);
  box.textContent = hint;
  box.hidden = !hint;
}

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
    explain('');
    busy($('cb-save'), 'cb-msg', 'Testing the user name and token with Chaturbate\u2026', async () => {
      const r = await call('PUT', '/chaturbate/token', body, { timeoutMs: 45000 });
      if (!r.ok) {
        say('cb-msg', 'bad', 'Not saved: ' + r.error);
        explain(r.error);
        return;
      }
      say('cb-msg', 'ok', 'Chaturbate accepted them and they are saved. Events start arriving within about 15 seconds.');
      refreshStatus();
    });
  });
  $('cb-remove').addEventListener('click', async () => {
    explain('');
    say('cb-msg', 'busy', '');
    const sure = await confirmInline('cb-confirm',
      'Remove the saved user name and events token from this computer? Polling for tips stops: the server no longer asks Chaturbate for events until you save a pair again.',
      'Remove them', 'Keep them');
    if (!sure) {
      $('cb-remove').focus();
      return;
    }
    await busy($('cb-remove'), 'cb-msg', 'Removing\u2026', async () => {
      const r = await call('DELETE', '/chaturbate/token');
      if (!r.ok) say('cb-msg', 'bad', 'Not removed: ' + r.error);
      else if (r.data.status) say('cb-msg', 'bad', 'Not removed: ' + r.data.error);
      else {
        say('cb-msg', 'ok', 'Removed. Polling for tips has stopped.');
        $('cb-token').value = '';
      }
      refreshStatus();
    });
    $('cb-remove').focus();
  });
  $('cb-sync').addEventListener('click', () => {
    if (!authorization()) {
      say('cb-msg', 'bad', 'Log in on the Account screen first.');
      return;
    }
    explain('');
    busy($('cb-sync'), 'cb-msg', 'Fetching your Chaturbate details from your account and testing them\u2026', async () => {
      const r = await call('PATCH', '/chaturbate/token/sync', undefined, { auth: true, timeoutMs: 45000 });
      if (!r.ok) {
        say('cb-msg', 'bad', 'Not taken from the account: ' + r.error);
        explain(r.error);
        return;
      }
      say('cb-msg', 'ok', 'Taken from your account, tested and saved.');
      await load();
      refreshStatus();
    });
  });
}
