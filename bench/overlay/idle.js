#!/usr/bin/env node
// CPU an overlay page costs, idle and during one reaction: the real server
// with tip rules and a fake Events API, one overlay at a time open in
// headless Chromium at its theme's size (sound allowed, as in OBS),
// connected and idle; CPU is counted over an idle window (20 s by
// default), then over one level-1 reaction of `--reaction` seconds (10 by
// default) from the tip until a second after its end.
//
// Figures per page, each as % of one core over its window:
//   main     - Performance.getMetrics TaskDuration of the page's main thread
//   renderer - SystemInfo.getProcessInfo cpuTime of the renderer processes
//              (one page is open at a time, so that is the page's renderer)
//   Chromium - the same summed over every Chromium process (browser, GPU,
//              audio and network services, renderers)
// A blank page is measured the same way as the floor.
//
//   node bench/overlay/idle.js [--seconds 20] [--reaction 10] [--theme style1 | --all]
'use strict';

const path = require('node:path');
const harness = require('../../tests/browser/harness');

function arg(name, fallback) {
  const i = process.argv.indexOf(`--${name}`);
  return i > 0 && process.argv[i + 1] ? process.argv[i + 1] : fallback;
}
const seconds = Number(arg('seconds', '20'));
const reactionSeconds = Number(arg('reaction', '10'));
const all = process.argv.includes('--all');
const only = arg('theme', 'style1');

async function cpu(browserSession, pageSession) {
  const { processInfo } = await browserSession.send('SystemInfo.getProcessInfo');
  const sum = (list) => list.reduce((s, p) => s + p.cpuTime, 0);
  const { metrics } = await pageSession.send('Performance.getMetrics');
  return {
    main: metrics.find((m) => m.name === 'TaskDuration').value,
    renderer: sum(processInfo.filter((p) => p.type === 'renderer')),
    total: sum(processInfo),
    at: Number(process.hrtime.bigint()) / 1e9,
  };
}

const share = (a, b) => {
  const wall = b.at - a.at;
  return { main: (100 * (b.main - a.main)) / wall, renderer: (100 * (b.renderer - a.renderer)) / wall, total: (100 * (b.total - a.total)) / wall };
};

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

async function measure(browser, browserSession, api, url, viewport, live) {
  const context = await browser.newContext({ viewport });
  const page = await context.newPage();
  await page.goto(url);
  if (live) {
    await page.waitForFunction(() => document.documentElement.dataset.link === 'up' && document.documentElement.dataset.rules === 'ready',
      null, { timeout: 15000 });
  }
  const session = await context.newCDPSession(page);
  await session.send('Performance.enable');
  await sleep(2000); // let loading settle
  const i0 = await cpu(browserSession, session);
  await sleep(seconds * 1000);
  const i1 = await cpu(browserSession, session);
  const result = { idle: share(i0, i1) };
  if (live) {
    api.queueTip(harness.RULES.mode1Token, 'a tip for the benchmark');
    await page.waitForFunction(() => document.documentElement.dataset.playing === '1', null, { timeout: 15000 });
    await page.waitForFunction(() => !document.documentElement.dataset.playing, null, { timeout: (reactionSeconds + 15) * 1000, polling: 250 });
    await sleep(1000);
    result.reaction = share(i1, await cpu(browserSession, session));
  }
  await context.close();
  return result;
}

(async () => {
  const api = await harness.startFakeEventsApi({ holdMs: 1000 });
  const server = await harness.startServer({
    files: {
      'tip-rules.json': { ...harness.RULES, mode1Duration: reactionSeconds },
      'chatturbate.json': { token: 'bench-token', username: 'u' },
    },
    eventsApiUrl: api.url,
  });
  const chromium = await harness.launchChromium({ args: ['--autoplay-policy=no-user-gesture-required'] });
  try {
    const browserSession = await chromium.browser.newBrowserCDPSession();
    const themes = (await harness.getJson(`http://127.0.0.1:${server.port}/api/v1/obs/themes`)).body
      .filter((t) => all || path.basename(t.path) === only);
    if (!themes.length) throw new Error(`no theme ${only}`);
    const f = (v) => (v === undefined ? '' : v.toFixed(2)).padStart(9);
    const row = (name, r) => console.log(`| ${name.padEnd(24)} |${f(r.idle.main)} |${f(r.idle.renderer)} |${f(r.idle.total)} |${f(r.reaction?.main)} |${f(r.reaction?.renderer)} |${f(r.reaction?.total)} |`);
    console.log(`CPU in % of one core: idle over ${seconds} s; one ${reactionSeconds} s reaction, from the tip to a second after its end`);
    console.log(`| ${'page'.padEnd(24)} | idle main | idle rend | idle all | react main | react rend | react all |`);
    console.log(`|${'-'.repeat(26)}|${'----------|'.repeat(3)}${'-----------|'.repeat(3)}`);
    row('blank page', await measure(chromium.browser, browserSession, api, 'about:blank', { width: 400, height: 700 }, false));
    for (const t of themes) {
      const r = await measure(chromium.browser, browserSession, api, `${server.origin}${t.path}`, { width: t.width, height: t.height }, true);
      row(`${t.title} ${path.basename(t.path)}`, r);
    }
  } finally {
    await chromium.close();
    await server.stop();
    await api.close();
  }
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
