// Overview: each link's state at a glance, from the status route.
import { $, clock, say } from './ui.js';
import { call, onStatus } from './api.js';
import { pageRegistered } from './reactions.js';

function set(id, kind, state, detail) {
  const li = $(id);
  li.className = 'link ' + kind;
  const s = li.querySelector('.state');
  s.className = 'state ' + kind;
  s.textContent = state;
  li.querySelector('.detail').textContent = detail || '';
}

let rulesText = '';
let rulesFresh = false;
let obsVersion = '';
let obsConnected = false;

async function loadObsVersion() {
  const v = await call('GET', '/obs/obs-info');
  obsVersion = v.ok ? 'OBS ' + (v.data.obsVersion || '?') + ', obs-websocket ' + (v.data.obsWebSocketVersion || '?') + '.' : '';
}
async function loadAmounts() {
  const r = await call('GET', '/quorvel/tip-rules');
  if (!r.ok || typeof r.data !== 'object') return;
  const amounts = [];
  for (let i = 1; i <= 9; i++) amounts.push(r.data['mode' + i + 'Token']);
  rulesText = 'Amounts: ' + amounts.join(', ') + ' tokens';
}

// The theme previews of the OBS screen are overlay pages too, this page's
// own: the ones connected right now.
function previewsConnected() {
  let n = 0;
  for (const frame of document.querySelectorAll('#themes iframe')) {
    // A preview not loaded yet holds no document, or one without an element.
    if (frame.contentDocument?.documentElement?.dataset.link === 'up') n++;
  }
  return n;
}

export function startOverview() {
  onStatus(async (r) => {
    if (!r.ok) {
      say('status-msg', 'bad', 'Status not available: ' + r.error);
      return;
    }
    say('status-msg', 'ok', 'Updated ' + new Date().toLocaleTimeString());
    const s = r.data;
    $('version').textContent = 'Brimlet server ' + s.version;

    const ev = s.events;
    if (ev.state === 'no-credentials') {
      set('link-events', 'todo', 'No credentials', 'Enter your Chaturbate user name and events token.' +
        (ev.lastError ? ' (' + ev.lastError + ')' : ''));
    } else if (ev.state === 'polling') {
      set('link-events', 'ok', 'Receiving events' + (ev.username ? ' for ' + ev.username : ''),
        ev.lastAnswerAt ? 'Last answer from Chaturbate at ' + clock(ev.lastAnswerAt) : 'Waiting for the first answer from Chaturbate.');
    } else {
      set('link-events', 'bad', 'Failing' + (ev.username ? ' for ' + ev.username : ''),
        (ev.lastError || 'The Events API does not answer.') + ' Check the events token; the server tries again every 5 seconds.');
    }

    if (s.tipRules.loaded) {
      if (!rulesFresh) {
        rulesFresh = true;
        await loadAmounts();
      }
      set('link-rules', 'ok', 'Nine tip rules in force', rulesText);
    } else {
      set('link-rules', 'todo', 'No tip rules yet', 'Enter them on the Tip rules screen or load them from your account.');
    }

    if (!s.account.configured) {
      set('link-account', 'todo', 'Account service not configured', 'The server was started without the account service address; everything else works.');
    } else if (s.account.loggedIn) {
      set('link-account', 'ok', 'Logged in', 'Broadcast reports go to your account.');
    } else {
      set('link-account', 'todo', 'Logged out', 'Log in to load your tip rules and report broadcasts.');
    }

    if (!s.obs.configured) {
      set('link-obs', 'todo', 'Not set up', 'Enter the address and password of OBS\u2019s WebSocket server.');
    } else if (s.obs.connected) {
      if (!obsConnected) await loadObsVersion();
      set('link-obs', 'ok', 'Connected', (obsVersion ? obsVersion + ' ' : '') + 'The overlay is in your current scene.');
    } else {
      set('link-obs', 'bad', 'Not reachable', 'Start OBS, then connect again on the OBS screen.');
    }

    obsConnected = s.obs.configured && s.obs.connected;

    const others = Math.max(0, s.clients.events - (pageRegistered() ? 1 : 0) - previewsConnected());
    set('link-clients', others > 0 ? 'ok' : 'todo',
      others + (others === 1 ? ' overlay page connected' : ' overlay pages connected'),
      'Pages receiving reactions (the overlay in OBS, other tabs), besides this page and its theme previews.');
  });
}

// The amounts changed: read them again on the next status.
export function invalidateRules() {
  rulesFresh = false;
}
