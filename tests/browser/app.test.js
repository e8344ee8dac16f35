// The control app in headless Chromium against the real server, one test per
// flow a performer goes through: Chaturbate credentials, tip rules with test
// reactions, the account, OBS (a fake obs-websocket, and real OBS 29 where
// the test peers are installed), and tip messages shown as text. The fakes of
// the Events API, the account service and obs-websocket live here and refuse
// what a real peer refuses. A screenshot of each screen goes to the build folder.
'use strict';

const { test, after } = require('node:test');
const assert = require('node:assert/strict');
const crypto = require('node:crypto');
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const { execFile } = require('node:child_process');
const { RULES, freePort, startServer, launchChromium, waitFor } = require('./harness');

const shotsDir = path.resolve(process.env.BRIMLET_APP_SHOTS || path.join(__dirname, '../../build/screenshots/app'));
const peersDir = path.resolve(process.env.BRIMLET_PEERS || path.join(__dirname, '../../../shared/peers'));

const TOKEN = 'app-test-events-token';
const OBS_PASSWORD = 'app-test-obs-password';
const ACCESS_TOKEN = 'app-test-access-token';
const XSS = 'hey <img src=x onerror="window.__xss=1"> & <b>bold</b>';

let chromium;
// `bypassCSP` lets a test inject axe-core, which the page's policy refuses.
async function newPage({ bypassCSP = false } = {}) {
  if (!chromium) chromium = await launchChromium();
  const context = await chromium.browser.newContext({ viewport: { width: 1280, height: 800 }, bypassCSP });
  const page = await context.newPage();
  page.problems = [];
  page.on('console', (m) => { if (m.type() === 'error' || m.type() === 'warning') page.problems.push(m.text()); });
  page.on('pageerror', (e) => page.problems.push(e.message));
  return page;
}
after(async () => { if (chromium) await chromium.close(); });

// The whole page; where it is long, `part` says which piece: { height } of
// the page's top, or of the top of { from } (a locator).
async function shot(page, name, part) {
  fs.mkdirSync(shotsDir, { recursive: true });
  const file = path.join(shotsDir, `${name}.png`);
  if (!part) return page.screenshot({ path: file, fullPage: true });
  let top = 0;
  if (part.from) top = (await part.from.boundingBox()).y + await page.evaluate(() => window.scrollY);
  const fullHeight = await page.evaluate(() => document.documentElement.scrollHeight);
  return page.screenshot({ path: file, fullPage: true, clip: { x: 0, y: top, width: page.viewportSize().width, height: Math.min(part.height, fullHeight - top) } });
}

// `family: 4`: the server listens on 127.0.0.1 only, and Node 18 (Debian 12's)
// tries just the first address of "localhost", which may be ::1.
function request(origin, method, p, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(origin + p, { method, agent: false, family: 4, headers: body ? { 'Content-Type': 'application/json' } : {} }, (res) => {
      let text = '';
      res.on('data', (d) => { text += d; });
      res.on('end', () => resolve({ status: res.statusCode, text }));
    });
    req.on('error', reject);
    req.end(body ? JSON.stringify(body) : undefined);
  });
}

// The status route never shows a secret; returns the parsed status.
async function statusWithoutSecrets(srv) {
  const r = await request(srv.origin, 'GET', '/api/v1/status');
  assert.equal(r.status, 200);
  for (const secret of [TOKEN, OBS_PASSWORD, ACCESS_TOKEN]) assert.ok(!r.text.includes(secret), `status shows a secret: ${r.text}`);
  return JSON.parse(r.text);
}

// `serverWasDown`: the test stopped the server, so refused connections are
// expected, and so is a reset one: a connection the page was opening at the
// moment the server was killed.
function noProblems(page, { serverWasDown = false } = {}) {
  // The one expected console line: a refused request's status in Chromium's network log.
  const real = page.problems.filter((t) => !/Failed to load resource: the server responded with a status of (4|5)\d\d/.test(t) &&
    !(serverWasDown && /ERR_CONNECTION_REFUSED|ERR_CONNECTION_RESET|Failed to load resource/.test(t)));
  assert.deepEqual(real, [], 'console errors');
}

// A small HTTP fake: `routes` maps "METHOD /path" (query left out) to a handler
// (req, body) -> { status, json }.
function startFake(routes) {
  const fake = { requests: [] };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => { body += d; });
    req.on('end', async () => {
      const key = `${req.method} ${req.url.split('?')[0]}`;
      fake.requests.push({ key, url: req.url, body, headers: req.headers });
      const route = routes[key] || Object.entries(routes).find(([k]) => k.endsWith('*') && key.startsWith(k.slice(0, -1)))?.[1];
      const out = route ? await route(req, body) : { status: 404, json: { code: 404, message: 'no such route' } };
      if (out.hold) await new Promise((r) => setTimeout(r, out.hold));
      res.writeHead(out.status || 200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(out.json ?? {}));
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    fake.url = `http://127.0.0.1:${server.address().port}`;
    fake.close = () => new Promise((r) => { server.closeAllConnections(); server.close(() => r()); });
    resolve(fake);
  }));
}

// The Events API: the credential test (timeout=0) passes only for TOKEN; long
// polls are held briefly and deliver the tips queued in `tips`.
async function startEventsApi() {
  const tips = [];
  const api = await startFake({
    'GET /events/*': (req) => {
      const [, , user, token] = req.url.split('?')[0].split('/');
      if (req.url.endsWith('timeout=0')) return { status: token === TOKEN && user === 'perf' ? 200 : 401, json: {} };
      const events = tips.splice(0).map((t, i) => ({
        method: 'tip', id: `t${Date.now()}-${i}`,
        object: { broadcaster: 'perf', tip: { tokens: t.tokens, isAnon: false, message: t.message }, user: { username: 'fan' } },
      }));
      return { hold: 100, json: { events, nextUrl: `${api.url}/events/perf/${TOKEN}/?timeout=10` } };
    },
  });
  api.tips = tips;
  return api;
}

// The account service: one user, two products (the second in use) and a
// rule set for each.
async function startAccountService() {
  const ok = (data) => ({ json: { code: 1000, message: 'ok', data } });
  const authorized = (req) => req.headers.authorization === `Bearer ${ACCESS_TOKEN}`;
  const rules = (productId, first) => ({ ...RULES, productId, mode1Token: first, id: `set-${productId}` });
  return startFake({
    'POST /auth/login/json': (req, body) => {
      const b = JSON.parse(body);
      if (b.username !== 'perf@127.0.0.1' || b.password !== 'right-pass') return { json: { code: 4001, message: 'wrong e-mail or password' } };
      return ok({ access_token: ACCESS_TOKEN, token_type: 'bearer', refresh_token: 'r', expires_in: 3600, scope: 'all' });
    },
    'GET /system/product': (req) => (authorized(req)
      ? ok([{ productId: 3, name: 'A', inUse: false }, { productId: 9, name: 'B', inUse: true }])
      : { status: 401, json: { code: 401, message: 'unauthorized' } }),
    'GET /system/streamer/platform/tip': (req) => (authorized(req) ? ok([rules('3', 11), rules('9', 33)]) : { status: 401, json: {} }),
    'GET /system/streamer': (req) => (authorized(req)
      ? ok([{ platformId: 5, platformUserName: 'other', platformToken: 'x' }, { platformId: 11111, platformUserName: 'perf', platformToken: TOKEN }])
      : { status: 401, json: {} }),
    'GET /system/streamer/platform': (req) => (authorized(req)
      ? ok([{ url: 'https://chaturbate.example', icon: 'https://cdn.example/i.png', title: 'Chaturbate <b>CB</b>', id: '11111' }])
      : { status: 401, json: {} }),
  });
}

// A minimal obs-websocket 5 server: the RFC 6455 handshake and text frames,
// Hello with authentication, Identify (close 4009 on a wrong password), and
// requests answered from `answers` (type -> responseData), or refused as
// `refuse` says (type -> {code, comment}). Records requests.
async function startFakeObs(password, refuse = {}) {
  const obs = { requests: [], sockets: new Set(), refuse };
  const salt = crypto.randomBytes(8).toString('base64');
  const challenge = crypto.randomBytes(8).toString('base64');
  const sha = (s) => crypto.createHash('sha256').update(s).digest('base64');
  const expected = sha(sha(password + salt) + challenge);
  const png = 'data:image/png;base64,' + Buffer.from(
    '89504e470d0a1a0a0000000d4948445200000001000000010806000000' +
    '1f15c4890000000d49444154789c6360f8cf000000030101005e1c3a2d0000000049454e44ae426082', 'hex').toString('base64');
  const answers = {
    GetCurrentProgramScene: { sceneName: 'Scene', currentProgramSceneName: 'Scene' },
    GetSceneItemList: { sceneItems: [] },
    CreateInput: { inputUuid: 'overlay-uuid', sceneItemId: 1 },
    GetInputPropertiesListPropertyItems: { propertyItems: [{ itemName: 'Front camera', itemValue: 'cam-1', itemEnabled: true }] },
    GetSceneItemId: { sceneItemId: 2 },
    GetVersion: { obsVersion: '30.2.3', obsWebSocketVersion: '5.5.2', rpcVersion: 1, platform: 'fake', platformDescription: 'the test\u2019s OBS' },
    GetSourceScreenshot: { imageData: png },
  };
  const frame = (op, payload) => {
    const len = payload.length;
    const head = len < 126 ? Buffer.from([0x80 | op, len])
      : len < 65536 ? Buffer.from([0x80 | op, 126, len >> 8, len & 255])
        : Buffer.concat([Buffer.from([0x80 | op, 127]), (() => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt(len)); return b; })()]);
    return Buffer.concat([head, payload]);
  };
  const server = http.createServer((req, res) => { res.writeHead(426); res.end(); });
  server.on('upgrade', (req, socket) => {
    const accept = crypto.createHash('sha1').update(req.headers['sec-websocket-key'] + '258EAFA5-E914-47DA-95CA-C5AB0DC85B11').digest('base64');
    socket.write(`HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: ${accept}\r\n\r\n`);
    obs.sockets.add(socket);
    socket.on('close', () => obs.sockets.delete(socket));
    socket.on('error', () => {});
    const send = (msg) => socket.write(frame(1, Buffer.from(JSON.stringify(msg))));
    const close = (code, reason) => {
      const p = Buffer.concat([Buffer.from([code >> 8, code & 255]), Buffer.from(reason)]);
      socket.end(frame(8, p));
    };
    send({ op: 0, d: { obsWebSocketVersion: '5.5.2', rpcVersion: 1, authentication: { challenge, salt } } });
    let buf = Buffer.alloc(0);
    socket.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      for (;;) {
        if (buf.length < 2) return;
        const op = buf[0] & 15;
        let len = buf[1] & 127;
        let at = 2;
        if (len === 126) { if (buf.length < 4) return; len = buf.readUInt16BE(2); at = 4; }
        if (len === 127) { if (buf.length < 10) return; len = Number(buf.readBigUInt64BE(2)); at = 10; }
        if (buf.length < at + 4 + len) return;
        const mask = buf.subarray(at, at + 4);
        const data = Buffer.from(buf.subarray(at + 4, at + 4 + len));
        for (let i = 0; i < data.length; i++) data[i] ^= mask[i % 4];
        buf = buf.subarray(at + 4 + len);
        if (op === 8) { socket.end(); return; }
        if (op !== 1) continue;
        const m = JSON.parse(data.toString());
        if (m.op === 1) {
          if (m.d.authentication !== expected) { close(4009, 'Authentication failed.'); return; }
          send({ op: 2, d: { negotiatedRpcVersion: 1 } });
        } else if (m.op === 6) {
          obs.requests.push({ type: m.d.requestType, data: m.d.requestData || {} });
          const refusal = obs.refuse[m.d.requestType];
          const responseData = refusal ? null : answers[m.d.requestType];
          const requestStatus = refusal ? { result: false, ...refusal } : { result: true, code: 100 };
          send({ op: 7, d: { requestType: m.d.requestType, requestId: m.d.requestId, requestStatus, ...(responseData ? { responseData } : {}) } });
        }
      }
    });
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => {
    obs.address = `127.0.0.1:${server.address().port}`;
    obs.close = () => new Promise((r) => { for (const s of obs.sockets) s.destroy(); server.close(() => r()); });
    resolve(obs);
  }));
}

// The text of the message line `id` once it turns `kind`; `within` names where
// it must be (the part of the screen the user acted in).
async function msgOf(page, id, kind, within = '') {
  const loc = page.locator(`${within} #${id}.${kind}`);
  await loc.waitFor({ timeout: 20000 });
  return loc.textContent();
}

test('Chaturbate: refused credentials show the server\u2019s error, accepted ones turn the overview to polling, then removed', { timeout: 90000 }, async () => {
  const api = await startEventsApi();
  const srv = await startServer({ eventsApiUrl: api.url });
  const page = await newPage();
  try {
    await page.goto(`${srv.origin}/client/`);
    await page.locator('#link-events .state', { hasText: 'Not set up yet' }).waitFor({ timeout: 10000 });
    // The server's own text stays, below the plain words.
    assert.equal(await page.locator('#link-events .more').textContent(), 'The server says: open ./chatturbate.json: no such file or directory');
    await shot(page, 'overview-first-start');

    await page.getByRole('link', { name: 'Set up Chaturbate' }).click();
    assert.equal(new URL(page.url()).pathname, '/client/chaturbate');
    await page.getByLabel('User name').fill('perf');
    await page.getByLabel('Events token').fill('wrong-token');
    await page.getByRole('button', { name: 'Show' }).click();
    assert.equal(await page.getByLabel('Events token').getAttribute('type'), 'text');
    await page.getByRole('button', { name: 'Test and save' }).click();
    assert.equal(await msgOf(page, 'cb-msg', 'bad'), 'Not saved: test credentional failed with status 401 Unauthorized');
    assert.match(await page.locator('#cb-explain').textContent(), /token: it is wrong.*lacks the Events API scope.*Events API/);
    assert.ok(!fs.existsSync(path.join(srv.work, 'chatturbate.json')));

    await page.getByLabel('Events token').fill(TOKEN);
    await page.getByLabel('Events token').press('Enter');  // the keyboard submits the form
    assert.match(await msgOf(page, 'cb-msg', 'ok'), /accepted them and they are saved/);
    assert.equal(await page.locator('#cb-explain').isHidden(), true);
    await shot(page, 'chaturbate');
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(srv.work, 'chatturbate.json'), 'utf8')), { token: TOKEN, username: 'perf' });

    // The worker takes the new pair on its next pass (it waits 15 s without credentials).
    await page.goto(`${srv.origin}/client/`);
    await page.locator('#link-events .state', { hasText: 'Receiving events for perf' }).waitFor({ timeout: 30000 });
    // The state can turn to polling a status poll before the first answer is in.
    await page.locator('#link-events .detail', { hasText: /Last answer from Chaturbate at/ }).waitFor({ timeout: 10000 });
    const status = await statusWithoutSecrets(srv);
    assert.equal(status.events.state, 'polling');
    await shot(page, 'overview');

    await page.getByRole('link', { name: 'Chaturbate', exact: true }).click();
    // Removing asks first, and says what it stops.
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    assert.match(await page.locator('#cb-confirm').textContent(), /Polling for tips stops/);
    await page.getByRole('button', { name: 'Keep them' }).click();
    assert.equal(await page.locator('#cb-confirm').isHidden(), true);
    assert.ok(fs.existsSync(path.join(srv.work, 'chatturbate.json')));
    await page.getByRole('button', { name: 'Remove', exact: true }).click();
    await page.getByRole('button', { name: 'Remove them' }).click();
    assert.match(await msgOf(page, 'cb-msg', 'ok'), /^Removed\./);
    assert.ok(!fs.existsSync(path.join(srv.work, 'chatturbate.json')));
    await waitFor('polling to stop', async () => (await statusWithoutSecrets(srv)).events.state === 'no-credentials', 30000);
    noProblems(page);
  } finally {
    await page.context().close();
    await srv.stop();
    await api.close();
  }
});

test('Tip rules: edited, saved to the file, warned about a shared amount, and tested on a reactions page', { timeout: 60000 }, async () => {
  const api = await startEventsApi();
  const srv = await startServer({ eventsApiUrl: api.url, files: { 'tip-rules.json': RULES } });
  const page = await newPage();
  const viewer = await newPage();
  try {
    await viewer.goto(`${srv.origin}/client/reactions`);
    await viewer.locator('#ws-state', { hasText: /^Connected/ }).waitFor({ timeout: 10000 });

    await page.goto(`${srv.origin}/client/tip-rules`);
    await waitFor('the saved rules', async () => (await page.getByLabel('Tip amount of level 1').inputValue()) === '10', 10000);
    await page.getByLabel('Tip amount of level 3').fill('25');
    assert.match(await page.locator('#rules-warn').textContent(), /Levels 2 and 3 both use 25 tokens: level 2 wins/);
    await page.getByLabel('Tip amount of level 3').fill('55');
    assert.equal(await page.locator('#rules-warn').isHidden(), true);
    await page.getByLabel('Reaction time of level 3').fill('0');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.match(await msgOf(page, 'rules-msg', 'bad'), /Level 3: the reaction time must be a whole number of at least 1/);
    await page.getByLabel('Reaction time of level 3').fill('7');
    await page.getByRole('button', { name: 'Save' }).click();
    assert.equal(await msgOf(page, 'rules-msg', 'ok'), 'Saved. The next tip uses these rules.');
    const saved = JSON.parse(fs.readFileSync(path.join(srv.work, 'tip-rules.json'), 'utf8'));
    assert.deepEqual(saved, { ...RULES, mode3Token: 55, mode3Duration: 7 });

    // The outcome shows in the row tested, and the rows below stay where they were.
    const below = async () => (await page.locator('#rule-row-4').boundingBox()).y;
    const before = await below();
    await page.getByRole('button', { name: 'Test level 3' }).click();
    assert.equal(await msgOf(page, 'rule-test-msg-3', 'ok', '#rule-row-3'), 'Level 3 sent to 1 overlay (55 tokens, 7 s).');
    assert.equal(await below(), before);
    const item = viewer.locator('#reactions li.reaction').first();
    await item.waitFor({ timeout: 10000 });
    assert.equal(await item.textContent(), 'Level 3 \u00b7 55 tokens \u00b7 plays for 7 s \u2014 Test of level 3');
    await shot(page, 'tip-rules');
    await shot(viewer, 'reactions');

    // An amount the saved rules do not name: the server's refusal beside the button.
    await page.getByLabel('Tip amount of level 9').fill('1234');
    await page.getByRole('button', { name: 'Test level 9' }).click();
    assert.match(await msgOf(page, 'rule-test-msg-9', 'bad', '#rule-row-9'), /^Not sent: unknown tokens amount \(save the table first/);
    assert.equal(await below(), before);

    // With no overlay open nothing receives a test, and the app says so.
    await viewer.goto(`${srv.origin}/client/`);
    await page.getByRole('button', { name: 'Test level 1' }).click();
    assert.equal(await msgOf(page, 'rule-test-msg-1', 'bad', '#rule-row-1'), 'Level 1 sent to no overlay: none is connected (10 tokens, 5 s).');
    await statusWithoutSecrets(srv);
    noProblems(page);
    noProblems(viewer);
  } finally {
    await viewer.context().close();
    await page.context().close();
    await srv.stop();
    await api.close();
  }
});

test('Account: a refused and an accepted login, then the tip rules and the Chaturbate details taken from the account', { timeout: 60000 }, async () => {
  const api = await startEventsApi();
  const account = await startAccountService();
  const srv = await startServer({ eventsApiUrl: api.url, env: { BRIMLET_QUORVEL_API_URL: account.url }, files: { 'tip-rules.json': RULES } });
  const page = await newPage();
  try {
    await page.goto(`${srv.origin}/client/account`);
    // The variable's address is shown, and cannot be changed here.
    await page.locator('#acc-service-note', { hasText: 'BRIMLET_QUORVEL_API_URL' }).waitFor({ timeout: 10000 });
    assert.equal(await page.getByLabel('Account service address').inputValue(), account.url);
    assert.equal(await page.getByLabel('Account service address').getAttribute('readonly'), '');
    await page.getByLabel('E-mail').fill('perf@127.0.0.1');
    await page.getByLabel('Password (6 to 18 characters)').fill('wrong-pass');
    await page.getByRole('button', { name: 'Log in' }).click();
    assert.equal(await msgOf(page, 'acc-msg', 'bad'),
      'Not logged in: failed login with error (code: 4001, message: wrong e-mail or password)');
    await page.getByLabel('Password (6 to 18 characters)').fill('right-pass');
    await page.getByRole('button', { name: 'Log in' }).click();
    assert.equal(await msgOf(page, 'acc-msg', 'ok'), 'Logged in.');
    const held = await page.evaluate(() => ({ session: sessionStorage.getItem('brimlet.login'), local: localStorage.length, cookie: document.cookie }));
    assert.ok(held.session.includes(ACCESS_TOKEN));
    assert.equal(held.local, 0);
    assert.equal(held.cookie, '');

    await page.getByRole('button', { name: 'Show platforms' }).click();
    await page.locator('#platforms li').first().waitFor({ timeout: 10000 });
    assert.equal(await page.locator('#platforms li').first().textContent(), 'Chaturbate <b>CB</b> \u2014 https://chaturbate.example');
    await shot(page, 'account');

    // A tab without a login of its own says what the server holds.
    const other = await newPage();
    try {
      await other.goto(`${srv.origin}/client/`);
      await other.locator('#link-account .state', { hasText: 'The server holds a login' }).waitFor({ timeout: 10000 });
      await other.getByRole('link', { name: 'Account', exact: true }).click();
      assert.equal(await other.locator('#account-held').textContent(),
        'The server holds a login for the broadcast reports; log in on this tab to manage the account.');
      assert.equal(await other.locator('#account-in').isHidden(), true);
      noProblems(other);
    } finally {
      await other.context().close();
    }

    // Loading asks first when it would replace rules in force or unsaved
    // edits, and says which levels changed.
    const ruleCalls = () => account.requests.filter((r) => r.key === 'GET /system/streamer/platform/tip').length;
    await page.getByRole('link', { name: 'Tip rules', exact: true }).click();
    await waitFor('the saved rules', async () => (await page.getByLabel('Tip amount of level 1').inputValue()) === '10', 10000);
    await page.getByLabel('Tip amount of level 2').fill('26');
    await page.getByRole('button', { name: 'Load from my account' }).click();
    assert.match(await page.locator('#rules-confirm').textContent(), /^Your unsaved edits are lost, and the rules in force/);
    await page.getByRole('button', { name: 'Keep these' }).click();
    assert.equal(await page.getByLabel('Tip amount of level 2').inputValue(), '26');
    assert.equal(ruleCalls(), 0);
    await page.getByRole('button', { name: 'Load from my account' }).click();
    await page.getByRole('button', { name: 'Load and replace' }).click();
    assert.equal(await msgOf(page, 'rules-msg', 'ok'), 'Loaded from your account and saved on this computer. Level 1 changed.');
    assert.equal(await page.getByLabel('Tip amount of level 1').inputValue(), '33', 'the set of the product in use');
    assert.equal(await page.getByLabel('Tip amount of level 2').inputValue(), '25');
    assert.equal(JSON.parse(fs.readFileSync(path.join(srv.work, 'tip-rules.json'), 'utf8')).productId, '9');
    const status = await statusWithoutSecrets(srv);
    assert.deepEqual(status.account, { configured: true, loggedIn: true });

    await page.getByRole('link', { name: 'Chaturbate', exact: true }).click();
    await page.getByRole('button', { name: 'Take from my account' }).click();
    assert.equal(await msgOf(page, 'cb-msg', 'ok'), 'Taken from your account, tested and saved.');
    assert.equal(await page.getByLabel('User name').inputValue(), 'perf');
    assert.deepEqual(JSON.parse(fs.readFileSync(path.join(srv.work, 'chatturbate.json'), 'utf8')), { token: TOKEN, username: 'perf' });
    await statusWithoutSecrets(srv);

    await page.getByRole('link', { name: 'Account', exact: true }).click();
    await page.getByRole('button', { name: 'Log out' }).click();
    assert.equal(await page.evaluate(() => sessionStorage.getItem('brimlet.login')), null);
    noProblems(page);
  } finally {
    await page.context().close();
    await srv.stop();
    await api.close();
    await account.close();
  }
});

// The account service's side of a renewal: each login gives a token that
// lives `life` seconds; the refresh call swaps the last refresh token for a
// new pair (once refused when `refuse` is set). Every issued access token
// stays valid, so a call made with an old one still answers.
async function startRenewingAccountService(life) {
  let issued = 0;
  const valid = new Set();
  const pair = (expiresIn) => {
    issued += 1;
    valid.add(`access-${issued}`);
    return { access_token: `access-${issued}`, token_type: 'bearer', refresh_token: `refresh-${issued}`, expires_in: expiresIn, scope: 'all' };
  };
  const ok = (data) => ({ json: { code: 1000, message: 'ok', data } });
  const service = await startFake({
    'POST /auth/login/json': () => ok(pair(life)),
    'POST /auth/refresh/oauth/token': (req, body) => {
      const form = new URLSearchParams(body);
      if (service.refuse || form.get('grant_type') !== 'refresh_token' || form.get('refresh_token') !== `refresh-${issued}` ||
          req.headers.authorization !== `Bearer access-${issued}`) {
        return { json: { code: 4003, message: 'refresh refused' } };
      }
      return ok(pair(3600));
    },
    'GET /system/streamer/platform': (req) => (valid.has((req.headers.authorization || '').replace(/^Bearer /, ''))
      ? ok([{ url: 'https://chaturbate.example', icon: '', title: 'Chaturbate', id: '11111' }])
      : { json: { code: 401, message: 'unauthorized' } }),
  });
  service.calls = (key) => service.requests.filter((r) => r.key === key);
  return service;
}

test('Account: a login about to run out is renewed with its refresh token by the next account call', { timeout: 60000 }, async () => {
  const api = await startEventsApi();
  const account = await startRenewingAccountService(2);
  const srv = await startServer({ eventsApiUrl: api.url, env: { BRIMLET_QUORVEL_API_URL: account.url } });
  const page = await newPage();
  const platformCalls = () => account.calls('GET /system/streamer/platform').map((r) => r.headers.authorization);
  const showPlatforms = async (n) => {
    await page.getByRole('button', { name: 'Show platforms' }).click();
    await waitFor('the platforms call', async () => platformCalls().length === n, 10000);
    await page.locator('#acc-msg.ok', { hasText: '1 platform.' }).waitFor({ timeout: 10000 });
  };
  const logIn = async (n) => {
    await page.getByLabel('E-mail').fill('perf@127.0.0.1');
    await page.getByLabel('Password (6 to 18 characters)').fill('right-pass');
    await page.getByRole('button', { name: /^Log in/ }).click();
    await waitFor('the login call', async () => account.calls('POST /auth/login/json').length === n, 10000);
    await waitFor('the login to be kept', async () => (await page.evaluate(() => sessionStorage.getItem('brimlet.login')) || '').includes(`access-${n === 1 ? 1 : 3}`), 10000);
  };
  try {
    await page.goto(`${srv.origin}/client/account`);
    await logIn(1);
    // A token of 2 s is renewed after half of it.
    await new Promise((r) => setTimeout(r, 1200));
    await showPlatforms(1);
    const refreshes = account.calls('POST /auth/refresh/oauth/token');
    assert.equal(refreshes.length, 1);
    assert.equal(refreshes[0].headers.authorization, 'Bearer access-1');
    assert.equal(refreshes[0].body, 'grant_type=refresh_token&refresh_token=refresh-1');
    assert.deepEqual(platformCalls(), ['Bearer access-2']);
    const held = JSON.parse(await page.evaluate(() => sessionStorage.getItem('brimlet.login')));
    assert.equal(held.access_token, 'access-2');
    assert.equal(held.email, 'perf@127.0.0.1');
    // The renewed token lives an hour: the next call renews nothing.
    await showPlatforms(2);
    assert.equal(account.calls('POST /auth/refresh/oauth/token').length, 1);
    assert.deepEqual(platformCalls(), ['Bearer access-2', 'Bearer access-2']);

    // A refused renewal keeps the login, and the call goes ahead with it.
    account.refuse = true;
    await logIn(2);
    await new Promise((r) => setTimeout(r, 1200));
    await showPlatforms(3);
    assert.equal(account.calls('POST /auth/refresh/oauth/token').length, 2);
    assert.equal(platformCalls()[2], 'Bearer access-3');
    assert.equal(JSON.parse(await page.evaluate(() => sessionStorage.getItem('brimlet.login'))).access_token, 'access-3');
    noProblems(page);
  } finally {
    await page.context().close();
    await srv.stop();
    await account.close();
    await api.close();
  }
});

test('OBS: a wrong password explained, then connected; themes by name, the URL copied, one applied, the scene shown', { timeout: 60000 }, async () => {
  const api = await startEventsApi();
  const obs = await startFakeObs(OBS_PASSWORD);
  const srv = await startServer({ eventsApiUrl: api.url, files: { 'tip-rules.json': RULES } });
  const page = await newPage();
  try {
    await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.origin });
    await page.goto(`${srv.origin}/client/obs`);
    await page.locator('#themes li').nth(20).waitFor({ timeout: 10000 });
    // In numeric order, each with its page's own name.
    await page.locator('#theme-name-21', { hasText: '\u00b7' }).waitFor({ timeout: 10000 });
    const titles = await page.locator('#themes h4').allTextContents();
    assert.equal(titles.length, 21);
    assert.equal(titles[0], 'Theme 1 \u00b7 Neon');
    assert.equal(titles[1], 'Theme 2 \u00b7 Marquee');
    assert.equal(titles[20], 'Theme 21 \u00b7 Comic');
    assert.equal(await page.locator('#theme-2 .size').textContent(), '2240 \u00d7 900 px');
    // One large preview, of the selected theme, in preview mode.
    assert.deepEqual(await page.locator('#screen-obs iframe').evaluateAll((fs) => fs.map((f) => f.getAttribute('src'))), ['/client/anim/style1/?preview=1']);

    // No overlay in OBS yet: switching themes is off, and the app says why.
    assert.equal(await page.getByRole('button', { name: 'Use this theme (Theme 2)' }).isDisabled(), true);
    assert.match(await page.locator('#themes-note').textContent(), /The overlay is not in OBS/);

    await page.getByLabel('Address (host:port)').fill(`ws://${obs.address}/`);
    await page.getByLabel('Password', { exact: true }).fill('not-the-password');
    await page.getByRole('button', { name: 'Save and connect' }).click();
    assert.match(await msgOf(page, 'obs-msg', 'bad'), /^Not connected: .*4009/);
    assert.equal(await page.getByLabel('Address (host:port)').inputValue(), obs.address);
    assert.match(await page.locator('#obs-url-note').textContent(), /Removed "ws:\/\/"/);
    assert.match(await page.locator('#obs-explain').textContent(), /refused the password/);

    await page.getByLabel('Password', { exact: true }).fill(OBS_PASSWORD);
    await page.getByRole('button', { name: 'Save and connect' }).click();
    assert.equal(await msgOf(page, 'obs-msg', 'ok'), 'Connected. The overlay and your camera are in the current scene.');
    assert.equal(await page.locator('#obs-state').textContent(), 'Connected, overlay in the scene');
    assert.match(await page.locator('#obs-detail').textContent(), /^OBS 30\.2\.3\. /);
    assert.equal(await page.locator('#obs-explain').isHidden(), true);

    await page.getByRole('button', { name: 'Use this theme (Theme 5)' }).click();
    assert.equal(await msgOf(page, 'theme-msg-5', 'ok', '#theme-5'), 'Theme 5 \u00b7 Sunset is now the overlay in OBS.');
    const set = obs.requests.filter((r) => r.type === 'SetInputSettings' && r.data.inputUuid === 'overlay-uuid').pop();
    assert.deepEqual(set.data.inputSettings, { inputName: 'tarvik input', url: `http://localhost:${srv.port}/client/anim/style05/`, width: 427, height: 720 });

    // The copied URL is the one the server puts into OBS; the options go into it.
    await page.getByRole('button', { name: 'Copy (Theme 5)' }).click();
    await msgOf(page, 'theme-msg-5', 'ok', '#theme-5');
    const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
    assert.equal(await clipboard(), set.data.inputSettings.url);
    assert.equal(await page.getByLabel('URL of Theme 5').inputValue(), set.data.inputSettings.url);
    await page.getByLabel('Sound').uncheck();
    await page.getByLabel('Volume (0 to 100)').fill('35');
    await page.getByRole('button', { name: 'Copy (Theme 5)' }).click();
    await waitFor('the new URL on the clipboard', async () => (await clipboard()) !== set.data.inputSettings.url, 5000);
    assert.equal(await clipboard(), `${set.data.inputSettings.url}?sound=0&volume=35`);

    // The large preview follows the selection; its test goes to that preview only.
    await page.getByRole('button', { name: 'Preview (Theme 5)' }).click();
    assert.equal(await page.locator('#byhand-url').inputValue(), `${set.data.inputSettings.url}?sound=0&volume=35`);
    assert.match(await page.locator('#byhand-howto').textContent(), /Width 427, height 720\..*\u201cShutdown source when not visible\u201d off/);
    const frame = page.locator('#preview-box iframe');
    assert.equal(await frame.getAttribute('src'), '/client/anim/style05/?preview=1');
    const preview = await (await frame.elementHandle()).contentFrame();
    await preview.waitForLoadState('load');
    await preview.evaluate(() => {
      window.__got = [];
      window.addEventListener('message', (ev) => window.__got.push({ data: ev.data, origin: ev.origin }));
    });
    const setsBefore = obs.requests.filter((r) => r.type === 'SetInputSettings').length;
    await page.getByLabel('Level', { exact: true }).selectOption('4');
    await page.getByRole('button', { name: 'Test', exact: true }).click();
    await waitFor('the preview to get the test', async () => (await preview.evaluate(() => window.__got.length)) > 0, 5000);
    assert.deepEqual(await preview.evaluate(() => window.__got), [{ data: { type: 'brimlet:preview-reaction', level: 4 }, origin: srv.origin }]);
    assert.equal(obs.requests.filter((r) => r.type === 'SetInputSettings').length, setsBefore, 'a preview test sends nothing to OBS');

    await page.getByRole('button', { name: 'Show the current scene' }).click();
    assert.match(await msgOf(page, 'obs-shot-msg', 'ok'), /^The current scene at/);
    assert.match(await page.locator('#obs-shot-img').getAttribute('src'), /^data:image\/png;base64,/);
    await shot(page, 'obs', { height: 1300 });
    await shot(page, 'obs-themes', { from: page.locator('.themes-area'), height: 900 });
    const status = await statusWithoutSecrets(srv);
    assert.deepEqual(status.obs, { configured: true, connected: true, overlay: 'in-scene', lastSetupError: null, obsVersion: '30.2.3' });

    // The overlay deleted in OBS behind the app's back: OBS's words, and what to do.
    obs.refuse.SetInputSettings = { code: 300, comment: 'Your request is missing the `inputName` field.' };
    await page.getByRole('button', { name: 'Use this theme (Theme 6)' }).click();
    assert.match(await msgOf(page, 'theme-msg-6', 'bad', '#theme-6'), /^Theme 6 not set: .*MissingRequestField.* The overlay is not in OBS: press Reconnect/);
    delete obs.refuse.SetInputSettings;

    await page.getByRole('link', { name: 'Overview', exact: true }).click();
    assert.equal(await page.locator('#screen-obs iframe').count(), 0, 'the preview goes with the screen');
    await page.locator('#link-obs .detail', { hasText: 'OBS 30.2.3. The overlay is in your current scene.' }).waitFor({ timeout: 10000 });
    await page.locator('#link-clients .state', { hasText: /^0 overlay pages connected$/ }).waitFor({ timeout: 10000 });

    // OBS goes away: the picture of the scene it showed goes with it.
    await obs.close();
    await page.getByRole('link', { name: 'OBS', exact: true }).click();
    await page.getByRole('button', { name: 'Show the current scene' }).click();
    assert.match(await msgOf(page, 'obs-shot-msg', 'bad'), /^No picture: /);
    assert.equal(await page.locator('#obs-shot-img').isHidden(), true);
    noProblems(page);
  } finally {
    await page.context().close();
    await srv.stop();
    await obs.close();
    await api.close();
  }
});

test('OBS without a browser source: overlay missing on every screen, after a reload too; Reconnect from the Overview', { timeout: 60000 }, async () => {
  const obs = await startFakeObs(OBS_PASSWORD, { CreateInput: { code: 605, comment: 'The specified input kind is not supported.' } });
  const srv = await startServer({ files: { 'tip-rules.json': RULES, 'obs-config.json': { url: obs.address, password: OBS_PASSWORD } } });
  const page = await newPage();
  try {
    // Set up but not connected (the server does not connect by itself).
    await page.goto(`${srv.origin}/client/`);
    await page.locator('#link-obs .state', { hasText: /^Not connected$/ }).waitFor({ timeout: 10000 });
    await page.getByRole('button', { name: 'Reconnect' }).click();
    assert.match(await msgOf(page, 'link-obs-msg', 'bad', '#link-obs'), /^Connected, but the overlay is not in the scene: .*InvalidInputKind \(605\)/);

    const status = await statusWithoutSecrets(srv);
    assert.equal(status.obs.connected, true);
    assert.equal(status.obs.overlay, 'missing');
    assert.match(status.obs.lastSetupError, /InvalidInputKind/);

    for (const screen of ['', 'obs']) {
      await page.goto(`${srv.origin}/client/${screen}`);
      const state = screen ? page.locator('#obs-state') : page.locator('#link-obs .state');
      await state.filter({ hasText: 'Connected, overlay missing' }).waitFor({ timeout: 10000 });
      const detail = await (screen ? page.locator('#obs-detail') : page.locator('#link-obs .detail')).textContent();
      assert.match(detail, /InvalidInputKind.*add the overlay by hand/s);
    }
    await page.locator('#themes li').nth(20).waitFor({ timeout: 10000 });
    assert.equal(await page.getByRole('button', { name: 'Use this theme (Theme 1)' }).isDisabled(), true);
    await shot(page, 'obs-overlay-missing');
    noProblems(page);
  } finally {
    await page.context().close();
    await srv.stop();
    await obs.close();
  }
});

function run(cmd, args, env) {
  return new Promise((resolve) => execFile(cmd, args, { env: { ...process.env, ...env }, timeout: 60000 },
    (err, stdout, stderr) => resolve({ code: err ? (err.code ?? 1) : 0, stdout, stderr })));
}

test('OBS: Debian\u2019s OBS 29 has no browser source, and the app says so beside the server\u2019s text', { timeout: 120000 }, async (t) => {
  const start = path.join(peersDir, 'obs', 'start-obs.sh');
  const stop = path.join(peersDir, 'obs', 'stop-obs.sh');
  if (!fs.existsSync(start)) return t.skip(`the OBS test peer is not there (${start})`);
  const which = await run('/bin/sh', ['-c', 'command -v obs && command -v Xvfb']);
  if (which.code !== 0) return t.skip('obs-studio or xvfb is not installed (scripts/setup.sh --test installs them)');

  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-obs-peer-'));
  const port = await freePort();
  const started = await run(start, ['-p', String(port), '-w', OBS_PASSWORD, '-d', work]);
  const srv = started.code === 0 ? await startServer({ files: { 'tip-rules.json': RULES } }) : null;
  const page = srv ? await newPage() : null;
  try {
    assert.equal(started.code, 0, `start-obs.sh failed: ${started.stderr}`);
    await page.goto(`${srv.origin}/client/obs`);
    await page.getByLabel('Address (host:port)').fill(`127.0.0.1:${port}`);
    await page.getByLabel('Password', { exact: true }).fill(OBS_PASSWORD);
    await page.getByRole('button', { name: 'Save and connect' }).click();
    assert.match(await msgOf(page, 'obs-msg', 'bad'), /^Connected, but the overlay is not in the scene: request CreateInput: InvalidInputKind \(605\)/);
    assert.match(await page.locator('#obs-explain').textContent(), /no Browser source.*OBS Studio 30 or newer/s);
    await page.locator('#obs-detail', { hasText: 'OBS 29' }).waitFor({ timeout: 15000 });
    await shot(page, 'obs-29-without-browser-source');
    await statusWithoutSecrets(srv);
    noProblems(page);
  } finally {
    if (page) await page.context().close();
    if (srv) await srv.stop();
    await run(stop, ['-r', work]);
  }
});

test('Reactions: tips with time, tipper and level, an amount no rule has, a test marked; a message with markup shown as text', { timeout: 60000 }, async () => {
  const api = await startEventsApi();
  const srv = await startServer({
    eventsApiUrl: api.url,
    files: { 'tip-rules.json': RULES, 'chatturbate.json': { token: TOKEN, username: 'perf' } },
  });
  const page = await newPage();
  try {
    await page.goto(`${srv.origin}/client/reactions`);
    await page.locator('#ws-state', { hasText: /^Connected/ }).waitFor({ timeout: 10000 });
    await page.locator('#tips-note', { hasText: 'No tips yet' }).waitFor({ timeout: 10000 });
    api.tips.push({ tokens: 25, message: XSS });
    const item = page.locator('#reactions li.reaction').first();
    await item.waitFor({ timeout: 15000 });
    assert.equal(await item.textContent(), `Level 2 \u00b7 25 tokens \u00b7 plays for 10 s \u2014 ${XSS}`);
    assert.equal(await page.locator('#reactions img, #reactions b').count(), 0, 'the message must not become markup');
    assert.equal(await page.evaluate(() => window.__xss), undefined);

    api.tips.push({ tokens: 7, message: 'no rule has 7' });
    const rows = page.locator('#tips-body tr');
    await rows.filter({ hasText: '7 tokens' }).waitFor({ timeout: 15000 });
    const test = await request(srv.origin, 'POST', '/api/v1/test-reaction', { amount: 50 });
    assert.equal(test.status, 200);
    await rows.filter({ hasText: 'Test reaction' }).waitFor({ timeout: 10000 });
    const cells = await rows.evaluateAll((trs) => trs.map((tr) => [...tr.cells].slice(1).map((td) => td.textContent)));
    assert.deepEqual(cells, [
      ['Test reaction', '50 tokens', 'Level 3'],
      ['fan', '7 tokens', 'No rule for this amount'],
      ['fan', '25 tokens', 'Level 2'],
    ]);
    assert.match(await rows.first().locator('td').first().textContent(), /\d+:\d\d:\d\d/);
    await shot(page, 'reactions');
    await statusWithoutSecrets(srv);
    noProblems(page);
  } finally {
    await page.context().close();
    await srv.stop();
    await api.close();
  }
});

test('Overlays: two tabs on the OBS screen and one overlay page count as one overlay', { timeout: 60000 }, async () => {
  const srv = await startServer({ files: { 'tip-rules.json': RULES } });
  const tabs = [await newPage(), await newPage()];
  const overlay = await newPage();
  try {
    for (const tab of tabs) {
      await tab.goto(`${srv.origin}/client/obs`);
      const frame = await (await tab.locator('#preview-box iframe').elementHandle({ timeout: 10000 })).contentFrame();
      await frame.waitForLoadState('load');
    }
    await overlay.goto(`${srv.origin}/client/anim/style1/`);
    await waitFor('the overlay to register', async () => (await statusWithoutSecrets(srv)).clients.events >= 1, 10000);
    // Give late registrations of the previews time to arrive before counting.
    await tabs[0].getByRole('link', { name: 'Overview', exact: true }).click();
    await tabs[0].locator('#link-clients .state', { hasText: /^1 overlay page connected$/ }).waitFor({ timeout: 10000 });
    const { clients } = await statusWithoutSecrets(srv);
    assert.equal(clients.events, 1);
    assert.equal(clients.other, 2, 'each tab keeps the server running without taking reactions');
    for (const p of [...tabs, overlay]) noProblems(p);
  } finally {
    for (const p of [...tabs, overlay]) await p.context().close();
    await srv.stop();
  }
});

test('Account: the service address set in the app makes login work without the variable, and stays after a restart', { timeout: 90000 }, async () => {
  const account = await startAccountService();
  const srv = await startServer();
  const page = await newPage();
  const logIn = async () => {
    await page.getByLabel('E-mail').fill('perf@127.0.0.1');
    await page.getByLabel('Password (6 to 18 characters)').fill('right-pass');
    await page.getByRole('button', { name: /^Log in/ }).click();
    assert.equal(await msgOf(page, 'acc-msg', 'ok'), 'Logged in.');
  };
  try {
    await page.goto(`${srv.origin}/client/`);
    await page.locator('#link-account .state', { hasText: 'Account service not set up' }).waitFor({ timeout: 10000 });
    await page.getByRole('link', { name: 'Account', exact: true }).click();
    await page.locator('#account-service', { hasText: /^Account service not set up/ }).waitFor({ timeout: 10000 });
    assert.equal(await page.locator('#account-form').isHidden(), true, 'no actions that can only fail');

    await page.getByLabel('Account service address').fill('ftp://example.test/');
    await page.getByRole('button', { name: 'Save the address' }).click();
    assert.match(await msgOf(page, 'acc-service-msg', 'bad'), /^Not saved: /);
    await page.getByLabel('Account service address').fill(account.url);
    await page.getByRole('button', { name: 'Save the address' }).click();
    assert.equal(await msgOf(page, 'acc-service-msg', 'ok'), 'Saved. Account actions use this address from now on.');
    assert.equal(JSON.parse(fs.readFileSync(path.join(srv.work, 'quorvel-config.json'), 'utf8')).apiUrl, account.url);
    await page.locator('#account-form').waitFor({ timeout: 10000 });
    await logIn();
    assert.deepEqual((await statusWithoutSecrets(srv)).account, { configured: true, loggedIn: true });

    // After a restart the server holds no login, the saved address stays.
    await srv.restart();
    await page.goto(`${srv.origin}/client/account`);
    await waitFor('the saved address', async () => (await page.getByLabel('Account service address').inputValue()) === account.url, 10000);
    assert.equal(await page.getByLabel('Account service address').getAttribute('readonly'), null);
    await logIn();
    assert.equal(account.requests.filter((r) => r.key === 'POST /auth/login/json').length, 2);
    noProblems(page, { serverWasDown: true });
  } finally {
    await page.context().close();
    await srv.stop();
    await account.close();
  }
});

test('Status failures: a killed server, an HTML page, a cut body and a hung answer leave no card healthy; the app recovers by itself', { timeout: 90000 }, async () => {
  const srv = await startServer({ files: { 'tip-rules.json': RULES } });
  const page = await newPage();
  const cards = page.locator('#links .link');
  // Within one poll period (3 s) of the first failing poll; a hung answer
  // fails when its request gives up (2.5 s after it began).
  const noneHealthy = (limitMs = 5000) => waitFor('every card to say the server is not answering', async () =>
    (await page.locator('#links .link.ok').count()) === 0 &&
    (await cards.evaluateAll((ls) => ls.every((l) => l.querySelector('.state').textContent === 'Unknown: the server is not answering'))), limitMs);
  const healthyAgain = () => page.locator('#link-rules.ok').waitFor({ timeout: 10000 });
  try {
    await page.goto(`${srv.origin}/client/`);
    await healthyAgain();

    const answers = {
      'an HTML page from a proxy': (route) => route.fulfill({ status: 502, contentType: 'text/html', body: '<html><body>Bad Gateway</body></html>' }),
      'a cut body': (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"version":"0.2.0","events":{"state":"pol' }),
      'JSON of another shape': (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"error":"busy"}' }),
      'no answer at all': () => {},
    };
    for (const [what, answer] of Object.entries(answers)) {
      await page.route('**/api/v1/status', answer);
      await noneHealthy(what === 'no answer at all' ? 9000 : 5000).catch((e) => { throw new Error(`${what}: ${e.message}`); });
      await page.unroute('**/api/v1/status');
      await healthyAgain().catch((e) => { throw new Error(`after ${what}: ${e.message}`); });
    }

    srv.child.kill('SIGKILL');
    await srv.exited;
    await noneHealthy();
    await page.getByRole('link', { name: 'OBS', exact: true }).click();
    assert.equal(await page.locator('#obs-state').textContent(), 'Unknown: the server is not answering');
    await shot(page, 'server-not-answering');
    await srv.restart();
    await page.getByRole('link', { name: 'Overview', exact: true }).click();
    await healthyAgain();
    noProblems(page, { serverWasDown: true });
  } finally {
    await page.context().close();
    await srv.stop();
  }
});

// axe-core's findings on the page as it is (the overlay previews are
// checked with the overlays).
const axeScript = require.resolve('axe-core/axe.min.js');
async function axeViolations(page) {
  if (!(await page.evaluate(() => typeof window.axe === 'object'))) await page.addScriptTag({ path: axeScript });
  return page.evaluate(async () => (await window.axe.run(document, { iframes: false })).violations
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
}

test('Every screen fits a 360 px wide phone without sideways scrolling, and axe-core finds nothing on any screen', { timeout: 90000 }, async () => {
  const srv = await startServer({ files: { 'tip-rules.json': RULES } });
  const page = await newPage({ bypassCSP: true });
  const screens = ['', 'chaturbate', 'tip-rules', 'account', 'obs', 'reactions'];
  try {
    for (const [width, height] of [[1280, 800], [360, 740]]) {
      await page.setViewportSize({ width, height });
      for (const screen of screens) {
        await page.goto(`${srv.origin}/client/${screen}`);
        await page.waitForLoadState('networkidle');
        if (screen === 'obs') await page.locator('#theme-name-21', { hasText: '\u00b7' }).waitFor({ timeout: 10000 });
        const wide = await page.evaluate(() => document.documentElement.scrollWidth);
        assert.ok(wide <= width, `/client/${screen} is ${wide} px wide at ${width} px`);
        // Every input has a label (the table's column heads are the visible ones).
        const unlabelled = await page.evaluate(() => [...document.querySelectorAll('main section:not([hidden]) input, main section:not([hidden]) select')]
          .filter((i) => !i.labels || i.labels.length === 0).map((i) => i.id));
        assert.deepEqual(unlabelled, [], `/client/${screen}`);
        // The rules axe-core checks do not depend on the width.
        if (width === 1280) assert.deepEqual(await axeViolations(page), [], `/client/${screen}`);
      }
    }

    // The focus ring stands out from the page by at least 3 : 1.
    await page.keyboard.press('Tab');
    await page.keyboard.press('Tab');
    const ring = await page.evaluate(() => {
      const el = document.activeElement;
      const style = getComputedStyle(el);
      const rgb = (c) => c.match(/\d+(\.\d+)?/g).slice(0, 3).map(Number);
      const lum = ([r, g, b]) => [r, g, b].map((v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; })
        .reduce((sum, v, i) => sum + v * [0.2126, 0.7152, 0.0722][i], 0);
      const a = lum(rgb(style.outlineColor));
      const b = lum(rgb(getComputedStyle(document.body).backgroundColor));
      return { tag: el.tagName, width: style.outlineWidth, ratio: (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05) };
    });
    assert.equal(ring.tag, 'A');
    assert.notEqual(ring.width, '0px');
    assert.ok(ring.ratio >= 3, `focus ring contrast ${ring.ratio.toFixed(2)} : 1`);
    noProblems(page);
  } finally {
    await page.context().close();
    await srv.stop();
  }
});
