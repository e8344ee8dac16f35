// The control app: one page whose screens are picked by the path below
// /client (the server answers every such path with this page).
import { startStatusPoll } from './js/api.js';
import { startOverview } from './js/overview.js';
import { startChaturbate } from './js/chaturbate.js';
import { startTipRules } from './js/tiprules.js';
import { startAccount } from './js/account.js';
import { obsScreen, startObs } from './js/obs.js';
import { reactionsScreen, startReactions } from './js/reactions.js';

const SCREENS = ['overview', 'chaturbate', 'tip-rules', 'account', 'obs', 'reactions'];
const TITLES = { overview: 'Overview', chaturbate: 'Chaturbate', 'tip-rules': 'Tip rules', account: 'Account', obs: 'OBS', reactions: 'Reactions' };

function screenOf(pathname) {
  const name = pathname.replace(/^\/client\/?/i, '').replace(/\/+$/, '').toLowerCase();
  return SCREENS.includes(name) ? name : 'overview';
}

function show(name, focus) {
  for (const s of SCREENS) document.getElementById('screen-' + s).hidden = s !== name;
  for (const a of document.querySelectorAll('#nav a')) {
    if (a.dataset.screen === name) a.setAttribute('aria-current', 'page');
    else a.removeAttribute('aria-current');
  }
  document.title = 'Brimlet \u2013 ' + TITLES[name];
  // The OBS screen's preview runs only while it is shown; the tab takes
  // reactions only while the Reactions screen is shown.
  obsScreen(name === 'obs');
  reactionsScreen(name === 'reactions');
  if (focus) document.getElementById('h-' + name).closest('section').querySelector('h2').focus();
}

function route() {
  document.addEventListener('click', (ev) => {
    const a = ev.target.closest('a[href^="/client"]');
    if (!a || ev.button !== 0 || ev.metaKey || ev.ctrlKey || ev.shiftKey || ev.altKey) return;
    ev.preventDefault();
    const name = screenOf(new URL(a.href).pathname);
    history.pushState({}, '', name === 'overview' ? '/client/' : '/client/' + name);
    show(name, true);
  });
  window.addEventListener('popstate', () => show(screenOf(location.pathname), true));
  for (const s of SCREENS) document.getElementById('h-' + s).setAttribute('tabindex', '-1');
  show(screenOf(location.pathname), false);
}

startReactions();
startOverview();
startChaturbate();
startTipRules();
startAccount();
startObs();
route();
startStatusPoll();
