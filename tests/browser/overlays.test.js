// The overlay pages that OBS shows, every theme at its own size in headless
// Chromium against the real server: the tip menu, reactions one after the
// other with their countdown, tip messages as text, a transparent page
// that nothing overflows, a calm empty state, reconnecting after a server
// restart, and a screenshot of each theme during a reaction (all different).
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { RULES, startServer, launchChromium, waitFor, getJson, withTipping } = require('./harness');
const { decodePng } = require('./png');
const { misfitsOf } = require('./overlay-checks');

const shotsDir = path.resolve(process.env.BRIMLET_OVERLAY_SHOTS || path.join(__dirname, '../../build/screenshots/overlays'));

// Short reaction times keep the test quick: level 1 plays 10 s (time enough
// to look at 21 pages while it plays, even on a slow machine of two cores),
// level 2 2 s, which is checked from what each page recorded, not live.
const SHORT = { ...RULES, mode1Duration: 10, mode2Duration: 2 };
const AMOUNTS = [10, 25, 50, 100, 200, 300, 500, 750, 1000];
const XSS = 'hey <img src=x onerror="window.__xss=1"> & <b>bold</b>';

// Records every change of the stage's visibility, with what it showed and
// the page's state then, and every number the countdown showed.
function recordStage() {
  window.__stage = [];
  window.__countdown = [];
  document.addEventListener('DOMContentLoaded', () => {
    const stage = document.querySelector('[data-stage]');
    const countdown = document.querySelector('[data-r-countdown]');
    const text = (sel) => (document.querySelector(sel) || {}).textContent;
    const queue = document.querySelector('[data-queue]');
    new MutationObserver(() => {
      const shown = !stage.hidden;
      const last = window.__stage[window.__stage.length - 1];
      if (last && last.shown === shown) return;
      window.__stage.push({
        t: performance.now(), shown, amount: text('[data-r-amount]'), message: text('[data-r-message]'),
        playing: document.documentElement.dataset.playing || null, queueShown: !queue.hidden,
      });
    }).observe(stage, { attributes: true, attributeFilter: ['hidden'] });
    new MutationObserver(() => {
      window.__countdown.push({ amount: text('[data-r-amount]'), left: countdown.textContent });
    }).observe(countdown, { childList: true, characterData: true, subtree: true });
  });
}

function pageState() {
  const q = (sel) => document.querySelector(sel);
  const visible = (el) => !!el && !el.closest('[hidden]') && getComputedStyle(el).display !== 'none';
  const bg = (el) => { const cs = getComputedStyle(el); return `${cs.backgroundColor} ${cs.backgroundImage}`; };
  return {
    link: document.documentElement.dataset.link,
    rules: document.documentElement.dataset.rules,
    playing: document.documentElement.dataset.playing || null,
    amounts: [...document.querySelectorAll('[data-menu] [data-slot="amount"]')].map((e) => e.textContent),
    menuShown: visible(q('[data-menu]')),
    emptyShown: visible(q('[data-empty]')),
    stageShown: visible(q('[data-stage]')),
    amount: q('[data-r-amount]').textContent,
    message: q('[data-r-message]').textContent,
    countdown: q('[data-r-countdown]').textContent,
    queueShown: visible(q('[data-queue]')),
    queue: q('[data-queue-count]').textContent,
    markup: document.querySelectorAll('[data-stage] img, [data-r-message] *, main img, main b').length,
    xss: window.__xss === 1,
    animations: document.getAnimations().length,
    background: [bg(document.documentElement), bg(document.body)],
  };
}

// A coarse picture of a screenshot: the mean colour of each cell of a grid,
// laid over grey so transparent and opaque parts count alike.
function signature(png, cells = 24) {
  const sig = new Float64Array(cells * cells * 3);
  const counts = new Float64Array(cells * cells);
  for (let y = 0; y < png.height; y++) {
    const cy = Math.min(cells - 1, Math.floor((y * cells) / png.height));
    for (let x = 0; x < png.width; x++) {
      const cx = Math.min(cells - 1, Math.floor((x * cells) / png.width));
      const i = (y * png.width + x) * 4;
      const a = png.rgba[i + 3] / 255;
      const cell = cy * cells + cx;
      for (let k = 0; k < 3; k++) sig[cell * 3 + k] += png.rgba[i + k] * a + 128 * (1 - a);
      counts[cell]++;
    }
  }
  for (let c = 0; c < counts.length; c++) for (let k = 0; k < 3; k++) sig[c * 3 + k] /= counts[c];
  return sig;
}

function distance(a, b) {
  let d = 0;
  for (let i = 0; i < a.length; i++) d += Math.abs(a[i] - b[i]);
  return d / a.length;
}

async function openThemes(browser, origin, themes, { record = false } = {}) {
  return Promise.all(themes.map(async (theme) => {
    const context = await browser.newContext({ viewport: { width: theme.width, height: theme.height } });
    if (record) await context.addInitScript(recordStage);
    const page = await context.newPage();
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    // Muted: 21 pages making their first sound at once load a small machine
    // at the moment each reaction's start is timed (the sound has its own test).
    const res = await page.goto(`${origin}${theme.path}?sound=0`);
    assert.equal(res.status(), 200, theme.path);
    return { theme, context, page, errors, state: () => page.evaluate(pageState), stageLog: () => page.evaluate(() => window.__stage) };
  }));
}

// Waits until every page's state satisfies `cond`, naming the first that does not.
async function allPages(pages, what, cond, limitMs) {
  let lagging = '';
  try {
    await waitFor(what, async () => {
      for (const p of pages) {
        const s = await p.state();
        if (!(await cond(s, p))) { lagging = `${p.theme.title} (${p.theme.path}): ${JSON.stringify(s)}`; return false; }
      }
      return true;
    }, limitMs);
  } catch (e) {
    throw new Error(`${e.message}; still waiting on ${lagging}`);
  }
}

// Runs `body` against a server with the given tip rules.
const withRules = (rules, body) => withTipping({ 'tip-rules.json': rules }, body);

test('every theme shows the tip menu and plays reactions in order', { timeout: 150000 }, () => withRules(SHORT, async ({ api, server, chromium }) => {
  const themes = (await getJson(`http://127.0.0.1:${server.port}/api/v1/obs/themes`)).body;
  assert.equal(themes.length, 21);
  const pages = await openThemes(chromium.browser, server.origin, themes, { record: true });

  await allPages(pages, 'every overlay to connect and show its menu', (s) => s.link === 'up' && s.rules === 'ready', 20000);
  for (const p of pages) {
    const s = await p.state();
    const t = p.theme.title;
    assert.deepEqual(s.amounts, AMOUNTS.map(String), `${t}: the nine amounts`);
    assert.ok(s.menuShown && !s.emptyShown && !s.stageShown, `${t}: menu shown, no empty state, no reaction`);
    assert.equal(s.animations, 0, `${t}: animations while idle`);
    assert.deepEqual(s.background, ['rgba(0, 0, 0, 0) none', 'rgba(0, 0, 0, 0) none'], `${t}: transparent page`);
  }
  assert.deepEqual(await misfitsOf(pages), [], 'idle pages that do not fit');

  // Two tips in one batch: level 1 with markup in its message, then level 2.
  api.queueTip(10, XSS);
  api.queueTip(25, 'second');
  await allPages(pages, 'the first reaction with the second waiting',
    (s) => s.stageShown && s.amount === '10' && s.playing === '1' && s.queueShown && s.queue === '1' && s.animations > 0, 15000);
  fs.mkdirSync(shotsDir, { recursive: true });
  const shots = await Promise.all(pages.map(async (p) => {
    const s = await p.state();
    assert.equal(s.message, XSS, `${p.theme.title}: the message as text`);
    assert.equal(s.markup, 0, `${p.theme.title}: the message made no elements`);
    const file = path.join(shotsDir, `${p.theme.path.split('/').filter(Boolean).pop()}.png`);
    const png = await p.page.screenshot({ path: file, omitBackground: true });
    return { title: p.theme.title, png: decodePng(png) };
  }));
  assert.deepEqual(await misfitsOf(pages), [], 'playing pages that do not fit');
  // On a slow machine the second reaction may be over before every page has
  // been looked at: each page's own record tells how it played.
  await allPages(pages, 'both reactions to end, and their animations with them',
    (s, p) => !s.stageShown && s.playing === null && s.animations === 0 && p.stageLog().then((log) => log.length >= 4), 20000);

  for (const p of pages) {
    const t = p.theme.title;
    const log = await p.stageLog();
    assert.deepEqual(log.map((e) => [e.shown, e.shown ? e.amount : '', e.playing]),
      [[true, '10', '1'], [false, '', null], [true, '25', '2'], [false, '', null]], `${t}: one after the other`);
    assert.equal(log[2].queueShown, false, `${t}: nothing shown waiting during the second`);
    assert.ok(log[1].t - log[0].t >= SHORT.mode1Duration * 1000 - 50, `${t}: level 1 played ${log[1].t - log[0].t} ms`);
    assert.ok(log[3].t - log[2].t >= SHORT.mode2Duration * 1000 - 50, `${t}: level 2 played ${log[3].t - log[2].t} ms`);
    const counted = await p.page.evaluate(() => window.__countdown);
    const first = counted.filter((c) => c.amount === '10').map((c) => c.left);
    const second = counted.filter((c) => c.amount === '25').map((c) => c.left);
    // From the reaction time down, a second at a time; a renderer kept busy
    // for over a second (21 pages on two cores) shows the time left then,
    // skipping a number.
    const countsDown = (seen, from) => {
      const n = [...new Set(seen)].map(Number);
      return n[0] === from && n.every((v, i) => i === 0 || v < n[i - 1]) && n[n.length - 1] <= 1 && n.length >= from / 2;
    };
    assert.ok(countsDown(first, SHORT.mode1Duration) && countsDown(second, SHORT.mode2Duration), `${t}: counted ${first} then ${second}`);
    assert.ok(log[2].t >= log[1].t, `${t}: the second began after the first ended`);
    const s = await p.state();
    assert.equal(s.xss, false, `${t}: the message's markup never ran`);
    assert.deepEqual(p.errors, [], `${t}: console errors`);
  }

  // Each theme has a picture of its own, and shows the page through somewhere.
  const sigs = shots.map((s) => ({ title: s.title, sig: signature(s.png), png: s.png }));
  for (const s of sigs) {
    let clear = 0;
    for (let i = 3; i < s.png.rgba.length; i += 4) if (s.png.rgba[i] < 32) clear++;
    assert.ok(clear / (s.png.rgba.length / 4) > 0.01, `${s.title}: nothing in its screenshot lets the video through`);
  }
  let closest = { d: Infinity };
  for (let i = 0; i < sigs.length; i++) {
    for (let j = i + 1; j < sigs.length; j++) {
      const d = distance(sigs[i].sig, sigs[j].sig);
      if (d < closest.d) closest = { d, a: sigs[i].title, b: sigs[j].title };
    }
  }
  process.stdout.write(`# closest pair of screenshots: ${closest.a} and ${closest.b}, ${closest.d.toFixed(1)}\n`);
  assert.ok(closest.d > 6, `${closest.a} and ${closest.b} look alike (${closest.d.toFixed(1)})`);

  // The server goes away and comes back: every overlay reconnects and plays again.
  await server.restart();
  await allPages(pages, 'every overlay to reconnect', (s) => s.link === 'up', 30000);
  api.queueTip(10, 'back');
  await allPages(pages, 'a reaction after the restart', (s) => s.stageShown && s.message === 'back', 15000);
}));

// Tip amounts and reaction times are any whole number from 1 up: the longest
// of them still fit on every theme, in the menu and in the reaction.
const LARGE = {
  ...RULES,
  mode1Token: 1, mode1Duration: 1, mode2Token: 9999, mode2Duration: 999, mode3Token: 99999, mode3Duration: 1800,
  mode4Token: 100000, mode4Duration: 1999, mode5Token: 444444, mode5Duration: 2400, mode6Token: 555555, mode6Duration: 3000,
  mode7Token: 777777, mode7Duration: 3599, mode8Token: 888888, mode8Duration: 3600, mode9Token: 999999, mode9Duration: 3600,
};

test('large amounts and long reaction times fit on every theme', { timeout: 120000 }, () => withRules(LARGE, async ({ api, server, chromium }) => {
  const themes = (await getJson(`http://127.0.0.1:${server.port}/api/v1/obs/themes`)).body;
  const pages = await openThemes(chromium.browser, server.origin, themes);
  await allPages(pages, 'every overlay to show the large menu',
    (s) => s.link === 'up' && s.rules === 'ready' && s.amounts.includes('999999'), 20000);
  assert.deepEqual(await misfitsOf(pages), [], 'idle pages with large values that do not fit');
  api.queueTip(999999, 'a big one');
  await allPages(pages, 'the largest reaction', (s) => s.stageShown && s.amount === '999999' && s.countdown.length === 4, 15000);
  assert.deepEqual(await misfitsOf(pages), [], 'pages playing a large reaction that do not fit');
}));

test('without tip rules every theme shows a calm empty state that fits', { timeout: 120000 }, async () => {
  const server = await startServer();
  const chromium = await launchChromium();
  try {
    const themes = (await getJson(`http://127.0.0.1:${server.port}/api/v1/obs/themes`)).body;
    const pages = await openThemes(chromium.browser, server.origin, themes);
    await allPages(pages, 'the empty state', (s) => s.link === 'up' && s.rules === 'empty', 20000);
    assert.deepEqual(await misfitsOf(pages), [], 'empty pages that do not fit');
    for (const p of pages) {
      const s = await p.state();
      assert.ok(s.emptyShown && !s.menuShown && s.amounts.length === 0, `${p.theme.title}: empty state`);
      // The only error is the answer that says there are no rules.
      assert.ok(p.errors.every((e) => /status of 500/.test(e)), `${p.theme.title}: ${p.errors}`);
    }
  } finally {
    await chromium.close();
    await server.stop();
  }
});
