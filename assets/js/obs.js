// OBS: the WebSocket server's address and password, connecting, the state
// of OBS and its overlay, adding the overlay by hand (URL, size, how-to),
// the overlay themes with one large preview, the current scene, Open OBS.
import { $, busy, copyText, el, passwordToggle, say } from './ui.js';
import { call, onStatus, pageText, refreshStatus } from './api.js';
import { connectOutcome, obsState } from './obsstate.js';
import { sceneScreenshot } from './reactions.js';

const CONNECT_MS = 60000;   // a connect runs several OBS requests of up to 10 s each
const PREVIEW_MAX_H = 0.6;  // of the window's height

let themes = [];
let selected = null;
let overlayReady = false;
let screenShown = false;

// "ws://host:port/" -> "host:port"; the note says what was changed.
function cleanAddress() {
  const input = $('obs-url');
  const note = $('obs-url-note');
  const raw = input.value.trim();
  const m = /^wss?:\/\/([^/]*)\/*$/i.exec(raw);
  if (m) {
    input.value = m[1];
    note.hidden = false;
    note.textContent = 'Removed "' + raw.slice(0, raw.indexOf('//') + 2) + '" and any trailing slash: the server wants host:port only.';
  } else {
    input.value = raw;
  }
}

// The server's error, with a plain explanation where one is known.
function explain(error) {
  const box = $('obs-explain');
  box.replaceChildren();
  box.hidden = true;
  if (/InvalidInputKind/.test(error)) {
    box.append(
      el('p', {}, 'Your OBS cannot add the overlay: it has no Browser source. Builds of OBS from Linux distributions, such as Debian\u2019s OBS 29, leave it out.'),
      el('p', {}, 'Install OBS Studio 30 or newer from obsproject.com (on Linux the Flatpak), which has the Browser source and obs-websocket 5.4 or newer, then connect again. If your OBS has a Browser source of its own, add the overlay by hand (above).'));
    box.hidden = false;
  } else if (/4009/.test(error)) {
    box.append(el('p', {}, 'OBS refused the password. Copy it again from Tools \u2192 WebSocket Server Settings \u2192 Show Connect Info.'));
    box.hidden = false;
  } else if (/dial|refused|connect/i.test(error)) {
    box.append(el('p', {}, 'Nothing answers at that address. Is OBS running, and is its WebSocket server enabled on that port?'));
    box.hidden = false;
  }
}

// Runs a connect route and says what came of it in `msg`, checked against
// the status that follows (shared with the Overview's Reconnect).
export async function connectWith(msg, action) {
  if (msg === 'obs-msg') explain('');
  const r = await action();
  const s = await refreshStatus();
  const out = connectOutcome(r, s);
  say(msg, out.kind, out.text);
  if (!r.ok && msg === 'obs-msg') explain(r.error);
  return r;
}
export function reconnectObs(msg) {
  return connectWith(msg, () => call('POST', '/obs/connect', undefined, { timeoutMs: CONNECT_MS }));
}

// ---- The overlay's URL, with the options the overlay pages read ----

function overlayUrl(t) {
  const q = [];
  if (!$('opt-sound').checked) q.push('sound=0');
  const v = $('opt-volume').value.trim();
  if (/^[0-9]+$/.test(v) && Number(v) <= 100 && Number(v) !== 80) q.push('volume=' + Number(v));
  return 'http://localhost' + (location.port ? ':' + location.port : '') + t.path + (q.length ? '?' + q.join('&') : '');
}

// The three steps of adding a browser source by hand.
function howTo(t) {
  return el('ol', { class: 'howto' },
    el('li', {}, 'In OBS: Sources \u2192 + \u2192 Browser, then paste the URL into \u201cURL\u201d.'),
    el('li', {}, 'Width ' + t.width + ', height ' + t.height + '.'),
    el('li', {}, 'Turn \u201cShutdown source when not visible\u201d off, then OK.'));
}

function nameOf(t) {
  return t.name ? t.title + ' \u00b7 ' + t.name : t.title;
}

async function copyUrl(input, msg) {
  const ok = await copyText(input.value);
  if (ok) {
    say(msg, 'ok', 'Copied. Paste it into OBS.');
  } else {
    input.select();
    say(msg, 'bad', 'Could not copy here: the URL is selected, copy it with the keyboard.');
  }
}

function showByHand() {
  if (!selected) return;
  $('byhand-url').value = overlayUrl(selected);
  $('byhand-name').textContent = nameOf(selected) + ', ' + selected.width + ' \u00d7 ' + selected.height + ' px';
  $('byhand-howto').replaceChildren(howTo(selected));
}

function refreshUrls() {
  for (const t of themes) $('theme-url-' + t.id).value = overlayUrl(t);
  showByHand();
}

// ---- The large preview of the selected theme ----

function fitPreview() {
  const frame = $('preview-box').querySelector('iframe');
  if (!frame || !selected) return;
  const box = $('preview-box');
  const width = box.parentElement.clientWidth;
  const scale = Math.min(1, width / selected.width, (window.innerHeight * PREVIEW_MAX_H) / selected.height);
  frame.style.transform = 'scale(' + scale + ')';
  box.style.width = Math.round(selected.width * scale) + 'px';
  box.style.height = Math.round(selected.height * scale) + 'px';
  $('preview-size').textContent = selected.width + ' \u00d7 ' + selected.height + ' px, shown at ' + Math.round(scale * 100) + ' %.';
}

function showPreview() {
  const box = $('preview-box');
  if (!screenShown || !selected) {
    box.replaceChildren();
    return;
  }
  $('preview-title').textContent = 'Preview: ' + nameOf(selected);
  const src = selected.path + '?preview=1';
  const old = box.querySelector('iframe');
  if (old && old.getAttribute('src') === src) return;
  const frame = el('iframe', { src, title: 'Preview of ' + nameOf(selected), tabindex: '-1', width: selected.width, height: selected.height });
  box.replaceChildren(frame);
  fitPreview();
}

function testPreview() {
  const frame = $('preview-box').querySelector('iframe');
  if (!frame || !frame.contentWindow) return;
  const level = Number($('preview-level').value);
  frame.contentWindow.postMessage({ type: 'brimlet:preview-reaction', level }, location.origin);
  say('preview-msg', 'ok', 'Level ' + level + ' plays in this preview only; nothing goes to OBS.');
}

function select(t) {
  selected = t;
  for (const b of document.querySelectorAll('#themes .pick')) b.setAttribute('aria-pressed', String(b.dataset.id === String(t.id)));
  for (const c of document.querySelectorAll('#themes .theme')) c.classList.toggle('selected', c.id === 'theme-' + t.id);
  showByHand();
  showPreview();
}

// The OBS screen is shown (true) or left (false); the preview exists only
// while it is shown.
// The themes are read when the screen is first shown.
let themesRead = false;
export function obsScreen(shown) {
  screenShown = shown;
  if (shown && !themesRead) {
    themesRead = true;
    loadThemes();
  }
  showPreview();
}

// ---- The themes ----

function applyButtons() {
  for (const b of document.querySelectorAll('#themes .apply')) b.disabled = !overlayReady;
  $('themes-note').textContent = overlayReady
    ? '\u201cUse this theme\u201d switches the overlay in OBS to that theme.'
    : 'The overlay is not in OBS, so \u201cUse this theme\u201d is off. Connect OBS above (the server adds the overlay), or add the overlay by hand with a theme\u2019s URL.';
}

function themeRow(t) {
  const label = (what) => el('span', { class: 'visually-hidden', id: 'theme-' + t.id + '-' + what }, ' (' + t.title + ')');
  const url = el('input', { id: 'theme-url-' + t.id, class: 'url', readonly: true, value: overlayUrl(t) });
  const msg = el('span', { class: 'msg inline-msg', id: 'theme-msg-' + t.id, role: 'status', 'aria-live': 'polite' });
  const copy = el('button', { type: 'button', class: 'secondary copy' }, 'Copy', label('copy'));
  copy.addEventListener('click', () => copyUrl(url, msg));
  const pick = el('button', { type: 'button', class: 'secondary pick', 'data-id': String(t.id), 'aria-pressed': 'false' }, 'Preview', label('pick'));
  pick.addEventListener('click', () => select(t));
  const apply = el('button', { type: 'button', class: 'apply', id: 'theme-apply-' + t.id }, 'Use this theme', label('apply'));
  const li = el('li', { class: 'theme', id: 'theme-' + t.id },
    el('div', { class: 'theme-head' }, el('h4', { id: 'theme-name-' + t.id }, nameOf(t)),
      el('span', { class: 'small size' }, t.width + ' \u00d7 ' + t.height + ' px')),
    el('label', { class: 'visually-hidden', for: 'theme-url-' + t.id }, 'URL of ' + t.title),
    el('div', { class: 'url-line' }, url, copy),
    el('div', { class: 'buttons' }, pick, apply, msg),
    el('details', {}, el('summary', {}, 'Add it to OBS by hand'), howTo(t)));
  apply.addEventListener('click', async () => {
    await busy(apply, msg, 'Setting ' + t.title + ' in OBS\u2026', async () => {
      const r = await call('PUT', '/obs/theme?id=' + encodeURIComponent(t.id), undefined, { timeoutMs: CONNECT_MS });
      if (!r.ok) {
        // OBS's words when the overlay input is gone (deleted in OBS after the connect).
        const gone = /MissingRequestField|ResourceNotFound|inputName|inputUuid/.test(r.error)
          ? ' The overlay is not in OBS: press Reconnect to add it again, or add it by hand.' : '';
        say(msg, 'bad', t.title + ' not set: ' + r.error + gone);
        return;
      }
      for (const c of document.querySelectorAll('.theme.current')) c.classList.remove('current');
      li.classList.add('current');
      say(msg, 'ok', nameOf(t) + ' is now the overlay in OBS.');
    });
    applyButtons();
    refreshStatus();
  });
  return li;
}

// The page's own name from its <title> ("Theme 5 · Sunset" -> "Sunset"),
// read as text: the page is not opened, so it does not connect.
async function loadName(t) {
  const html = await pageText(t.path);
  if (!html) return;
  const title = new DOMParser().parseFromString(html, 'text/html').title.trim();
  const name = title.replace(/^Theme\s*\d+\s*[\u00b7:|\u2013-]\s*/i, '').trim();
  if (!name || name === t.title) return;
  t.name = name;
  $('theme-name-' + t.id).textContent = nameOf(t);
  if (selected === t) {
    showByHand();
    $('preview-title').textContent = 'Preview: ' + nameOf(t);
  }
}

async function loadThemes() {
  const r = await call('GET', '/obs/themes');
  if (!r.ok || !Array.isArray(r.data)) {
    say('themes-msg', 'bad', 'No themes: ' + r.error);
    return;
  }
  themes = r.data.filter((t) => t && Number.isInteger(t.id)).sort((a, b) => a.id - b.id);
  $('themes').replaceChildren(...themes.map(themeRow));
  applyButtons();
  if (themes.length) select(themes[0]);
  await Promise.all(themes.map(loadName));
}

export function startObs() {
  passwordToggle('obs-password', 'obs-password-show');
  $('obs-url').addEventListener('change', cleanAddress);
  call('GET', '/obs/config').then((r) => {
    if (r.ok && r.status === 200 && r.data && typeof r.data === 'object') {
      $('obs-url').value = r.data.url || '';
      $('obs-password').value = r.data.password || '';
    }
  });
  $('obs-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    cleanAddress();
    const body = { url: $('obs-url').value, password: $('obs-password').value };
    busy($('obs-save'), 'obs-msg', 'Saving and connecting to OBS at ' + body.url + '\u2026',
      () => connectWith('obs-msg', () => call('PUT', '/obs/config', body, { timeoutMs: CONNECT_MS })));
  });
  $('obs-connect').addEventListener('click', () => busy($('obs-connect'), 'obs-msg', 'Connecting to OBS with the saved settings\u2026',
    () => reconnectObs('obs-msg')));

  onStatus((r) => {
    const o = obsState(r);
    $('obs-state').className = 'state ' + o.kind;
    $('obs-state').textContent = o.state;
    $('obs-detail').textContent = o.detail;
    $('obs-connect').hidden = !(r.ok && r.data.obs.configured);
    if (overlayReady !== o.overlay) {
      overlayReady = o.overlay;
      applyButtons();
    }
  });

  $('opt-sound').addEventListener('change', refreshUrls);
  $('opt-volume').addEventListener('input', refreshUrls);
  $('byhand-copy').addEventListener('click', () => copyUrl($('byhand-url'), 'byhand-msg'));
  $('preview-test').addEventListener('click', testPreview);
  window.addEventListener('resize', fitPreview);

  call('GET', '/obs/open/install-status').then((r) => {
    $('obs-installed').textContent = r.ok ? (r.data.status ? 'OBS counts as installed.' : 'OBS does not count as installed on this computer.') : '';
  });
  $('obs-open').addEventListener('click', () => busy($('obs-open'), 'obs-open-msg', 'Starting OBS\u2026', async () => {
    const r = await call('POST', '/obs/open');
    if (!r.ok) say('obs-open-msg', 'bad', 'OBS did not start: ' + r.error);
    else say('obs-open-msg', 'ok', 'Asked the system to start OBS.');
  }));

  $('obs-shot').addEventListener('click', () => busy($('obs-shot'), 'obs-shot-msg', 'Asking OBS for a picture of the current scene\u2026', async () => {
    try {
      const uri = await sceneScreenshot();
      const img = $('obs-shot-img');
      img.src = uri;
      img.hidden = false;
      say('obs-shot-msg', 'ok', 'The current scene at ' + new Date().toLocaleTimeString() + '.');
    } catch (e) {
      $('obs-shot-img').hidden = true; // an older picture is not the current scene
      say('obs-shot-msg', 'bad', 'No picture: ' + e);
    }
  }));
}
