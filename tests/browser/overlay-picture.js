#!/usr/bin/env node
// Draws docs/overlays.png: a few overlay themes during a reaction, laid over
// a light, a dark and a busy video frame (the busy one drawn here, noise and
// gradients on a canvas), as OBS lays a browser source over the camera.
//
//   node tests/browser/overlay-picture.js [--themes style1,style2,... | --all] [--out FILE]
//
// --themes and --all take other themes (for looking them over, not for the README).
// Needs the built server (build/brimlet-server, or BRIMLET_SERVER) and Chromium.
'use strict';

const fs = require('node:fs');
const path = require('node:path');
const { RULES, startServer, launchChromium, waitFor, holdAnimations } = require('./harness');

const SHOWN = ['style1', 'style05', 'style14', 'style07', 'style2', 'style18'];
const args = process.argv.slice(2);
const all = args.includes('--all');
const themesAt = args.indexOf('--themes');
const shown = themesAt >= 0 ? args[themesAt + 1].split(',') : SHOWN;
const outAt = args.indexOf('--out');
const out = path.resolve(outAt >= 0 ? args[outAt + 1] : path.join(__dirname, '../../docs/overlays.png'));
const SCALE = 0.6;

// A frame of busy video: discs of every colour and lightness, hard light and shadow edges,
// stripes and grain, from a fixed seed.
function paintBusyFrame(canvas) {
  const ctx = canvas.getContext('2d');
  const { width: w, height: h } = canvas;
  let seed = 7;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  // Hard-edged shapes only: gradients come out dithered, which no PNG packs.
  ctx.fillStyle = '#3a6ea5';
  ctx.fillRect(0, 0, w, h);
  for (let i = 0; i < 140; i++) {
    ctx.fillStyle = `hsl(${Math.floor(rnd() * 360)}, ${Math.floor(40 + rnd() * 60)}%, ${Math.floor(8 + rnd() * 88)}%)`;
    ctx.beginPath();
    ctx.arc(rnd() * w, rnd() * h, 10 + rnd() * 120, 0, 2 * Math.PI);
    ctx.fill();
  }
  for (let i = 0; i < 40; i++) {
    ctx.fillStyle = rnd() < 0.5 ? 'rgba(255, 255, 255, .85)' : 'rgba(0, 0, 0, .8)';
    ctx.save();
    ctx.translate(rnd() * w, rnd() * h);
    ctx.rotate(rnd() * Math.PI);
    ctx.fillRect(0, 0, 4 + rnd() * 14, 60 + rnd() * 300);
    ctx.restore();
  }
  // Grain in blocks of 8 px: busy to the eye, and still a picture that packs small.
  const px = ctx.getImageData(0, 0, w, h);
  for (let by = 0; by < h; by += 8) {
    for (let bx = 0; bx < w; bx += 8) {
      const n = Math.round((rnd() - 0.5) * 4) * 16;
      for (let y = by; y < Math.min(h, by + 8); y++) {
        for (let x = bx; x < Math.min(w, bx + 8); x++) {
          const i = (y * w + x) * 4;
          for (let k = 0; k < 3; k++) px.data[i + k] = Math.max(0, Math.min(255, px.data[i + k] + n));
        }
      }
    }
  }
  ctx.putImageData(px, 0, 0);
}

async function main() {
  const server = await startServer({ files: { 'tip-rules.json': { ...RULES, mode9Duration: 3000, mode1Duration: 3000 } } });
  const chromium = await launchChromium();
  try {
    const themes = await (await fetch(`http://127.0.0.1:${server.port}/api/v1/obs/themes`)).json();
    const chosen = all ? themes : shown.map((s) => themes.find((t) => t.path.endsWith(`/${s}/`)));
    const context = await chromium.browser.newContext();
    const pages = await Promise.all(chosen.map(async (theme) => {
      const page = await context.newPage();
      await page.setViewportSize({ width: theme.width, height: theme.height });
      await page.goto(`${server.origin}${theme.path}`);
      await waitFor(`${theme.path} to connect`, () => page.evaluate(() => document.documentElement.dataset.link === 'up' && document.documentElement.dataset.rules === 'ready'), 20000);
      return { theme, page };
    }));
    const status = await pages[0].page.evaluate(async () => {
      const post = (body) => fetch('/api/v1/test-reaction', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const first = await post({ amount: 1000, message: 'Thank you for the show, you are amazing!' });
      await post({ amount: 10, message: '' });
      return first.status;
    });
    if (status !== 200) throw new Error(`test reaction answered ${status}`);
    const shots = await Promise.all(pages.map(async ({ theme, page }) => {
      await waitFor(`${theme.path} to play`, () => page.evaluate(() => document.documentElement.dataset.playing === '9'), 20000);
      await page.evaluate(holdAnimations);
      const png = await page.screenshot({ omitBackground: true });
      return { title: theme.title, width: theme.width, height: theme.height, src: `data:image/png;base64,${png.toString('base64')}` };
    }));

    const gap = 16;
    const rowWidth = Math.ceil(shots.reduce((s, x) => s + x.width * SCALE + gap, gap));
    const rowHeight = Math.ceil(Math.max(...shots.map((x) => x.height)) * SCALE + 2 * gap);
    const sheet = await context.newPage();
    await sheet.setViewportSize({ width: rowWidth, height: rowHeight * 3 });
    await sheet.setContent(`<!doctype html><style>
      body { margin: 0; }
      .row { position: relative; width: ${rowWidth}px; height: ${rowHeight}px; display: flex; gap: ${gap}px; padding: ${gap}px; box-sizing: border-box; align-items: flex-start; }
      .row canvas { position: absolute; inset: 0; }
      .row img { position: relative; }
      .light { background: #fff; }
      .dark { background: #000; }
    </style>
    <div class="row light"></div><div class="row dark"></div><div class="row busy"><canvas width="${rowWidth}" height="${rowHeight}"></canvas></div>`);
    await sheet.evaluate(({ shots: list, scale, paint }) => {
      // eslint-disable-next-line no-new-func
      new Function(`return ${paint}`)()(document.querySelector('.busy canvas'));
      for (const row of document.querySelectorAll('.row')) {
        for (const s of list) {
          const img = document.createElement('img');
          img.src = s.src;
          img.alt = s.title;
          img.width = Math.round(s.width * scale);
          img.height = Math.round(s.height * scale);
          row.append(img);
        }
      }
      return Promise.all([...document.images].map((i) => i.decode()));
    }, { shots, scale: SCALE, paint: paintBusyFrame.toString() });
    fs.mkdirSync(path.dirname(out), { recursive: true });
    await sheet.screenshot({ path: out });
    process.stdout.write(`wrote ${out} (${shots.map((s) => s.title).join(', ')})\n`);
  } finally {
    await chromium.close();
    await server.stop();
  }
}

main().catch((e) => { process.stderr.write(`${e.stack || e}\n`); process.exit(1); });
