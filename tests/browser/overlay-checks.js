// Checks of an overlay page's layout, run inside the page: what does not
// fit, text over text, the reaction panel through its animations, and how
// much of the frame a screenshot covers.
'use strict';

const { decodePng } = require('./png');

// What does not fit: the page scrolling, boxes leaving the viewport or the
// overlay (the body, its designed size scaled), text cut off inside its box,
// and two texts drawn over each other. A ticker's crawl clips by design and
// is left out. Measured at rest: the level animations move and scale the
// stage for a moment, which is not a layout that fails to fit (see
// stageSweep for those).
function misfits() {
  function measureMisfits() {
    const body = document.body.getBoundingClientRect();
    const L = Math.max(0, body.left);
    const T = Math.max(0, body.top);
    const W = Math.min(window.innerWidth, body.right);
    const H = Math.min(window.innerHeight, body.bottom);
    const bad = [];
    const se = document.scrollingElement;
    const name = (el) => `${el.tagName.toLowerCase()}.${[...el.classList].join('.')}`;
    if (se.scrollWidth > window.innerWidth || se.scrollHeight > window.innerHeight) bad.push(`page scrolls: ${se.scrollWidth}x${se.scrollHeight}`);
    const shown = (el) => {
      const cs = getComputedStyle(el);
      return cs.display !== 'none' && cs.visibility !== 'hidden' && !el.closest('[hidden]');
    };
    for (const el of document.body.querySelectorAll('*')) {
      if (el.parentElement.closest('.tape') || el.closest('svg, template')) continue;
      if (!shown(el)) continue;
      const cs = getComputedStyle(el);
      const r = el.getBoundingClientRect();
      if (r.width === 0 && r.height === 0) continue;
      if (r.left < L - 0.5 || r.top < T - 0.5 || r.right > W + 0.5 || r.bottom > H + 0.5) {
        bad.push(`${name(el)} at ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)} outside ${Math.round(W)}x${Math.round(H)}`);
      }
      const clampsLines = cs.webkitLineClamp && cs.webkitLineClamp !== 'none';
      if (cs.display !== 'inline' && !el.matches('.tape') && el.textContent.trim() !== '' &&
          (el.scrollWidth > el.clientWidth + 1 || el.scrollHeight > el.clientHeight + 1)) {
        bad.push(`${name(el)} cuts its content${clampsLines ? ' (clamped)' : ''}: ${el.scrollWidth}x${el.scrollHeight} in ${el.clientWidth}x${el.clientHeight}`);
      }
      // Text centred in a box too narrow for it sticks out on both sides, over
      // the box's border or past its background, which its scroll size alone
      // does not tell. (A turned box's bounds are not its layout's.)
      const box = el.parentElement;
      const bcs = getComputedStyle(box);
      const edged = box.clientLeft > 0 || box.clientTop > 0 || bcs.backgroundImage !== 'none' || bcs.backgroundColor !== 'rgba(0, 0, 0, 0)';
      if (box !== document.body && edged && bcs.transform === 'none' && cs.display !== 'inline' && el.textContent.trim() !== '') {
        const b = box.getBoundingClientRect();
        const scale = b.width / (box.offsetWidth || b.width || 1);
        const left = b.left + box.clientLeft * scale;
        const top = b.top + box.clientTop * scale;
        if (r.left < left - 1 || r.top < top - 1 || r.right > left + box.clientWidth * scale + 1 || r.bottom > top + box.clientHeight * scale + 1) {
          bad.push(`${name(el)} sticks out of ${name(box)}`);
        }
      }
    }
    // Text over text: the line boxes of two different texts that cross by
    // more than a sliver (the glyph boxes of neighbouring lines touch).
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (n.textContent.trim() === '' || el.closest('.tape, svg') || !shown(el)) continue;
      const range = document.createRange();
      range.selectNodeContents(n);
      const rects = [...range.getClientRects()].filter((q) => q.width > 0 && q.height > 0);
      texts.push({ el, text: n.textContent.trim().slice(0, 20), rects });
    }
    for (let i = 0; i < texts.length; i++) {
      for (let j = i + 1; j < texts.length; j++) {
        const hit = texts[i].rects.some((a) => texts[j].rects.some((b) => {
          const w = Math.min(a.right, b.right) - Math.max(a.left, b.left);
          const h = Math.min(a.bottom, b.bottom) - Math.max(a.top, b.top);
          return w > 2 && h > 0.3 * Math.min(a.height, b.height);
        }));
        if (hit) bad.push(`"${texts[i].text}" (${name(texts[i].el)}) overlaps "${texts[j].text}" (${name(texts[j].el)})`);
      }
    }
    return bad;
  }
  const animations = document.getAnimations().map((a) => ({ a, at: a.currentTime, running: a.playState === 'running' }));
  for (const { a } of animations) { a.pause(); a.currentTime = 0; }
  try {
    return measureMisfits();
  } finally {
    for (const { a, at, running } of animations) { a.currentTime = at; if (running) a.play(); }
  }
}

// The reaction panel through its entrance and a few beats of its level's
// animation: every place it passes that leaves the overlay or the viewport.
function stageSweep() {
  const stage = document.querySelector('[data-stage]');
  const body = document.body.getBoundingClientRect();
  const L = Math.max(0, body.left);
  const T = Math.max(0, body.top);
  const R = Math.min(window.innerWidth, body.right);
  const B = Math.min(window.innerHeight, body.bottom);
  const animations = document.getAnimations().map((a) => ({ a, at: a.currentTime, running: a.playState === 'running' }));
  const bad = [];
  try {
    for (const { a } of animations) a.pause();
    for (let t = 0; t <= 3000; t += 50) {
      for (const { a } of animations) a.currentTime = t;
      const r = stage.getBoundingClientRect();
      if (r.left < L - 0.5 || r.top < T - 0.5 || r.right > R + 0.5 || r.bottom > B + 0.5) {
        bad.push(`at ${t} ms the reaction is at ${Math.round(r.left)},${Math.round(r.top)} to ${Math.round(r.right)},${Math.round(r.bottom)}, outside ${Math.round(L)},${Math.round(T)} to ${Math.round(R)},${Math.round(B)}`);
        break;
      }
    }
  } finally {
    for (const { a, at, running } of animations) { a.currentTime = at; if (running) a.play(); }
  }
  return bad;
}

// Runs `check` in every page; its findings, each named by the page's theme.
async function findingsOf(pages, check, arg) {
  const all = await Promise.all(pages.map(async (p) => (await p.page.evaluate(check, arg)).map((m) => `${p.theme.title}: ${m}`)));
  return all.flat();
}

const misfitsOf = (pages) => findingsOf(pages, misfits);

// Of a screenshot (PNG, transparent background): the share of pixels at
// least half opaque, and how many pixels outside `box` (the overlay's
// bounds) are not fully transparent.
function coverage(pngBuffer, box) {
  const png = decodePng(pngBuffer);
  let opaque = 0;
  let outside = 0;
  for (let y = 0; y < png.height; y++) {
    for (let x = 0; x < png.width; x++) {
      const alpha = png.rgba[(y * png.width + x) * 4 + 3];
      if (alpha >= 128) opaque++;
      if (alpha > 0 && (x < Math.floor(box.left) || y < Math.floor(box.top) || x >= Math.ceil(box.right) || y >= Math.ceil(box.bottom))) outside++;
    }
  }
  return { opaque: opaque / (png.width * png.height), outside };
}

module.exports = { misfits, stageSweep, findingsOf, misfitsOf, coverage };
