// OBS: the WebSocket server's address and password, connecting, status and
// version, the overlay themes with live previews, the current scene, Open OBS.
import { $, busy, el, passwordToggle, say } from './ui.js';
import { call, onStatus, refreshStatus } from './api.js';
import { sceneScreenshot } from './reactions.js';

const PREVIEW_W = 220;
const PREVIEW_H = 180;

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
      el('p', {}, 'Install OBS Studio 30 or newer from obsproject.com (on Linux the Flatpak), which has the Browser source and obs-websocket 5.4 or newer, then connect again.'));
    box.hidden = false;
  } else if (/4009/.test(error)) {
    box.append(el('p', {}, 'OBS refused the password. Copy it again from Tools \u2192 WebSocket Server Settings \u2192 Show Connect Info.'));
    box.hidden = false;
  } else if (/dial|refused|connect/i.test(error)) {
    box.append(el('p', {}, 'Nothing answers at that address. Is OBS running, and is its WebSocket server enabled on that port?'));
    box.hidden = false;
  }
}

async function showVersion(connected) {
  $('obs-state').className = 'state ' + (connected ? 'ok' : 'bad');
  $('obs-state').textContent = connected ? 'Connected' : 'Not connected';
  if (!connected) {
    $('obs-version').textContent = '';
    return;
  }
  const v = await call('GET', '/obs/obs-info');
  $('obs-version').textContent = v.ok
    ? 'OBS ' + (v.data.obsVersion || '?') + ', obs-websocket ' + (v.data.obsWebSocketVersion || '?') + (v.data.platformDescription ? ', ' + v.data.platformDescription : '')
    : 'Version not available: ' + v.error;
}

function themeCard(t) {
  const scale = Math.min(PREVIEW_W / t.width, PREVIEW_H / t.height);
  const frame = el('iframe', {
    src: t.path, title: 'Preview of ' + t.title, loading: 'lazy', tabindex: '-1',
    width: t.width, height: t.height,
  });
  frame.style.transform = 'scale(' + scale + ')';
  const box = el('div', { class: 'preview' }, frame);
  box.style.width = Math.round(t.width * scale) + 'px';
  box.style.height = Math.round(t.height * scale) + 'px';
  const apply = el('button', { type: 'button', id: 'theme-apply-' + t.id, 'aria-label': 'Use ' + t.title }, 'Use this theme');
  const li = el('li', { class: 'theme', id: 'theme-' + t.id },
    el('h4', {}, t.title), el('span', { class: 'small' }, t.width + ' \u00d7 ' + t.height + ' px'), box, apply);
  // The outcome shows in the card pressed, not above a list that may be
  // scrolled far out of sight: the one message line moves there.
  apply.addEventListener('click', () => busy(apply, li.appendChild($('theme-msg')), 'Setting ' + t.title + ' in OBS\u2026', async () => {
    const r = await call('PUT', '/obs/theme?id=' + encodeURIComponent(t.id));
    if (!r.ok) {
      say('theme-msg', 'bad', t.title + ' not set: ' + r.error);
      return;
    }
    for (const c of document.querySelectorAll('.theme.current')) c.classList.remove('current');
    li.classList.add('current');
    say('theme-msg', 'ok', t.title + ' is now the overlay in OBS.');
  }));
  return li;
}

async function loadThemes() {
  const r = await call('GET', '/obs/themes');
  if (!r.ok) {
    say('theme-msg', 'bad', 'No themes: ' + r.error);
    return;
  }
  $('themes').replaceChildren(...r.data.map(themeCard));
}

async function connect(button, action, busyText) {
  await busy(button, 'obs-msg', busyText, async () => {
    explain('');
    const r = await action();
    if (!r.ok) {
      say('obs-msg', 'bad', 'Not connected: ' + r.error);
      explain(r.error);
    } else {
      say('obs-msg', 'ok', 'Connected. The overlay and your camera are in the current scene.');
    }
    await refreshStatus();
  });
}

export function startObs() {
  passwordToggle('obs-password', 'obs-password-show');
  $('obs-url').addEventListener('change', cleanAddress);
  call('GET', '/obs/config').then((r) => {
    if (r.ok && r.status === 200 && typeof r.data === 'object') {
      $('obs-url').value = r.data.url || '';
      $('obs-password').value = r.data.password || '';
    }
  });
  $('obs-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    cleanAddress();
    const body = { url: $('obs-url').value, password: $('obs-password').value };
    connect($('obs-save'), () => call('PUT', '/obs/config', body), 'Saving and connecting to OBS at ' + body.url + '\u2026');
  });
  $('obs-connect').addEventListener('click', () =>
    connect($('obs-connect'), () => call('POST', '/obs/connect'), 'Connecting to OBS with the saved settings\u2026'));

  let connected = null;
  onStatus((r) => {
    if (!r.ok || r.data.obs.connected === connected) return;
    connected = r.data.obs.connected;
    showVersion(connected);
  });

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
  loadThemes();
}
