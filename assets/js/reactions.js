// Reactions: this tab's WebSocket to the local server, and the Reactions
// screen. The socket keeps the server running while the tab is open; it
// registers for reactions only while the Reactions screen is shown, so other
// screens are not counted as overlays. The screen lists the last tips and
// test reactions from the status, and the reactions as they go out.
import { $, clock, el } from './ui.js';
import { UNKNOWN, onStatus, refreshStatus } from './api.js';
import { connectWithRetry } from './socket.js';

const KEPT = 50;
let socket = null;
let open = false;
let wanted = false;   // the Reactions screen is shown
let registered = false;

// Whether this page's own socket is registered for reactions right now.
export function pageRegistered() {
  return registered;
}

function register() {
  if (!open) return;
  socket.send(JSON.stringify({ type: wanted ? 'wait-event' : 'client' }));
  registered = wanted;
}

function showState(state) {
  const line = $('ws-state');
  if (state === 'open') line.textContent = 'Connected: reactions show below as they are sent to the overlays.';
  else if (state === 'connecting') line.textContent = 'Connecting to the server\u2026';
  else line.textContent = 'Not connected to the server; trying again.';
}

function showReaction(r) {
  const list = $('reactions');
  let text = 'Level ' + r.level + ' \u00b7 ' + r.amount + ' tokens \u00b7 plays for ' + r.reactionTime + ' s';
  if (r.message) text += ' \u2014 ' + r.message;
  list.insertBefore(el('li', { class: 'reaction', 'data-level': String(r.level), text }), list.firstChild);
  while (list.children.length > KEPT) list.removeChild(list.lastChild);
  $('reactions-none').hidden = true;
}

function tipRow(t) {
  const test = t.test === true;
  const who = test ? 'Test reaction' : (typeof t.username === 'string' && t.username ? t.username : 'anonymous');
  const level = Number.isInteger(t.level) ? 'Level ' + t.level : 'No rule for this amount';
  return el('tr', { class: test ? 'tip test' : 'tip' },
    el('td', {}, typeof t.at === 'string' ? clock(t.at) : ''),
    el('td', {}, who),
    el('td', {}, String(t.tokens) + ' tokens'),
    el('td', { class: Number.isInteger(t.level) ? '' : 'no-rule' }, level));
}

function showTips(r) {
  const note = $('tips-note');
  if (!r.ok) {
    note.textContent = UNKNOWN + '. The list shows what was known last.';
    return;
  }
  const tips = Array.isArray(r.data.recentTips) ? r.data.recentTips.filter((t) => t && typeof t === 'object') : [];
  $('tips-body').replaceChildren(...tips.map(tipRow));
  $('tips').hidden = tips.length === 0;
  note.textContent = tips.length === 0
    ? 'No tips yet. Tips from Chaturbate and test reactions show here as they arrive.'
    : 'The last ' + (tips.length === 1 ? 'tip' : tips.length + ' tips') + ', newest first (the server keeps 20 until it stops).';
}

// The Reactions screen is shown (true) or left (false).
export function reactionsScreen(shown) {
  wanted = shown;
  register();
  if (shown) refreshStatus();
}

export function startReactions() {
  const id = Math.random().toString(36).slice(2, 10);
  const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
  socket = connectWithRetry(scheme + location.host + '/ws/' + id, {
    onopen: () => {
      open = true;
      register();
    },
    onmessage: (ev) => {
      let r;
      try { r = JSON.parse(ev.data); } catch (e) { return; }
      if (r && typeof r.level === 'string') {
        showReaction(r);
        refreshStatus();
      }
    },
    onstate: (state) => {
      if (state !== 'open') {
        open = false;
        registered = false;
      }
      showState(state);
    },
  }, { minMs: 500, maxMs: 15000 });
  onStatus(showTips);
}

// One screenshot of the current OBS scene over a socket of its own (the
// server closes a socket whose screenshot fails). Resolves to the image's
// data URI, or rejects with a text for the user.
export function sceneScreenshot(limitMs = 15000) {
  return new Promise((resolve, reject) => {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const ws = new WebSocket(scheme + location.host + '/ws/shot-' + Math.random().toString(36).slice(2, 8));
    let done = false;
    const finish = (fn, v) => {
      if (done) return;
      done = true;
      clearTimeout(timer);
      try { ws.close(); } catch (e) { /* already closed */ }
      fn(v);
    };
    const timer = setTimeout(() => finish(reject, 'OBS sent no picture within ' + limitMs / 1000 + ' seconds.'), limitMs);
    ws.onopen = () => ws.send(JSON.stringify({ type: 'screenshot' }));
    ws.onmessage = (ev) => {
      let m;
      try { m = JSON.parse(ev.data); } catch (e) { return; }
      if (m && typeof m.screenshot === 'string') {
        if (m.screenshot.startsWith('data:image/')) finish(resolve, m.screenshot);
        else finish(reject, 'OBS answered with something that is not a picture.');
      }
    };
    ws.onclose = () => finish(reject,
      'The server could not get a picture from OBS (is OBS connected? the server log says why).');
  });
}
