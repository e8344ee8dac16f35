// The bundled page in a real browser: the server is started with a fake
// Events API; the page connects, registers for events, and shows the
// reaction of a tip that the fake API delivers. When the page goes away the
// server shuts itself down.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const net = require('node:net');
const { spawn } = require('node:child_process');

const serverBin = process.env.BRIMLET_SERVER || path.resolve(__dirname, '../../build/brimlet-server');
const assetsDir = process.env.BRIMLET_ASSETS || path.resolve(__dirname, '../../assets');
const chromiumBin = process.env.CHROMIUM || '/usr/bin/chromium';

const RULES = {
  productId: '1', platformId: '11111',
  mode1Token: 10, mode1Duration: 5, mode2Token: 25, mode2Duration: 10, mode3Token: 50, mode3Duration: 15,
  mode4Token: 100, mode4Duration: 20, mode5Token: 200, mode5Duration: 25, mode6Token: 300, mode6Duration: 30,
  mode7Token: 500, mode7Duration: 40, mode8Token: 750, mode8Duration: 50, mode9Token: 1000, mode9Duration: 60,
  id: 'r1', userId: 'u1',
};
const TIP_MESSAGE = 'hi <b>there</b> & you';
const TOKEN = 'browser-test-secret-token';

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once('error', reject);
    s.listen(0, '127.0.0.1', () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// The fake Events API: every poll is held open briefly and answered with one
// tip while `tipping` is on, else with an empty batch.
function startFakeEventsApi() {
  const api = { polls: 0, tipping: false, paths: [] };
  const server = http.createServer((req, res) => {
    api.polls++;
    api.paths.push(req.url);
    const base = `http://127.0.0.1:${server.address().port}`;
    const answer = () => {
      const events = api.tipping
        ? [{
            method: 'tip', id: `e${api.polls}`,
            object: {
              broadcaster: 'u',
              tip: { tokens: 25, isAnon: false, message: TIP_MESSAGE },
              user: { username: 'fan', inFanclub: false, hasTokens: true, isMod: false, gender: 'm' },
            },
          }]
        : [];
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ events, nextUrl: `${base}/events/next/${api.polls}` }));
    };
    setTimeout(answer, 100);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      api.url = `http://127.0.0.1:${server.address().port}`;
      api.close = () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); });
      resolve(api);
    });
  });
}

async function waitFor(what, cond, limitMs) {
  const end = Date.now() + limitMs;
  for (;;) {
    const v = await cond();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// The status of a WebSocket upgrade request with the given Origin header.
function upgradeStatus(port, origin) {
  return new Promise((resolve) => {
    const req = http.request({
      host: '127.0.0.1', port, path: '/ws/probe',
      headers: {
        Host: `localhost:${port}`, Connection: 'Upgrade', Upgrade: 'websocket', Origin: origin,
        'Sec-WebSocket-Version': '13', 'Sec-WebSocket-Key': 'dGhlIHNhbXBsZSBub25jZQ==',
      },
    });
    req.on('upgrade', (res, socket) => { socket.destroy(); resolve(res.statusCode); });
    req.on('response', (res) => { res.resume(); resolve(res.statusCode); });
    req.on('error', () => resolve(0));
    req.end();
  });
}

async function get(url) {
  return new Promise((resolve) => {
    const req = http.get(url, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
    req.setTimeout(1000, () => req.destroy());
  });
}

test('the bundled page shows a tip as a reaction', { timeout: 90000 }, async () => {
  assert.ok(fs.existsSync(serverBin), `server binary missing: ${serverBin}`);
  assert.ok(fs.existsSync(chromiumBin), `Chromium missing: ${chromiumBin}`);
  const { chromium } = require('playwright-core');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-browser-'));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-profile-'));
  fs.writeFileSync(path.join(work, 'tip-rules.json'), JSON.stringify(RULES));
  fs.writeFileSync(path.join(work, 'chatturbate.json'), JSON.stringify({ token: TOKEN, username: 'u' }));

  const api = await startFakeEventsApi();
  const port = await freePort();
  const server = spawn(serverBin, ['-port', String(port), '-assets', assetsDir], {
    cwd: work,
    env: { ...process.env, BRIMLET_EVENTS_API_URL: api.url, BRIMLET_OPEN_COMMAND: '/bin/true' },
    stdio: ['ignore', 'ignore', 'pipe'],
  });
  let log = '';
  server.stderr.on('data', (d) => { log += d.toString(); });
  const exited = new Promise((resolve) => server.on('exit', (code, signal) => resolve({ code, signal })));

  let context;
  try {
    await waitFor('the server to answer', async () => (await get(`http://127.0.0.1:${port}/client`)) === 200, 20000);

    // Another site's page may not open the socket.
    assert.equal(await upgradeStatus(port, 'http://evil.example'), 403);

    const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'];
    context = await chromium.launchPersistentContext(profile, {
      executablePath: chromiumBin, headless: true, args, chromiumSandbox: false,
    });
    const page = context.pages()[0] || await context.newPage();
    await page.goto(`http://localhost:${port}/client/`);
    await page.waitForFunction(() => document.getElementById('ws-state').textContent === 'waiting for tips',
      null, { timeout: 15000 });

    // The page has registered; tips flow until the first reaction shows.
    api.tipping = true;
    const item = page.locator('#reactions li.reaction').first();
    await item.waitFor({ timeout: 20000 });
    api.tipping = false;

    assert.equal(await item.textContent(), `Level 2 \u00b7 reaction time 10 \u00b7 25 tokens \u2014 ${TIP_MESSAGE}`);
    assert.equal(await item.getAttribute('data-level'), '2');
    assert.equal(await page.locator('#reactions b').count(), 0, 'the tip text must not become markup');
    if (process.env.BRIMLET_SCREENSHOT) await page.screenshot({ path: process.env.BRIMLET_SCREENSHOT });
    assert.match(log, /Got tip and send event: \{2 10 25 hi <b>there<\/b> & you\}/);

    // The only registered client leaves: the server ends itself with status 0.
    await context.close();
    context = undefined;
    const end = await Promise.race([exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
    assert.ok(end, 'the server did not shut down after the page left');
    assert.deepEqual(end, { code: 0, signal: null });
    assert.match(log, /Zero connections detected\. Shutting down in 5 seconds\.\.\./);
    assert.match(log, /No more clients connected\. Shutting down\.\.\./);
    assert.ok(!log.includes(TOKEN), 'the events token must not be logged');
  } catch (e) {
    process.stderr.write(log);
    throw e;
  } finally {
    if (context) await context.close().catch(() => {});
    if (server.exitCode === null && server.signalCode === null) {
      server.kill('SIGKILL');
      await exited;
    }
    await api.close();
    fs.rmSync(work, { recursive: true, force: true });
    fs.rmSync(profile, { recursive: true, force: true });
  }
});
