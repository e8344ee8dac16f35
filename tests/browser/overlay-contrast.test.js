// Every text of every overlay page stays readable over whatever video is
// behind it: laid over plain white and over plain black, each text's glyphs
// are measured against the pixels right around them (its backing, outline
// or shadow, or the video where it has none), and axe-core's colour-contrast
// rule runs on the same page. In three states: no tip rules yet (the calm
// line), the tip menu idle, and a reaction playing with another waiting.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const path = require('node:path');
const { RULES, startServer, launchChromium, waitFor, holdAnimations } = require('./harness');
const { decodePng } = require('./png');

const shotsDir = path.resolve(process.env.BRIMLET_CONTRAST_SHOTS || path.join(__dirname, '../../build/screenshots/contrast'));
const axePath = require.resolve('axe-core/axe.min.js');

const MIN_CONTRAST = 4.5;
const BACKDROPS = { white: [255, 255, 255], black: [0, 0, 0] };
// Reactions long enough to be looked at on a slow machine.
const LONG = { ...RULES };
for (let n = 1; n <= 9; n++) LONG[`mode${n}Duration`] = 3000;
const MESSAGE = 'Thank you for the show, you are amazing!';

// ---- in the page ----

// The texts on screen, each with the boxes its glyphs are in: the text
// nodes of an element, and apart from them the words its ::before and
// ::after put in (the element's box less its children and own text), each
// cut to what its clipping ancestors and the viewport let through.
function textUnits() {
  const box = (r) => [r.left, r.top, r.right, r.bottom];
  const cut = (a, b) => [Math.max(a[0], b[0]), Math.max(a[1], b[1]), Math.min(a[2], b[2]), Math.min(a[3], b[3])];
  const label = (el) => el.tagName.toLowerCase() + [...el.classList].map((c) => `.${c}`).join('') +
    [...el.attributes].filter((a) => a.name.startsWith('data-')).map((a) => `[${a.name}${a.value ? `=${a.value}` : ''}]`).join('');
  const units = [];
  for (const el of document.querySelectorAll('main *')) {
    if (el.closest('svg') || !el.checkVisibility({ checkOpacity: true, checkVisibilityCSS: true })) continue;
    let clip = [0, 0, window.innerWidth, window.innerHeight];
    for (let a = el; a && a !== document.body; a = a.parentElement) {
      const cs = getComputedStyle(a);
      if (cs.overflowX !== 'visible' || cs.overflowY !== 'visible') clip = cut(clip, box(a.getBoundingClientRect()));
    }
    const own = [...el.childNodes].filter((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '');
    const ownRects = own.flatMap((n) => {
      const range = document.createRange();
      range.selectNodeContents(n);
      return [...range.getClientRects()].filter((r) => r.width > 0 && r.height > 0).map(box);
    });
    if (own.length) {
      const text = own.map((n) => n.textContent.trim()).join(' ');
      const at = ownRects.length ? ` at ${Math.round(ownRects[0][0])},${Math.round(ownRects[0][1])}` : '';
      units.push({ name: `${label(el)} "${text.slice(0, 40)}"${at}`, rects: ownRects, exclude: [], clip, chars: text.replace(/\s/g, '').length });
    }
    const added = ['::before', '::after'].map((p) => getComputedStyle(el, p).content)
      .map((c) => (/^".*"$/.test(c) ? JSON.parse(c).trim() : '')).filter((c) => c !== '');
    if (added.length) {
      units.push({
        name: `${label(el)} (${added.map((c) => JSON.stringify(c)).join(', ')})`,
        rects: [box(el.getBoundingClientRect())],
        exclude: [...ownRects, ...[...el.children].map((c) => box(c.getBoundingClientRect()))],
        clip,
        chars: added.join('').replace(/\s/g, '').length,
      });
    }
  }
  return units;
}

// ---- in Node: the pixels ----

function luminance(rgba, i) {
  const lin = (v) => { const c = v / 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };
  return 0.2126 * lin(rgba[i]) + 0.7152 * lin(rgba[i + 1]) + 0.0722 * lin(rgba[i + 2]);
}
const ratio = (a, b) => (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);

// `withText` and `withoutText` are screenshots of the same page, the second
// with no glyph fill (shadows, outlines and backings stay). A glyph pixel
// is one the fill changes; the text's colour is that of its strongest glyph
// pixels (the median of them, so gradients and smoothing count fairly); its
// surroundings are the pixels without text within RING px of any glyph pixel,
// under the glyphs too. Returns the contrast that 95 % of those pixels reach
// against the text, or null when the text cannot be seen at all.
const RING = 2;
const GLYPH_DIFF = 32;
function contrastOf(withText, withoutText, unit) {
  const { width, height } = withText;
  const A = withText.rgba;
  const B = withoutText.rgba;
  const inside = (x, y, r) => x + 0.5 >= r[0] && x + 0.5 <= r[2] && y + 0.5 >= r[1] && y + 0.5 <= r[3];
  const [cl, ct, cr, cb] = unit.clip;
  const glyphs = [];
  let strongest = 0;
  for (const r of unit.rects) {
    const x0 = Math.max(0, Math.floor(Math.max(r[0], cl)));
    const y0 = Math.max(0, Math.floor(Math.max(r[1], ct)));
    const x1 = Math.min(width, Math.ceil(Math.min(r[2], cr)));
    const y1 = Math.min(height, Math.ceil(Math.min(r[3], cb)));
    for (let y = y0; y < y1; y++) {
      for (let x = x0; x < x1; x++) {
        if (unit.exclude.some((e) => inside(x, y, e))) continue;
        const i = (y * width + x) * 4;
        const d = Math.max(Math.abs(A[i] - B[i]), Math.abs(A[i + 1] - B[i + 1]), Math.abs(A[i + 2] - B[i + 2]));
        if (d > GLYPH_DIFF) {
          glyphs.push({ x, y, i, d });
          strongest = Math.max(strongest, d);
        }
      }
    }
  }
  if (glyphs.length < 2 * unit.chars) return null;
  const core = glyphs.filter((g) => g.d >= 0.9 * strongest).map((g) => luminance(A, g.i)).sort((a, b) => a - b);
  const text = core[Math.floor(core.length / 2)];
  // The ring: every pixel within RING of a glyph pixel, in the glyphs' bounds.
  let [gx0, gy0, gx1, gy1] = [width, height, 0, 0];
  for (const g of glyphs) {
    gx0 = Math.min(gx0, g.x); gy0 = Math.min(gy0, g.y); gx1 = Math.max(gx1, g.x); gy1 = Math.max(gy1, g.y);
  }
  gx0 = Math.max(0, gx0 - RING); gy0 = Math.max(0, gy0 - RING);
  gx1 = Math.min(width - 1, gx1 + RING); gy1 = Math.min(height - 1, gy1 + RING);
  const w = gx1 - gx0 + 1;
  const near = new Uint8Array(w * (gy1 - gy0 + 1));
  for (const g of glyphs) {
    for (let y = Math.max(gy0, g.y - RING); y <= Math.min(gy1, g.y + RING); y++) {
      near.fill(1, (y - gy0) * w + Math.max(gx0, g.x - RING) - gx0, (y - gy0) * w + Math.min(gx1, g.x + RING) - gx0 + 1);
    }
  }
  const around = [];
  for (let p = 0; p < near.length; p++) {
    if (near[p]) around.push(ratio(text, luminance(B, ((gy0 + Math.floor(p / w)) * width + gx0 + (p % w)) * 4)));
  }
  around.sort((a, b) => a - b);
  return around[Math.floor(around.length * 0.05)];
}

// ---- the pages ----

// One browser context for all (quicker to open than one each), without the
// pages' Content-Security-Policy, so that the test can add axe-core.
async function openPages(browser, origin, themes) {
  const context = await browser.newContext({ bypassCSP: true });
  return Promise.all(themes.map(async (theme) => {
    const page = await context.newPage();
    await page.setViewportSize({ width: theme.width, height: theme.height });
    await page.goto(`${origin}${theme.path}`);
    return { theme, page, name: theme.path.split('/').filter(Boolean).pop() };
  }));
}

async function allReady(pages, what, cond) {
  await Promise.all(pages.map((p) => waitFor(`${p.name}: ${what}`, () => p.page.evaluate(cond), 20000)));
}

// A screenshot of the transparent page laid over a backdrop colour, as OBS
// lays a browser source over the video.
function over(png, [r, g, b]) {
  const rgba = Buffer.alloc(png.rgba.length);
  for (let i = 0; i < rgba.length; i += 4) {
    const a = png.rgba[i + 3] / 255;
    rgba[i] = Math.round(png.rgba[i] * a + r * (1 - a));
    rgba[i + 1] = Math.round(png.rgba[i + 1] * a + g * (1 - a));
    rgba[i + 2] = Math.round(png.rgba[i + 2] * a + b * (1 - a));
    rgba[i + 3] = 255;
  }
  return { width: png.width, height: png.height, rgba };
}

// Every text of one page that falls short over some backdrop, by both
// measures: { pixels: [...], axe: [...] }.
async function shortfalls(p, state) {
  const found = { pixels: [], axe: [] };
  await p.page.evaluate(holdAnimations);
  const units = await p.page.evaluate(textUnits);
  const withText = decodePng(await p.page.screenshot({ omitBackground: true, path: path.join(shotsDir, `${p.name}-${state}.png`) }));
  await p.page.evaluate(() => {
    const style = document.createElement('style');
    style.id = 'no-glyph-fill';
    style.textContent = '*, *::before, *::after { -webkit-text-fill-color: transparent !important; }';
    document.head.append(style);
    // Text painted with its background (background-clip: text) loses that paint too.
    for (const el of document.querySelectorAll('main *')) {
      const cs = getComputedStyle(el);
      if (cs.backgroundClip === 'text' || cs.webkitBackgroundClip === 'text') { el.dataset.clipText = el.style.backgroundImage; el.style.backgroundImage = 'none'; }
    }
  });
  const withoutText = decodePng(await p.page.screenshot({ omitBackground: true }));
  await p.page.evaluate(() => {
    document.getElementById('no-glyph-fill').remove();
    for (const el of document.querySelectorAll('[data-clip-text]')) { el.style.backgroundImage = el.dataset.clipText; delete el.dataset.clipText; }
  });
  await p.page.addScriptTag({ path: axePath });
  for (const [backdrop, colour] of Object.entries(BACKDROPS)) {
    const a = over(withText, colour);
    const b = over(withoutText, colour);
    for (const unit of units) {
      const c = contrastOf(a, b, unit);
      if (c === null) found.pixels.push(`${p.name} ${state} over ${backdrop}: ${unit.name} cannot be seen`);
      else if (c < MIN_CONTRAST) found.pixels.push(`${p.name} ${state} over ${backdrop}: ${unit.name} ${c.toFixed(2)}:1`);
    }
    const axe = await p.page.evaluate(async (rgb) => {
      document.documentElement.style.setProperty('background', `rgb(${rgb})`, 'important');
      const res = await window.axe.run(document, { runOnly: ['color-contrast'], resultTypes: ['violations'] });
      document.documentElement.style.removeProperty('background');
      return res.violations.flatMap((v) => v.nodes.map((n) => `${n.target.join(' ')}: ${n.any.map((x) => x.message).join('; ')}`));
    }, colour.join(','));
    found.axe.push(...axe.map((x) => `${p.name} ${state} over ${backdrop}: ${x}`));
  }
  return found;
}

async function checkAll(pages, state) {
  const all = await Promise.all(pages.map((p) => shortfalls(p, state)));
  const pixels = all.flatMap((f) => f.pixels);
  const axe = all.flatMap((f) => f.axe);
  // Both lists at once: texts below the least contrast against their
  // surroundings, and axe-core's colour-contrast violations.
  assert.deepEqual({ pixels, axe }, { pixels: [], axe: [] }, `${state}: texts that do not stand out`);
}

test('every overlay text stands out over white and black', { timeout: 280000 }, async (t) => {
  const server = await startServer();
  const chromium = await launchChromium();
  fs.mkdirSync(shotsDir, { recursive: true });
  try {
    const res = await fetch(`http://127.0.0.1:${server.port}/api/v1/obs/themes`);
    const themes = await res.json();
    assert.equal(themes.length, 21);
    const pages = await openPages(chromium.browser, server.origin, themes);
    const api = (route, body) => pages[0].page.evaluate(async ([r, b]) => {
      const answer = await fetch(r, { method: r === '/api/v1/tip-rules' ? 'PUT' : 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(b) });
      return answer.status;
    }, [route, body]);

    await t.test('without tip rules', async () => {
      await allReady(pages, 'the empty state', () => document.documentElement.dataset.rules === 'empty' && document.documentElement.dataset.link === 'up');
      await checkAll(pages, 'empty');
    });

    await t.test('the tip menu, idle', async () => {
      assert.equal(await api('/api/v1/tip-rules', LONG), 200);
      await Promise.all(pages.map((p) => p.page.reload()));
      await allReady(pages, 'the menu', () => document.documentElement.dataset.rules === 'ready' && document.documentElement.dataset.link === 'up');
      await checkAll(pages, 'idle');
    });

    // Level 9 is the furthest from a theme's base hue; a second tip waits.
    await t.test('a reaction playing, another waiting', async () => {
      assert.equal(await api('/api/v1/test-reaction', { amount: LONG.mode9Token, message: MESSAGE }), 200);
      assert.equal(await api('/api/v1/test-reaction', { amount: LONG.mode1Token, message: 'next' }), 200);
      await allReady(pages, 'the reaction with one waiting', () => document.documentElement.dataset.playing === '9' && document.documentElement.dataset.waiting === '1');
      await checkAll(pages, 'playing');
    });
  } catch (e) {
    process.stderr.write(server.log());
    throw e;
  } finally {
    await chromium.close();
    await server.stop();
  }
});
