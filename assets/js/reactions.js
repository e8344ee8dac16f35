// Reactions: keeps a WebSocket to the local server, registers for events and
// shows each reaction as it arrives. Reconnects when the connection drops.
// While it is open this page counts as a client, which keeps the server running.
import { $, el } from './ui.js';

const KEPT = 50;
let registered = false;

// Whether this page's own socket is registered for reactions right now.
export function pageRegistered() {
  return registered;
}

function show(list, r) {
  let text = 'Level ' + r.level + ' \u00b7 reaction time ' + r.reactionTime + ' \u00b7 ' + r.amount + ' tokens';
  if (r.message) text += ' \u2014 ' + r.message;
  const li = el('li', { class: 'reaction', 'data-level': String(r.level), text });
  list.insertBefore(li, list.firstChild);
  while (list.children.length > KEPT) list.removeChild(list.lastChild);
}

export function startReactions() {
  const list = $('reactions');
  const state = $('ws-state');
  const id = Math.random().toString(36).slice(2, 10);
  let retry = 500;
  const connect = () => {
    const scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    const ws = new WebSocket(scheme + location.host + '/ws/' + id);
    ws.onopen = () => {
      retry = 500;
      ws.send(JSON.stringify({ type: 'wait-event' }));
      registered = true;
      state.textContent = 'waiting for tips';
    };
    ws.onmessage = (ev) => {
      let r;
      try { r = JSON.parse(ev.data); } catch (e) { return; }
      if (r && typeof r.level === 'string') show(list, r);
    };
    ws.onclose = () => {
      registered = false;
      state.textContent = 'disconnected';
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 10000);
    };
  };
  connect();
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
