// What the browser tests share: a free port, a fake Events API, the real
// server binary started in a working directory of its own, headless
// Chromium, and polling for a condition.
'use strict';

const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const http = require('node:http');
const net = require('node:net');
const { spawn } = require('node:child_process');

const serverBin = path.resolve(process.env.BRIMLET_SERVER || path.join(__dirname, '../../build/brimlet-server'));
const assetsDir = path.resolve(process.env.BRIMLET_ASSETS || path.join(__dirname, '../../assets'));
const chromiumBin = process.env.CHROMIUM || '/usr/bin/chromium';

// Nine rules whose amounts and reaction times tests can recognise.
const RULES = {
  productId: '1', platformId: '11111',
  mode1Token: 10, mode1Duration: 5, mode2Token: 25, mode2Duration: 10, mode3Token: 50, mode3Duration: 15,
  mode4Token: 100, mode4Duration: 20, mode5Token: 200, mode5Duration: 25, mode6Token: 300, mode6Duration: 30,
  mode7Token: 500, mode7Duration: 40, mode8Token: 750, mode8Duration: 50, mode9Token: 1000, mode9Duration: 60,
  id: 'r1', userId: 'u1',
};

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

function tipEvent(id, tokens, message) {
  return {
    method: 'tip', id,
    object: {
      broadcaster: 'u',
      tip: { tokens, isAnon: false, message },
      user: { username: 'fan', inFanclub: false, hasTokens: true, isMod: false, gender: 'm' },
    },
  };
}

// The fake Events API. Every poll is held open for `holdMs` and answered with
// the tips queued by `queueTip` (all at once, in order), or with one tip of
// `tipping` ({tokens, message}) while that is set, else with an empty batch.
function startFakeEventsApi({ holdMs = 100 } = {}) {
  const api = { polls: 0, tipping: null, queued: [], paths: [] };
  api.queueTip = (tokens, message = '') => { api.queued.push({ tokens, message }); };
  const server = http.createServer((req, res) => {
    api.polls++;
    api.paths.push(req.url);
    const n = api.polls;
    const base = `http://127.0.0.1:${server.address().port}`;
    const answer = () => {
      let tips = api.queued.splice(0);
      if (tips.length === 0 && api.tipping) tips = [api.tipping];
      const events = tips.map((t, i) => tipEvent(`e${n}-${i}`, t.tokens, t.message));
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ events, nextUrl: `${base}/events/next/${n}` }));
    };
    setTimeout(answer, holdMs);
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

// The status of a plain GET, 0 when nothing answers.
function get(url) {
  return new Promise((resolve) => {
    const req = http.get(url, { agent: false }, (res) => {
      res.resume();
      res.on('end', () => resolve(res.statusCode));
    });
    req.on('error', () => resolve(0));
    req.setTimeout(1000, () => req.destroy());
  });
}

// The status and JSON body of a plain GET.
function getJson(url) {
  return new Promise((resolve, reject) => {
    http.get(url, { agent: false }, (res) => {
      let body = '';
      res.on('data', (d) => { body += d; });
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(body) }));
    }).on('error', reject);
  });
}

// Starts the server binary on a free port in a fresh working directory that
// holds the given settings files ({ 'tip-rules.json': {...}, ... }), with the
// Events API at `eventsApiUrl`, and waits until /client answers.
// Returns { port, origin, work, log(), exited, stop() }.
async function startServer({ files = {}, eventsApiUrl, env = {}, port } = {}) {
  if (!fs.existsSync(serverBin)) throw new Error(`server binary missing: ${serverBin}`);
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-browser-'));
  for (const [name, value] of Object.entries(files)) {
    fs.writeFileSync(path.join(work, name), typeof value === 'string' ? value : JSON.stringify(value));
  }
  const srv = { work, port: port || await freePort() };
  srv.origin = `http://localhost:${srv.port}`;
  let log = '';
  srv.log = () => log;
  const launch = () => {
    const child = spawn(serverBin, ['-port', String(srv.port), '-assets', assetsDir], {
      cwd: work,
      env: {
        ...process.env,
        ...(eventsApiUrl ? { BRIMLET_EVENTS_API_URL: eventsApiUrl } : {}),
        BRIMLET_OPEN_COMMAND: '/bin/true',
        ...env,
      },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    child.stderr.on('data', (d) => { log += d.toString(); });
    srv.child = child;
    srv.exited = new Promise((resolve) => {
      child.on('exit', (code, signal) => resolve({ code, signal }));
      child.on('error', (e) => { log += `cannot start the server: ${e.message}\n`; resolve({ code: -1, signal: null }); });
    });
  };
  const running = () => srv.child.pid !== undefined && srv.child.exitCode === null && srv.child.signalCode === null;
  const kill = async () => {
    if (running()) {
      srv.child.kill('SIGKILL');
      await srv.exited;
    }
  };
  // A restart keeps the port and the working directory.
  srv.restart = async () => {
    await kill();
    launch();
    await waitFor('the server to answer again', async () => (await get(`http://127.0.0.1:${srv.port}/client`)) === 200, 20000);
  };
  srv.stop = async () => {
    await kill();
    fs.rmSync(work, { recursive: true, force: true });
  };
  launch();
  try {
    await waitFor('the server to answer', async () => (await get(`http://127.0.0.1:${srv.port}/client`)) === 200, 20000);
  } catch (e) {
    process.stderr.write(log);
    await srv.stop();
    throw e;
  }
  return srv;
}

const CHROMIUM_ARGS = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
  '--disable-background-networking', '--disable-component-update', '--disable-sync'];

// Headless Chromium with a throw-away profile, with `args` added to its
// command line. Returns { browser, close() }.
async function launchChromium({ args = [] } = {}) {
  if (!fs.existsSync(chromiumBin)) throw new Error(`Chromium missing: ${chromiumBin}`);
  const { chromium } = require('playwright-core');
  const browser = await chromium.launch({ executablePath: chromiumBin, headless: true, args: [...CHROMIUM_ARGS, ...args], chromiumSandbox: false });
  return { browser, close: () => browser.close().catch(() => {}) };
}

// A persistent context (one profile directory of its own); for tests that
// need the browser gone as a whole when the context closes.
async function launchPersistentChromium() {
  if (!fs.existsSync(chromiumBin)) throw new Error(`Chromium missing: ${chromiumBin}`);
  const { chromium } = require('playwright-core');
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'brimlet-profile-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: chromiumBin, headless: true, args: CHROMIUM_ARGS, chromiumSandbox: false,
  });
  return {
    context,
    close: async () => {
      await context.close().catch(() => {});
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

// Runs `body({ api, server, chromium })` against a server with the given
// settings files and Chromium credentials, whose Events API is a fake one
// the test queues tips on, and a Chromium (with `args`) to open pages in.
async function withTipping(files, body, { args = [] } = {}) {
  const api = await startFakeEventsApi({ holdMs: 50 });
  const server = await startServer({
    files: { 'chatturbate.json': { token: 'browser-test-token', username: 'u' }, ...files },
    eventsApiUrl: api.url,
  });
  const chromium = await launchChromium({ args });
  try {
    await body({ api, server, chromium });
  } catch (e) {
    process.stderr.write(server.log());
    throw e;
  } finally {
    await chromium.close();
    await server.stop();
    await api.close();
  }
}

// In the page: holds every animation still at rest, for looking at a page
// that plays: finite ones at their end (the reaction has come in), endless
// ones where a cycle starts, except the ticker's crawl, held half-way so
// that its text is on screen.
function holdAnimations() {
  for (const a of document.getAnimations()) {
    const t = a.effect.getComputedTiming();
    a.pause();
    if (t.iterations !== Infinity) a.currentTime = t.endTime;
    else a.currentTime = t.delay + (a.animationName === 'crawl' ? t.duration / 2 : 0);
  }
}

module.exports = {
  serverBin, assetsDir, chromiumBin, RULES,
  freePort, startFakeEventsApi, waitFor, get, getJson, startServer, launchChromium, launchPersistentChromium, withTipping, holdAnimations,
};
