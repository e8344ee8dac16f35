// Overview: each link's state at a glance, from the status route. While the
// status cannot be read every card says so: none keeps an old state.
import { $, busy, clock, say } from './ui.js';
import { UNKNOWN, call, login, onStatus } from './api.js';
import { obsState } from './obsstate.js';
import { reconnectObs } from './obs.js';
import { pageRegistered } from './reactions.js';
import { eventsHint } from './chaturbate.js';

const CARDS = ['link-events', 'link-rules', 'link-account', 'link-obs', 'link-clients'];

// `more` is the server's own text, shown small below the plain words.
function set(id, kind, state, detail, more) {
  const li = $(id);
  li.className = 'link ' + kind;
  const s = li.querySelector('.state');
  s.className = 'state ' + kind;
  s.textContent = state;
  li.querySelector('.detail').textContent = detail || '';
  const m = li.querySelector('.more');
  m.textContent = more ? 'The server says: ' + more : '';
  m.hidden = !more;
}

let rulesText = '';
let rulesFresh = false;

async function loadAmounts() {
  const r = await call('GET', '/quorvel/tip-rules');
  if (!r.ok || !r.data || typeof r.data !== 'object') return false;
  const amounts = [];
  for (let i = 1; i <= 9; i++) amounts.push(r.data['mode' + i + 'Token']);
  rulesText = 'Amounts: ' + amounts.join(', ') + ' tokens';
  return true;
}

function showEvents(ev) {
  const more = typeof ev.lastError === 'string' ? ev.lastError : '';
  if (ev.state === 'no-credentials') {
    set('link-events', 'todo', 'Not set up yet', 'Enter your Chaturbate user name and events token.', more);
  } else if (ev.state === 'polling') {
    set('link-events', 'ok', 'Receiving events' + (ev.username ? ' for ' + ev.username : ''),
      ev.lastAnswerAt ? 'Last answer from Chaturbate at ' + clock(ev.lastAnswerAt) : 'Waiting for the first answer from Chaturbate.');
  } else {
    set('link-events', 'bad', 'Failing' + (ev.username ? ' for ' + ev.username : ''),
      (eventsHint(more) || 'Check the events token.') + ' The server tries again every 5 seconds.', more || 'the Events API does not answer');
  }
}

function showAccount(a) {
  const tab = login();
  if (!a.configured) {
    set('link-account', 'todo', 'Account service not set up', 'Enter its address on the Account screen; everything else works without an account.');
  } else if (tab) {
    set('link-account', 'ok', 'Logged in as ' + (tab.email || 'you') + ' in this tab',
      a.loggedIn ? 'Broadcast reports go to your account.' : 'The server holds no login for the broadcast reports: log in again to send them.');
  } else if (a.loggedIn) {
    set('link-account', 'ok', 'The server holds a login', 'It is used for broadcast reports. Log in on this tab to manage the account.');
  } else {
    set('link-account', 'todo', 'Logged out', 'Log in to load your tip rules and report broadcasts.');
  }
}

function showUnknown(error) {
  for (const id of CARDS) set(id, 'unknown', UNKNOWN, error);
  $('link-obs-reconnect').hidden = true;
}

export function startOverview() {
  const reconnect = $('link-obs-reconnect');
  reconnect.addEventListener('click', () => busy(reconnect, 'link-obs-msg', 'Connecting to OBS\u2026', async () => {
    await reconnectObs('link-obs-msg');
  }));

  onStatus(async (r) => {
    if (!r.ok) {
      say('status-msg', 'bad', 'Status not available at ' + new Date().toLocaleTimeString() + ': ' + r.error);
      showUnknown(r.error);
      return;
    }
    say('status-msg', 'ok', 'Updated ' + new Date().toLocaleTimeString());
    const s = r.data;
    $('version').textContent = 'Brimlet server ' + s.version;
    showEvents(s.events);

    if (s.tipRules.loaded) {
      if (!rulesFresh) rulesFresh = await loadAmounts();
      set('link-rules', 'ok', 'Nine tip rules in force', rulesText);
    } else {
      rulesFresh = false;
      set('link-rules', 'todo', 'Not set up yet', 'Enter them on the Tip rules screen or load them from your account.');
    }

    showAccount(s.account);

    const o = obsState(r);
    set('link-obs', o.kind, o.state, o.detail);
    reconnect.hidden = !o.reconnect;

    const events = Number.isInteger(s.clients.events) ? s.clients.events : 0;
    const others = Math.max(0, events - (pageRegistered() ? 1 : 0));
    set('link-clients', others > 0 ? 'ok' : 'todo',
      others + (others === 1 ? ' overlay page connected' : ' overlay pages connected'),
      'Pages receiving reactions: the overlay in OBS, and the Reactions screen in other tabs. Theme previews do not count.');
  });
}

// The amounts changed: read them again on the next status.
export function invalidateRules() {
  rulesFresh = false;
}
