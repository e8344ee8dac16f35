// Tip rules: the nine levels as a table, saved to the server, loaded from the
// account, each with a test button that plays its reaction on every overlay.
import { $, busy, confirmInline, el, say } from './ui.js';
import { authorization, call, refreshStatus } from './api.js';
import { invalidateRules } from './overview.js';

const LEVELS = [1, 2, 3, 4, 5, 6, 7, 8, 9];
const amount = (i) => $('rule-amount-' + i);
const time = (i) => $('rule-time-' + i);

function buildTable() {
  const body = $('rules-body');
  for (const i of LEVELS) {
    const test = el('button', { type: 'button', class: 'secondary', id: 'rule-test-' + i, 'aria-label': 'Test level ' + i }, 'Test');
    test.addEventListener('click', () => sendTest(i, test));
    body.append(el('tr', { id: 'rule-row-' + i },
      el('th', { scope: 'row' }, 'Level ' + i),
      el('td', {}, el('label', { class: 'visually-hidden', for: 'rule-amount-' + i }, 'Tip amount of level ' + i),
        el('input', { id: 'rule-amount-' + i, type: 'number', min: 1, step: 1, inputmode: 'numeric', required: true })),
      el('td', {}, el('label', { class: 'visually-hidden', for: 'rule-time-' + i }, 'Reaction time of level ' + i),
        el('input', { id: 'rule-time-' + i, type: 'number', min: 1, step: 1, inputmode: 'numeric', required: true })),
      el('td', { class: 'test-cell' }, el('div', { class: 'test-wrap' }, test,
        el('span', { class: 'msg test-msg', id: 'rule-test-msg-' + i, role: 'status', 'aria-live': 'polite' })))));
  }
  body.addEventListener('input', checkDuplicates);
}

// The rules as the table shows them (texts), and as they were last read or
// saved: unsaved edits are the difference.
let saved = null;
function shown() {
  const out = {};
  for (const i of LEVELS) {
    out['mode' + i + 'Token'] = amount(i).value.trim();
    out['mode' + i + 'Duration'] = time(i).value.trim();
  }
  return out;
}
const levelDiffers = (a, b, i) => String(a['mode' + i + 'Token'] ?? '') !== String(b['mode' + i + 'Token'] ?? '') ||
  String(a['mode' + i + 'Duration'] ?? '') !== String(b['mode' + i + 'Duration'] ?? '');
const unsaved = () => LEVELS.some((i) => levelDiffers(shown(), saved || {}, i));

function fill(rules) {
  saved = rules;
  for (const i of LEVELS) {
    amount(i).value = rules ? rules['mode' + i + 'Token'] : '';
    time(i).value = rules ? rules['mode' + i + 'Duration'] : '';
  }
  checkDuplicates();
}

// Two levels with one amount: the lower level wins, the higher never plays.
function checkDuplicates() {
  const seen = new Map();
  const notes = [];
  for (const i of LEVELS) {
    const v = amount(i).value.trim();
    $('rule-row-' + i).classList.remove('dup');
    if (!v) continue;
    if (seen.has(v)) {
      notes.push('Levels ' + seen.get(v) + ' and ' + i + ' both use ' + v + ' tokens: level ' + seen.get(v) + ' wins and level ' + i + ' never plays.');
      $('rule-row-' + i).classList.add('dup');
    } else {
      seen.set(v, i);
    }
  }
  const warn = $('rules-warn');
  warn.hidden = notes.length === 0;
  warn.textContent = notes.join(' ');
}

// The table as the route's body, or a text naming the first bad cell.
function read() {
  const body = {};
  for (const i of LEVELS) {
    for (const [input, key, what] of [[amount(i), 'mode' + i + 'Token', 'tip amount'], [time(i), 'mode' + i + 'Duration', 'reaction time']]) {
      const v = input.value.trim();
      input.removeAttribute('aria-invalid');
      if (!/^[0-9]+$/.test(v) || Number(v) < 1) {
        input.setAttribute('aria-invalid', 'true');
        input.focus();
        return { error: 'Level ' + i + ': the ' + what + ' must be a whole number of at least 1.' };
      }
      body[key] = Number(v);
    }
  }
  return { body };
}

async function load(msgOnFail = true) {
  const r = await call('GET', '/quorvel/tip-rules');
  if (r.ok && r.data && typeof r.data === 'object') {
    $('rules-more').hidden = true;
    fill(r.data);
    return true;
  }
  fill(null);
  if (msgOnFail) say('rules-msg', 'busy', 'Not set up yet: enter the nine amounts and reaction times, then save (or load them from your account).');
  $('rules-more').textContent = 'The server says: ' + r.error;
  $('rules-more').hidden = false;
  return false;
}

// A test's outcome shows in its own row, beside the button, in space kept
// for it: nothing below moves.
async function sendTest(level, button) {
  const v = amount(level).value.trim();
  const msg = 'rule-test-msg-' + level;
  await busy(button, msg, 'Sending\u2026', async () => {
    const r = await call('POST', '/test-reaction', { amount: Number(v), message: 'Test of level ' + level });
    if (!r.ok) {
      say(msg, 'bad', 'Not sent: ' + r.error +
        (r.error === 'unknown tokens amount' ? ' (save the table first: tests use the saved rules)' : ''));
      return;
    }
    const n = Number.isInteger(r.data.sentTo) ? r.data.sentTo : null;
    const to = n === null ? 'sent' : n === 0 ? 'sent to no overlay: none is connected' : 'sent to ' + n + (n === 1 ? ' overlay' : ' overlays');
    say(msg, n === 0 ? 'bad' : 'ok', 'Level ' + r.data.level + ' ' + to + ' (' + r.data.amount + ' tokens, ' + r.data.reactionTime + ' s).');
  });
}

export function startTipRules() {
  buildTable();
  load();
  $('rules-form').addEventListener('submit', (ev) => {
    ev.preventDefault();
    const t = read();
    if (t.error) {
      say('rules-msg', 'bad', 'Not saved: ' + t.error);
      return;
    }
    busy($('rules-save'), 'rules-msg', 'Saving\u2026', async () => {
      const r = await call('PUT', '/tip-rules', t.body);
      if (!r.ok) {
        say('rules-msg', 'bad', 'Not saved: ' + r.error);
        return;
      }
      fill(r.data);
      invalidateRules();
      say('rules-msg', 'ok', 'Saved. The next tip uses these rules.');
      refreshStatus();
    });
  });
  $('rules-load').addEventListener('click', async () => {
    if (!authorization()) {
      say('rules-msg', 'bad', 'Log in on the Account screen first.');
      return;
    }
    const before = saved;
    const edits = unsaved();
    if (before || edits) {
      say('rules-msg', 'busy', '');
      const sure = await confirmInline('rules-confirm',
        (edits ? 'Your unsaved edits are lost, and the' : 'The') +
        ' rules in force on this computer are replaced by the ones in your account. Load them?',
        'Load and replace', 'Keep these');
      if (!sure) {
        $('rules-load').focus();
        return;
      }
    }
    await busy($('rules-load'), 'rules-msg', 'Loading your tip rules from your account\u2026', async () => {
      const r = await call('POST', '/quorvel/tip-rules', undefined, { auth: true });
      if (!r.ok) {
        say('rules-msg', 'bad', 'Not loaded: ' + r.error);
        return;
      }
      await load(false);
      invalidateRules();
      const changed = before ? LEVELS.filter((i) => levelDiffers(before, saved || {}, i)) : [];
      say('rules-msg', 'ok', 'Loaded from your account and saved on this computer.' + (!before ? ''
        : changed.length === 0 ? ' No level changed.'
          : (changed.length === 1 ? ' Level ' : ' Levels ') + changed.join(', ') + ' changed.'));
      for (const i of LEVELS) $('rule-row-' + i).classList.toggle('changed', changed.includes(i));
      refreshStatus();
    });
    $('rules-load').focus();
  });
  $('rules-reload').addEventListener('click', () => {
    busy($('rules-reload'), 'rules-msg', 'Reading the saved rules\u2026', async () => {
      if (await load()) say('rules-msg', 'ok', 'Showing the saved rules.');
    });
  });
}
