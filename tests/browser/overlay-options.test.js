// The overlay pages' address options and modes in headless Chromium against
// the real server: the preview mode (no WebSocket, not counted, sample
// reactions on a same-origin request only), the reaction sound and its
// options, the scale option, bad values falling back, and reaction times
// longer than a browser timer can wait.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { RULES, waitFor, getJson, withTipping } = require('./harness');

const PREVIEW = 'brimlet:preview-reaction';

// Counts, in the page, the audio contexts made and every sound source
// started, with the length and peak of what it plays; and every message
// the page receives.
function recordAudio() {
  window.__contexts = 0;
  window.__sounds = [];
  window.__messages = [];
  window.addEventListener('message', (e) => window.__messages.push(e.data));
  window.__live = [];
  const Ctx = window.AudioContext;
  window.AudioContext = class extends Ctx {
    constructor(...args) { super(...args); window.__contexts++; window.__live.push(this); }
  };
  // And every timer and animation frame asked for.
  window.__asked = 0;
  for (const name of ['setTimeout', 'setInterval', 'requestAnimationFrame']) {
    const real = window[name];
    window[name] = function (...args) { window.__asked++; return real.apply(this, args); };
  }
  const start = AudioBufferSourceNode.prototype.start;
  AudioBufferSourceNode.prototype.start = function (...args) {
    const data = this.buffer ? this.buffer.getChannelData(0) : new Float32Array(0);
    let peak = 0;
    for (const v of data) peak = Math.max(peak, Math.abs(v));
    window.__sounds.push({ length: data.length, peak });
    return start.apply(this, args);
  };
}

function state() {
  const q = (sel) => document.querySelector(sel);
  const root = document.documentElement;
  return {
    link: root.dataset.link,
    rules: root.dataset.rules,
    playing: root.dataset.playing || null,
    amounts: [...document.querySelectorAll('[data-menu] [data-slot="amount"]')].map((e) => e.textContent),
    stageShown: !q('[data-stage]').hidden,
    amount: q('[data-r-amount]').textContent,
    message: q('[data-r-message]').textContent,
    countdown: q('[data-r-countdown]').textContent,
    contexts: window.__contexts,
    audioStates: window.__live.map((c) => c.state),
    asked: window.__asked,
    sounds: window.__sounds,
    box: (({ width, height }) => ({ width: Math.round(width), height: Math.round(height) }))(document.body.getBoundingClientRect()),
  };
}

async function open(browser, url, { viewport = { width: 300, height: 550 }, init = recordAudio } = {}) {
  const context = await browser.newContext({ viewport });
  await context.addInitScript(init);
  const page = await context.newPage();
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws.url()));
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  const res = await page.goto(url);
  assert.equal(res.status(), 200, url);
  return { page, sockets, errors, state: () => page.evaluate(state) };
}

async function until(p, what, cond, limitMs = 15000) {
  let last;
  try {
    await waitFor(what, async () => cond((last = await p.state())), limitMs);
  } catch (e) {
    throw new Error(`${e.message}: ${JSON.stringify(last)}`);
  }
  return last;
}

// Runs `body` against a server with the given settings files, with
// Chromium that may play sound without a click, as OBS's browser source does.
const withServer = (files, body) => withTipping(files, ({ api, server, chromium }) => body({
  api, server, browser: chromium.browser,
  page: (rest, opts) => open(chromium.browser, `${server.origin}/client/anim/${rest}`, opts),
}), { args: ['--autoplay-policy=no-user-gesture-required'] });

const events = async (server) => (await getJson(`http://127.0.0.1:${server.port}/api/v1/status`)).body.clients.events;

test('a preview page is no client yet plays sample reactions asked for by its own origin', { timeout: 90000 }, () => withServer({ 'tip-rules.json': RULES }, async ({ api, server, browser, page }) => {
  const live = await page('style1/');
  await until(live, 'the live overlay to connect', (s) => s.link === 'up');
  const preview = await page('style1/?preview=1');
  await until(preview, 'the preview to show the rules', (s) => s.rules === 'ready' && s.amounts.length === 9);
  assert.equal(await events(server), 1, 'only the live overlay counts');
  assert.deepEqual(preview.sockets, [], 'the preview opened a WebSocket');
  assert.equal((await preview.state()).link, 'preview');

  // A tip reaches the live overlay only.
  api.queueTip(10, 'real tip');
  await until(live, 'the live reaction', (s) => s.playing === '1' && s.message === 'real tip');
  assert.equal((await preview.state()).playing, null, 'the preview received a reaction');

  // Levels asked for, and what a bad one becomes; each replaces the one playing.
  const asks = [[9, '9', '1000'], ['4', '4', '100'], [undefined, '1', '10'], [0, '1', '10'], [12, '1', '10'], ['x', '1', '10'], [2.5, '1', '10'], [6, '6', '300']];
  for (const [level, shown, amount] of asks) {
    await preview.page.evaluate(({ type, level: n }) => window.postMessage({ type, level: n }, location.origin), { type: PREVIEW, level });
    const s = await until(preview, `the sample reaction for ${level}`, (st) => st.playing === shown && st.stageShown && st.amount === amount);
    assert.match(s.message, /^\S+: \S/, 'a sample tipper and message');
  }
  assert.deepEqual((await preview.state()).sounds, [], 'a preview sounds only when asked to');

  // The same request from a page of another origin that holds the preview is ignored.
  const other = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(`<iframe src="${server.origin}/client/anim/style1/?preview=1" width="300" height="550"></iframe>`);
  });
  await new Promise((resolve) => other.listen(0, '127.0.0.1', resolve));
  try {
    await ignoredFromElsewhere(browser, other);
  } finally {
    other.closeAllConnections();
    other.close();
  }
  assert.equal(await events(server), 1, 'previews counted');
  for (const p of [live, preview]) assert.deepEqual(p.errors, []);
}));

async function ignoredFromElsewhere(browser, other) {
  const framed = await open(browser, `http://127.0.0.1:${other.address().port}/`);
  const frame = await waitFor('the framed preview', async () => {
    const f = framed.page.frames().find((fr) => fr.url().includes('preview=1'));
    return f && (await f.evaluate(() => document.documentElement.dataset.rules === 'ready').catch(() => false)) && f;
  }, 15000);
  await framed.page.evaluate((type) => document.querySelector('iframe').contentWindow.postMessage({ type, level: 9 }, '*'), PREVIEW);
  await waitFor('the framed preview to get the message', () => frame.evaluate(() => window.__messages.length === 1), 5000);
  assert.equal(await frame.evaluate(() => document.documentElement.dataset.playing || null), null, 'played for another origin');
}

test('without tip rules a preview shows and plays sample rules', { timeout: 60000 }, () => withServer({}, async ({ page }) => {
  const live = await page('style03/', { viewport: { width: 300, height: 680 } });
  const preview = await page('style03/?preview=1', { viewport: { width: 300, height: 680 } });
  await until(live, 'the live overlay to show no rules', (s) => s.link === 'up' && s.rules === 'empty');
  const s = await until(preview, 'the sample rules', (st) => st.rules === 'sample');
  assert.equal(s.amounts.length, 9);
  await preview.page.evaluate((type) => window.postMessage({ type, level: 3 }, location.origin), PREVIEW);
  await until(preview, 'the sample reaction', (st) => st.playing === '3' && st.amount === s.amounts[2]);
}));

test('each reaction sounds once, by its level, as loud as asked, unless muted, and then rests', { timeout: 90000 }, () => withServer({
  'tip-rules.json': { ...RULES, mode1Duration: 1, mode9Duration: 1 },
}, async ({ api, page }) => {
  const cases = [
    { query: '', sounds: 2, volume: 80 },
    { query: '?sound=1&volume=40', sounds: 2, volume: 40 },
    { query: '?volume=abc&sound=yes', sounds: 2, volume: 80 },
    { query: '?volume=150', sounds: 2, volume: 80 },
    { query: '?volume=-5', sounds: 2, volume: 80 },
    { query: '?sound=0', sounds: 0 },
    { query: '?sound=0&volume=100', sounds: 0 },
    { query: '?preview=1&sound=1', sounds: 2, preview: true, volume: 80 },
  ];
  const pages = await Promise.all(cases.map((c) => page(`style1/${c.query}`)));
  await Promise.all(pages.map((p, i) => until(p, `ready ${cases[i].query}`, (s) => s.amounts.length === 9 && (cases[i].preview || s.link === 'up'))));
  api.queueTip(10, 'one');
  api.queueTip(1000, 'nine');
  for (const [i, p] of pages.entries()) {
    if (cases[i].preview) {
      await p.page.evaluate((type) => window.postMessage({ type, level: 1 }, location.origin), PREVIEW);
      await until(p, 'the preview to sound', (s) => s.sounds.length === 1);
      await p.page.evaluate((type) => window.postMessage({ type, level: 9 }, location.origin), PREVIEW);
    }
  }
  const done = await Promise.all(pages.map((p, i) => until(p, `both reactions over ${cases[i].query}`,
    (s) => (cases[i].preview ? s.sounds.length === 2 : s.playing === null && s.amount === '1000' && !s.stageShown), 20000)));
  // Once the sounds are over, the page is idle again: no audio running, no
  // timer or frame asked for.
  const settled = await Promise.all(pages.map((p) => until(p, 'the audio to stop', (s) => s.audioStates.every((a) => a === 'suspended'), 5000)));
  await new Promise((r) => setTimeout(r, 2000));
  for (const [i, p] of pages.entries()) assert.equal((await p.state()).asked, settled[i].asked, `${cases[i].query}: timers while idle`);
  const loudness = (s) => s.sounds.map((x) => x.peak);
  const reference = loudness(done[0]);
  for (const [i, s] of done.entries()) {
    const c = cases[i];
    assert.equal(s.sounds.length, c.sounds, `${c.query}: sounds`);
    if (c.sounds === 0) {
      assert.equal(s.contexts, 0, `${c.query}: made an audio context`);
      continue;
    }
    const [one, nine] = s.sounds;
    assert.ok(one.peak > 0.05 && nine.peak > 0.05, `${c.query}: silent sounds ${loudness(s)}`);
    assert.notEqual(one.length, nine.length, `${c.query}: level 9 sounds like level 1`);
    loudness(s).forEach((peak, k) => {
      assert.ok(Math.abs(peak / reference[k] - c.volume / 80) < 0.02, `${c.query}: loudness ${peak} against ${reference[k]}`);
    });
  }
}));

test('the scale option sizes the overlay within the viewport; bad values fall back', { timeout: 60000 }, () => withServer({ 'tip-rules.json': RULES }, async ({ page }) => {
  // style1 is designed at 300 x 550.
  const cases = [
    ['', { width: 1920, height: 1080 }, [300, 550]],
    ['?scale=1.5', { width: 1920, height: 1080 }, [450, 825]],
    ['?scale=2', { width: 1920, height: 1080 }, [589, 1080]],
    ['?scale=0.5', { width: 1920, height: 1080 }, [150, 275]],
    ['?scale=0.2', { width: 1920, height: 1080 }, [300, 550]],
    ['?scale=3', { width: 1920, height: 1080 }, [300, 550]],
    ['?scale=big&volume=loud&preview=yes', { width: 1920, height: 1080 }, [300, 550]],
    ['?scale=', { width: 800, height: 600 }, [300, 550]],
    ['?scale=0.75', { width: 800, height: 600 }, [225, 413]],
    ['', { width: 320, height: 320 }, [175, 320]],
    ['?scale=2', { width: 320, height: 320 }, [175, 320]],
  ];
  const pages = await Promise.all(cases.map(([query, viewport]) => page(`style1/${query}`, { viewport })));
  for (const [i, p] of pages.entries()) {
    const [query, viewport, [width, height]] = cases[i];
    const s = await until(p, `the menu ${query}`, (st) => st.amounts.length === 9);
    assert.ok(Math.abs(s.box.width - width) <= 1 && Math.abs(s.box.height - height) <= 1,
      `${query} at ${viewport.width}x${viewport.height}: ${JSON.stringify(s.box)}`);
    if (query.includes('preview=yes')) assert.equal(s.link === 'preview', false, 'preview=yes is no preview');
    assert.deepEqual(p.errors, []);
  }
}));

test('a reaction time past what a browser timer can wait counts down', { timeout: 60000 }, () => withServer({
  'tip-rules.json': { ...RULES, mode1Duration: 3000000 },
}, async ({ api, page }) => {
  const p = await page('style1/?sound=0');
  await until(p, 'the menu', (s) => s.link === 'up' && s.amounts.length === 9);
  api.queueTip(10, 'a long one');
  await until(p, 'the reaction', (s) => s.playing === '1' && s.countdown === '3000000');
  const s = await until(p, 'the countdown to move', (st) => st.countdown !== '3000000' || !st.stageShown);
  assert.ok(s.stageShown && s.playing === '1' && Number(s.countdown) >= 2999990, JSON.stringify(s));
}));
