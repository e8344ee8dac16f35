// The bundled page in a real browser: the server is started with a fake
// Events API; the page connects, registers for events, and shows the
// reaction of a tip that the fake API delivers. When the page goes away the
// server shuts itself down.
'use strict';

const { test } = require('node:test');
const assert = require('node:assert/strict');
const http = require('node:http');
const { RULES, startFakeEventsApi, startServer, launchPersistentChromium } = require('./harness');

const TIP_MESSAGE = 'hi <b>there</b> & you';
const TOKEN = 'browser-test-secret-token';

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

test('the bundled page shows a tip as a reaction', { timeout: 90000 }, async () => {
  const api = await startFakeEventsApi();
  const server = await startServer({
    files: { 'tip-rules.json': RULES, 'chatturbate.json': { token: TOKEN, username: 'u' } },
    eventsApiUrl: api.url,
  });
  const { port } = server;

  let chromium;
  try {
    // Another site's page may not open the socket.
    assert.equal(await upgradeStatus(port, 'http://evil.example'), 403);

    chromium = await launchPersistentChromium();
    const page = chromium.context.pages()[0] || await chromium.context.newPage();
    await page.goto(`${server.origin}/client/reactions`);
    await page.waitForFunction(() => document.getElementById('ws-state').textContent.startsWith('Connected'),
      null, { timeout: 15000 });

    // The page has registered; tips flow until the first reaction shows.
    api.tipping = { tokens: 25, message: TIP_MESSAGE };
    const item = page.locator('#reactions li.reaction').first();
    await item.waitFor({ timeout: 20000 });
    api.tipping = null;

    assert.equal(await item.textContent(), `Level 2 \u00b7 25 tokens \u00b7 plays for 10 s \u2014 ${TIP_MESSAGE}`);
    assert.equal(await item.getAttribute('data-level'), '2');
    assert.equal(await page.locator('#reactions b').count(), 0, 'the tip text must not become markup');
    if (process.env.BRIMLET_SCREENSHOT) await page.screenshot({ path: process.env.BRIMLET_SCREENSHOT });
    assert.match(server.log(), /Got tip and send event: \{2 10 25 hi <b>there<\/b> & you\}/);

    // The only registered client leaves: the server ends itself with status 0.
    await chromium.close();
    chromium = undefined;
    const end = await Promise.race([server.exited, new Promise((r) => setTimeout(() => r(null), 15000))]);
    assert.ok(end, 'the server did not shut down after the page left');
    assert.deepEqual(end, { code: 0, signal: null });
    assert.match(server.log(), /Zero connections detected\. Shutting down in 5 seconds\.\.\./);
    assert.match(server.log(), /No more clients connected\. Shutting down\.\.\./);
    assert.ok(!server.log().includes(TOKEN), 'the events token must not be logged');
  } catch (e) {
    process.stderr.write(server.log());
    throw e;
  } finally {
    if (chromium) await chromium.close();
    await server.stop();
    await api.close();
  }
});
