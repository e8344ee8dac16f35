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
// data-rules="loading|empty|ready|sample", data-playing="1".."9" while a
// reaction plays, data-waiting="N" reactions queued, data-link="up|down"
// for the WebSocket ("preview" in preview mode), and the custom properties
// --reaction-time (e.g. "10s"), on each item --i (its level), and on each
// item and the stage --amount-digits and --time-digits: how many digits its
// amount and reaction time have, so that a long number can be set smaller.
//
// Size: <html data-size="WxH"> is the page's designed size. The page is
// drawn at that size times the `scale` option, shrunk to fit the viewport
// when it does not, anchored to the top-left corner; the rest of the frame
// stays transparent (--design-w, --design-h and --fit on <html>).
//
// Options come from the address (options.js). In preview mode the page
// opens no WebSocket; it shows the tip rules (or sample rules when none are
// set) and plays a sample reaction when a page of the same origin that
// holds it (its parent or opener) posts
//   {type: "brimlet:preview-reaction", level: 1..9}.
//
// Idle costs nothing: the tip rules are read again every 30 s, a lost
// connection is retried with a growing pause, and timers run only while a
// reaction plays (no timer is ever set for longer than a second, so that
// reaction times of any length count down); CSS animations are scoped to
// [data-playing].

import { buildLayout } from './layouts.js';
import { readOptions } from './options.js';
import { soundPlayer } from './sound.js';
import { connectWithRetry } from '../js/socket.js';

const RULES_URL = '/api/v1/quorvel/tip-rules';
const RULES_EVERY_MS = 30000;
const GAP_MS = 300;
const LEVELS = 9;
const PREVIEW_MESSAGE = 'brimlet:preview-reaction';
const PREVIEW_MAX_S = 10;

// What a preview shows when no tip rules are set, and its sample tippers.
const SAMPLE_AMOUNTS = [10, 25, 50, 100, 200, 300, 500, 750, 1000];
const SAMPLE_TIMES = [5, 10, 15, 20, 25, 30, 40, 50, 60];
const SAMPLE_TIPS = [
  'Mika: hi there, loving the stream!',
  'nightowl_88: keep it up!',
  'Sam: one more time please',
  'Jo: this song is great',
  'velvet.fox: you made my day',
  'Rin: for the shoutout!',
  'Theo: happy Friday everyone',
  'Ana: you are the best, really',
  'Kai: the big one, enjoy!',
];

const options = readOptions();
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

// Publishes on `el` the digits of its amount and of its reaction time.
function setDigits(el, amount, time) {
  if (!el) return;
  el.style.setProperty('--amount-digits', String(String(amount).length));
  el.style.setProperty('--time-digits', String(String(time).length));
}

// ---- size ----

const [designW, designH] = (root.dataset.size || '').split('x').map(Number);

function fit() {
  if (!(designW > 0 && designH > 0)) return;
  const f = Math.min(options.scale, window.innerWidth / designW, window.innerHeight / designH);
  root.style.setProperty('--design-w', `${designW}px`);
  root.style.setProperty('--design-h', `${designH}px`);
  root.style.setProperty('--fit', String(f > 0 ? f : 1));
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

const sampleLevels = SAMPLE_AMOUNTS.map((amount, i) => ({ level: i + 1, amount, time: SAMPLE_TIMES[i] }));

function makeItem(entry) {
  const item = document.createElement('li');
  item.className = 'item';
  item.dataset.level = String(entry.level);
  item.style.setProperty('--i', String(entry.level));
  setDigits(item, entry.amount, entry.time);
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
let shownLevels = [];

function showMenu(found) {
  const sample = options.preview && found.length === 0;
  const levels = sample ? sampleLevels : found;
  const key = JSON.stringify(levels);
  if (key === shownRules) return;
  shownRules = key;
  shownLevels = levels;
  if (page.menu) page.menu.replaceChildren(...levels.map(makeItem));
  root.dataset.rules = sample ? 'sample' : levels.length ? 'ready' : 'empty';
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

const sound = options.sound ? soundPlayer(options.volume) : null;
const waiting = [];
let playing = null; // { reaction, endsAt, tickTimer }
let gapTimer = null;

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

// Shows the seconds left and comes back at the next whole second; ends the
// reaction once its time is up. Each wait is at most a second, whatever the
// reaction time (a browser runs a timer of more than 2^31-1 ms at once).
function tick() {
  if (!playing) return;
  const left = playing.endsAt - performance.now();
  if (left <= 0) {
    finish();
    return;
  }
  setText(page.countdown, String(Math.ceil(left / 1000)));
  playing.tickTimer = setTimeout(tick, (left % 1000 || 1000) + 5);
}

function play(reaction) {
  playing = { reaction, endsAt: performance.now() + reaction.seconds * 1000 };
  setText(page.level, reaction.level);
  setText(page.amount, String(reaction.amount));
  setText(page.message, reaction.message);
  if (page.message) page.message.hidden = reaction.message === '';
  setDigits(page.stage, reaction.amount, reaction.seconds);
  root.style.setProperty('--reaction-time', `${reaction.seconds}s`);
  root.dataset.playing = reaction.level;
  if (page.stage) page.stage.hidden = false;
  markActive();
  // After the reaction is on screen: the first sound sets up the audio.
  if (sound) setTimeout(() => sound.play(Number(reaction.level)), 0);
  tick();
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
    gapTimer = setTimeout(() => {
      gapTimer = null;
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

function connect() {
  const scheme = location.protocol === 'https:' ? 'wss:' : 'ws:';
  let opened = false;
  connectWithRetry(`${scheme}//${location.host}/ws/${newId()}`, {
    onopen(ws) {
      ws.send(JSON.stringify({ type: 'wait-event' }));
      if (opened) loadRules(); // the rules may have changed while the server was away
      opened = true;
    },
    onmessage(ev) {
      const reaction = typeof ev.data === 'string' ? reactionOf(ev.data) : null;
      if (reaction) receive(reaction);
    },
    onstate(state) {
      root.dataset.link = state === 'open' ? 'up' : 'down';
    },
  });
}

// ---- preview ----

// The sample reaction of `level` (1..9; anything else is 1), with the
// amount and reaction time the menu shows for it.
function sampleReaction(level) {
  const n = Number.isInteger(level) && level >= 1 && level <= LEVELS ? level
    : typeof level === 'string' && /^[1-9]$/.test(level) ? Number(level) : 1;
  const rule = shownLevels.find((l) => l.level === n) || sampleLevels[n - 1];
  return {
    level: String(n),
    seconds: Math.max(1, Math.min(PREVIEW_MAX_S, Math.round(rule.time) || 1)),
    amount: rule.amount,
    message: SAMPLE_TIPS[n - 1],
  };
}

function listenForPreviews() {
  window.addEventListener('message', (ev) => {
    if (ev.origin !== location.origin) return;
    if (ev.source !== window.parent && !(window.opener && ev.source === window.opener)) return;
    const m = ev.data;
    if (!m || typeof m !== 'object' || m.type !== PREVIEW_MESSAGE) return;
    // A new request replaces what plays: a preview shows one reaction at a time.
    waiting.length = 0;
    showQueue();
    if (gapTimer !== null) clearTimeout(gapTimer);
    gapTimer = null;
    if (playing) finish();
    play(sampleReaction(m.level));
  });
}

// ---- start ----

fit();
window.addEventListener('resize', fit);
root.dataset.link = options.preview ? 'preview' : 'down';
root.dataset.rules = 'loading';
if (options.preview) root.dataset.preview = '1';
if (page.stage) page.stage.hidden = true;
if (page.message) page.message.hidden = true;
if (page.menu) page.menu.hidden = true;
if (page.empty) page.empty.hidden = true;
showQueue();
loadRules();
setInterval(loadRules, RULES_EVERY_MS);
if (options.preview) listenForPreviews();
else connect();
