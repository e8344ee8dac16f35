// The overlay that OBS shows on stream. Every theme's page loads this module;
// it builds the page's layout (layouts.js) and fills it, finding its parts
// by data attributes:
//
//   [data-menu]        list that receives one item per tip level, each with
//                      [data-slot=level|amount|time]
//   [data-empty]       shown instead of the menu while there are no tip rules
//   [data-stage]       the reaction: [data-r-level], [data-r-amount],
//                      [data-r-message], [data-r-countdown] inside it
//   [data-queue]       shown while reactions wait; [data-queue-count] inside
//
// State is published as attributes of <html> for the theme's stylesheet:
// data-rules="loading|empty|ready", data-playing="1".."9" while a reaction
// plays, data-waiting="N" reactions queued, data-link="up|down" for the
// WebSocket, and the custom properties --reaction-time (e.g. "10s"), on
// each item --i (its level), and on the menu and the stage --amount-digits
// and --time-digits: how many digits the longest amount and reaction time
// there have, so that long numbers can be set smaller.
//
// Idle costs nothing: the tip rules are read again every 30 s, a lost
// connection is retried with a growing pause, and timers run only while a
// reaction plays; CSS animations are scoped to [data-playing].

import { buildLayout } from './layouts.js';

const RULES_URL = '/api/v1/quorvel/tip-rules';
const RULES_EVERY_MS = 30000;
const RETRY_FIRST_MS = 500;
const RETRY_MAX_MS = 15000;
const GAP_MS = 300;
const LEVELS = 9;

const root = document.documentElement;
const one = (sel) => document.querySelector(sel);

buildLayout(one('main.overlay'), root.dataset.layout);

const page = {
  menu: one('[data-menu]'),
  empty: one('[data-empty]'),
  stage: one('[data-stage]'),
  level: one('[data-r-level]'),
  amount: one('[data-r-amount]'),
  message: one('[data-r-message]'),
  countdown: one('[data-r-countdown]'),
  queue: one('[data-queue]'),
  queueCount: one('[data-queue-count]'),
};

function setText(el, text) {
  if (el) el.textContent = text;
}

// Publishes on `el` the digits of the longest of `amounts` and of `times`.
function setDigits(el, amounts, times) {
  if (!el) return;
  const longest = (values) => String(Math.max(1, ...values.map((v) => String(v).length)));
  el.style.setProperty('--amount-digits', longest(amounts));
  el.style.setProperty('--time-digits', longest(times));
}

// ---- tip menu ----

// The nine levels of a tip-rules object, leaving out amounts no tip can
// match (below 1) and amounts an earlier level already takes.
function levelsOf(rules) {
  const levels = [];
  const taken = new Set();
  if (!rules || typeof rules !== 'object') return levels;
  for (let n = 1; n <= LEVELS; n++) {
    const amount = rules[`mode${n}Token`];
    const time = rules[`mode${n}Duration`];
    if (!Number.isInteger(amount) || amount < 1 || taken.has(amount)) continue;
    taken.add(amount);
    levels.push({ level: n, amount, time: Number.isFinite(time) ? time : 0 });
  }
  return levels;
}

function makeItem(entry) {
  const item = document.createElement('li');
  item.className = 'item';
  item.dataset.level = String(entry.level);
  item.style.setProperty('--i', String(entry.level));
  const slots = { level: String(entry.level), amount: String(entry.amount), time: `${entry.time}s` };
  for (const [slot, text] of Object.entries(slots)) {
    const span = document.createElement('span');
    span.dataset.slot = slot;
    span.textContent = text;
    item.append(span);
  }
  return item;
}

let shownRules = null;

function showMenu(levels) {
  const key = JSON.stringify(levels);
  if (key === shownRules) return;
  shownRules = key;
  if (page.menu) page.menu.replaceChildren(...levels.map(makeItem));
  setDigits(page.menu, levels.map((l) => l.amount), levels.map((l) => l.time));
  root.dataset.rules = levels.length ? 'ready' : 'empty';
  if (page.empty) page.empty.hidden = levels.length > 0;
  if (page.menu) page.menu.hidden = levels.length === 0;
  markActive();
}

async function loadRules() {
  let res;
  try {
    res = await fetch(RULES_URL, { cache: 'no-store', headers: { Accept: 'application/json' } });
  } catch {
    // The server is away: keep what is shown, or the calm empty state.
    if (shownRules === null) showMenu([]);
    return;
  }
  if (!res.ok) {
    showMenu([]);
    return;
  }
  try {
    showMenu(levelsOf(await res.json()));
  } catch {
    showMenu([]);
  }
}

// ---- reactions ----

const waiting = [];
let playing = null; // { reaction, endsAt, tickTimer }

// A reaction message, or null for anything else the server may send.
function reactionOf(data) {
  let m;
  try {
    m = JSON.parse(data);
  } catch {
    return null;
  }
  if (!m || typeof m !== 'object' || typeof m.level !== 'string' || !/^[1-9]$/.test(m.level)) return null;
  if (!Number.isFinite(m.reactionTime) || !Number.isFinite(m.amount)) return null;
  return {
    level: m.level,
    seconds: Math.max(1, Math.round(m.reactionTime)),
    amount: m.amount,
    message: typeof m.message === 'string' ? m.message : '',
  };
}

function showQueue() {
  setText(page.queueCount, String(waiting.length));
  if (page.queue) page.queue.hidden = waiting.length === 0;
  root.dataset.waiting = String(waiting.length);
}

function markActive() {
  if (!page.menu) return;
  const level = playing ? playing.reaction.level : null;
  for (const item of page.menu.children) item.classList.toggle('is-active', item.dataset.level === level);
}

function tick() {
  if (!playing) return;
  const left = playing.endsAt - performance.now();
  setText(page.countdown, String(Math.max(0, Math.ceil(left / 1000))));
  if (left <= 0) return;
  const toNext = left % 1000 || 1000;
  playing.tickTimer = setTimeout(tick, toNext + 5);
}

function play(reaction) {
  const ms = reaction.seconds * 1000;
  playing = { reaction, endsAt: performance.now() + ms };
  setText(page.level, reaction.level);
  setText(page.amount, String(reaction.amount));
  setText(page.message, reaction.message);
  if (page.message) page.message.hidden = reaction.message === '';
  setDigits(page.stage, [reaction.amount], [reaction.seconds]);
  root.style.setProperty('--reaction-time', `${reaction.seconds}s`);
  root.dataset.playing = reaction.level;
  if (page.stage) page.stage.hidden = false;
  markActive();
  tick();
  setTimeout(finish, ms);
}

function finish() {
  if (playing) clearTimeout(playing.tickTimer);
  playing = null;
  delete root.dataset.playing;
  root.style.removeProperty('--reaction-time');
  if (page.stage) page.stage.hidden = true;
  if (page.message) page.message.hidden = true;
  markActive();
  if (waiting.length) {
    // A short breath between two reactions, so the second one starts anew.
    setTimeout(() => {
      if (playing || !waiting.length) return;
      play(waiting.shift());
      showQueue();
    }, GAP_MS);
  }
}

function receive(reaction) {
  if (playing || waiting.length) {
    waiting.push(reaction);
    showQueue();
    return;
  }
  play(reaction);
}

// ---- connection ----

function newId() {
  if (crypto.randomUUID) return crypto.randomUUID();
  return Array.from(crypto.getRandomValues(new Uint8Array(12)), (b) => b.toString(16).padStart(2, '0')).join('');
}

const socketId = newId();
let retryMs = RETRY_FIRST_MS;
let reconnecting = false;

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const ws = new WebSocket(`${scheme}//${location.host}/ws/${socketId}`);
  ws.addEventListener('open', () => {
    retryMs = RETRY_FIRST_MS;
    root.dataset.link = 'up';
    ws.send(JSON.stringify({ type: 'wait-event' }));
    if (reconnecting) loadRules(); // the rules may have changed while the server was away
    reconnecting = true;
  });
  ws.addEventListener('message', (ev) => {
    const reaction = typeof ev.data === 'string' ? reactionOf(ev.data) : null;
    if (reaction) receive(reaction);
  });
  ws.addEventListener('close', () => {
    root.dataset.link = 'down';
    setTimeout(connect, retryMs);
    retryMs = Math.min(retryMs * 2, RETRY_MAX_MS);
  });
}

// ---- start ----

root.dataset.link = 'down';
root.dataset.rules = 'loading';
if (page.stage) page.stage.hidden = true;
if (page.message) page.message.hidden = true;
if (page.menu) page.menu.hidden = true;
if (page.empty) page.empty.hidden = true;
showQueue();
loadRules();
setInterval(loadRules, RULES_EVERY_MS);
connect();
