// Every overlay theme in browser sources of other sizes than its own, as a
// performer who adds the address by hand gets them: the overlay keeps its
// designed proportions inside the frame, nothing is cut off or drawn over
// other text, the rest of the frame stays transparent, and during a level-9
// reaction the whole reaction panel stays in view without covering the
// performer. Long tip messages and long amounts fit.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const { RULES, waitFor, getJson, withTipping } = require('./harness');
const { misfitsOf, findingsOf, stageSweep, coverage } = require('./overlay-checks');

const SIZES = [[320, 320], [800, 600], [1280, 720], [1920, 1080], [3840, 2160]];
const SCENES = ['1280x720', '1920x1080'];
const IDLE_SHOTS = ['320x320', '800x600', '1920x1080'];
const WORDS = 'Thank you so much for tonight, this song made my week and I want to hear it again please! Greetings from Lisbon and keep going, love it x';
// Right-to-left words, then a run of 114 letters without a space: 140 in all.
const RTL_LONG = `תודה רבה על ההופעה הלילה! ${'ha'.repeat(57)}`;

function state() {
  const q = (sel) => document.querySelector(sel);
  const root = document.documentElement;
  const b = document.body.getBoundingClientRect();
  return {
    link: root.dataset.link,
    rules: root.dataset.rules,
    size: root.dataset.size,
    playing: root.dataset.playing || null,
    message: q('[data-r-message]').textContent,
    direction: getComputedStyle(q('[data-r-message]')).direction,
    box: { left: b.left, top: b.top, right: b.right, bottom: b.bottom, width: b.width, height: b.height },
    // How tall each amount of the menu is set against its font size (a
    // shrunk number is less than one).
    amountSizes: Object.fromEntries([...document.querySelectorAll('[data-menu] [data-slot="amount"]')].map((e) => {
      const cs = getComputedStyle(e);
      const r = e.getBoundingClientRect();
      return [e.textContent, (cs.writingMode.startsWith('vertical') ? r.width : r.height) / parseFloat(cs.fontSize) / (b.width / document.body.offsetWidth)];
    })),
  };
}

async function openAll(browser, server) {
  const themes = (await getJson(`http://127.0.0.1:${server.port}/api/v1/obs/themes`)).body;
  return Promise.all(themes.map(async (theme) => {
    const context = await browser.newContext({ viewport: { width: theme.width, height: theme.height } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (e) => errors.push(String(e)));
    await page.goto(`${server.origin}${theme.path}?sound=0`);
    return { theme, page, errors, state: () => page.evaluate(state) };
  }));
}

async function allUntil(pages, what, cond, limitMs = 20000) {
  let lagging = '';
  await waitFor(what, async () => {
    for (const p of pages) {
      const s = await p.state();
      if (!cond(s)) { lagging = `${p.theme.title}: ${JSON.stringify(s)}`; return false; }
    }
    return true;
  }, limitMs).catch((e) => { throw new Error(`${e.message}; ${lagging}`); });
}


// The overlay at its designed size, shrunk to fit, from the top-left corner.
function placement(p, s, [width, height]) {
  const { width: w, height: h } = p.theme;
  const fit = Math.min(1, width / w, height / h);
  const off = [s.box.left, s.box.top, s.box.width - w * fit, s.box.height - h * fit].map(Math.abs);
  return off.every((d) => d <= 1) ? [] : [`${p.theme.title}: at ${width}x${height} drawn at ${JSON.stringify(s.box)}, not ${w * fit}x${h * fit}`];
}

// Everything checked at one viewport size; the pixels of the frame at three
// sizes when idle, and the level-9 checks while a reaction plays at scene
// sizes.
// Resizes every page's frame, waits until each has fitted its overlay (a
// page hears of its new size with its next frame) and returns the pages
// that did not.
async function fitTo(pages, size) {
  await Promise.all(pages.map((p) => p.page.setViewportSize({ width: size[0], height: size[1] })));
  const misplaced = async () => (await Promise.all(pages.map(async (p) => placement(p, await p.state(), size)))).flat();
  await waitFor(`every overlay to fit ${size.join('x')}`, async () => (await misplaced()).length === 0, 5000).catch(() => {});
  return misplaced();
}

async function checkAt(pages, size, { playing }) {
  const key = size.join('x');
  const found = await fitTo(pages, size);
  const opaque = [];
  found.push(...(await misfitsOf(pages)).map((m) => `${key} ${m}`));
  if (playing && SCENES.includes(key)) found.push(...(await findingsOf(pages, stageSweep)).map((m) => `${key} ${m}`));
  if (playing ? SCENES.includes(key) : IDLE_SHOTS.includes(key)) {
    for (const p of pages) {
      const s = await p.state();
      const c = coverage(await p.page.screenshot({ omitBackground: true }), s.box);
      if (c.outside > 0) found.push(`${key} ${p.theme.title}: ${c.outside} pixels drawn outside the overlay`);
      if (playing) {
        opaque.push(`${p.theme.path.split('/').filter(Boolean).pop()} ${(100 * c.opaque).toFixed(0)}%`);
        if (c.opaque >= 0.4) found.push(`${key} ${p.theme.title}: ${(100 * c.opaque).toFixed(1)} % of the frame opaque during a reaction`);
      }
    }
  }
  if (opaque.length) process.stdout.write(`# opaque at ${key}: ${opaque.join(', ')}\n`);
  return found;
}

test('every theme keeps its shape at any size, idle and during a level-9 reaction', { timeout: 240000 }, () => withTipping({
  'tip-rules.json': { ...RULES, mode9Duration: 900 },
}, async ({ api, server, chromium }) => {
  const pages = await openAll(chromium.browser, server);
  await allUntil(pages, 'every overlay to show its menu', (s) => s.link === 'up' && s.rules === 'ready');
  for (const p of pages) {
    const s = await p.state();
    assert.equal(s.size, `${p.theme.width}x${p.theme.height}`, `${p.theme.title}: designed size`);
  }
  const found = [];
  for (const size of SIZES) found.push(...await checkAt(pages, size, { playing: false }));
  api.queueTip(1000, WORDS);
  await allUntil(pages, 'the level-9 reaction', (s) => s.playing === '9' && s.message === WORDS);
  for (const size of SIZES) found.push(...await checkAt(pages, size, { playing: true }));
  assert.deepEqual(found, []);
  for (const p of pages) assert.deepEqual(p.errors, [], p.theme.title);
}));

// A right-to-left message with a long word in it, beside an amount of nine
// digits that should shrink only itself.
test('long words, right-to-left messages and a long amount fit', { timeout: 180000 }, () => withTipping({
  'tip-rules.json': { ...RULES, mode1Duration: 900, mode8Token: 999999999 },
}, async ({ api, server, chromium }) => {
  const pages = await openAll(chromium.browser, server);
  await allUntil(pages, 'every overlay to show its menu', (s) => s.link === 'up' && s.rules === 'ready');
  const found = [];
  for (const p of pages) {
    const sizes = (await p.state()).amountSizes;
    const shrunk = Object.entries(sizes).filter(([amount, size]) => amount.length <= 4 && size < 0.9);
    if (shrunk.length) found.push(`${p.theme.title}: amounts set small beside 999999999: ${JSON.stringify(sizes)}`);
  }
  api.queueTip(10, RTL_LONG);
  await allUntil(pages, 'the reaction', (s) => s.playing === '1' && s.message === RTL_LONG);
  for (const p of pages) if ((await p.state()).direction !== 'rtl') found.push(`${p.theme.title}: a right-to-left message set left to right`);
  found.push(...await misfitsOf(pages));
  for (const size of [[320, 320], [1920, 1080]]) {
    found.push(...await fitTo(pages, size), ...(await misfitsOf(pages)).map((m) => `${size.join('x')} ${m}`));
  }
  assert.deepEqual(found, []);
}));
