#!/usr/bin/env node
// CPU an overlay page costs while nothing plays: the real server with tip
// rules, one overlay open in headless Chromium at its theme's size,
// connected and idle; then CPU is counted over a window (10 s by default).
//
// Two figures per page, both as % of one core:
//   page main thread  - Performance.getMetrics TaskDuration of the page
//   all of Chromium   - SystemInfo.getProcessInfo cpuTime summed over the
//                       browser, GPU and renderer processes
// A blank page is measured the same way as the floor.
//
//   node bench/overlay/idle.js [--seconds 10] [--theme style1 | --all]
'use strict';

const path = require('node:path');
const http = require('node:http');
const harness = require('../../tests/browser/harness');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}
const seconds = Number(arg('seconds', '10'));
const all = process.argv.includes('--all');
const only = arg('theme', 'style1');

function getJson(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve(JSON.parse(body)));
    }).on('error', reject);
  });
}

async function chromiumCpu(browserSession) {
  const { processInfo } = await browserSession.send('SystemInfo.getProcessInfo');
  return processInfo.reduce((sum, p) => sum + p.cpuTime, 0);
}

async function taskDuration(pageSession) {
  const { metrics } = await pageSession.send('Performance.getMetrics');
  return metrics.find((m) => m.name === 'TaskDuration').value;
}

async function measure(browser, browserSession, url, viewport, ready) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.goto(url);
  if (ready) await page.waitForFunction(ready, null, { timeout: 15000 });
  const session = await context.newCDPSession(page);
  await session.send('Performance.enable');
  await new Promise((r) => setTimeout(r, 2000)); // let loading settle
  const t0 = await taskDuration(session);
  const c0 = await chromiumCpu(browserSession);
  const start = process.hrtime.bigint();
  await new Promise((r) => setTimeout(r, seconds * 1000));
  const wall = Number(process.hrtime.bigint() - start) / 1e9;
  const t1 = await taskDuration(session);
  const c1 = await chromiumCpu(browserSession);
  await context.close();
  return { main: (100 * (t1 - t0)) / wall, total: (100 * (c1 - c0)) / wall };
}

(async () => {
  const server = await harness.startServer({ files: { 'tip-rules.json': harness.RULES } });
  const chromium = await harness.launchChromium();
  try {
    const browserSession = await chromium.browser.newBrowserCDPSession();
    const themes = (await getJson(`http://127.0.0.1:${server.port}/api/v1/obs/themes`))
      .filter((t) => all || path.basename(t.path) === only);
    if (!themes.length) throw new Error(`no theme ${only}`);
    const row = (name, r) => console.log(`${name.padEnd(28)} ${r.main.toFixed(3).padStart(8)} % ${r.total.toFixed(3).padStart(8)} %`);
    console.log(`idle CPU over ${seconds} s, % of one core`);
    console.log(`${'page'.padEnd(28)} ${'main thr'.padStart(10)} ${'Chromium'.padStart(10)}`);
    row('blank page', await measure(chromium.browser, browserSession, 'about:blank', { width: 400, height: 700 }));
    for (const t of themes) {
      const r = await measure(chromium.browser, browserSession, `${server.origin}${t.path}`,
        { width: t.width, height: t.height },
        () => document.documentElement.dataset.link === 'up' && document.documentElement.dataset.rules === 'ready');
      row(`${t.title} ${t.path}`, r);
    }
  } finally {
    await chromium.close();
    await server.stop();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
