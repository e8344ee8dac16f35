// Tip rules: the nine levels as a table, saved to the server, loaded from the
// account, each with a test button that plays its reaction on every overlay.
import { $, busy, el, say } from './ui.js';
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
      el('td', {}, test)));
  }
  body.addEventListener('input', checkDuplicates);
}

function fill(rules) {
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
  if (r.ok && typeof r.data === 'object') {
    fill(r.data);
    return true;
  }
  fill(null);
  if (msgOnFail) say('rules-msg', 'busy', 'No tip rules saved yet (' + r.error + '). Enter the nine amounts and save.');
  return false;
}

// A test's outcome shows on a line of its own just below the row tested, so
// it is in sight on a short screen too.
let testLine = null;

async function sendTest(level, button) {
  const v = amount(level).value.trim();
  if (!testLine) {
    testLine = el('tr', { class: 'test-line' }, el('td', { colspan: 4 },
      el('p', { class: 'msg', id: 'rule-test-msg', role: 'status', 'aria-live': 'polite' })));
  }
  $('rule-row-' + level).after(testLine);
  await busy(button, 'rule-test-msg', 'Sending a test reaction of level ' + level + '\u2026', async () => {
    const r = await call('POST', '/test-reaction', { amount: Number(v), message: 'Test of level ' + level });
    if (!r.ok) {
      say('rule-test-msg', 'bad', 'Test of level ' + level + ' not sent: ' + r.error +
        (r.error === 'unknown tokens amount' ? ' (save the table first: tests use the saved rules)' : ''));
      return;
    }
    say('rule-test-msg', 'ok', 'Level ' + r.data.level + ' sent to every overlay: ' + r.data.amount + ' tokens, ' + r.data.reactionTime + ' s.');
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
  $('rules-load').addEventListener('click', () => {
    if (!authorization()) {
      say('rules-msg', 'bad', 'Log in on the Account screen first.');
      return;
    }
    busy($('rules-load'), 'rules-msg', 'Loading your tip rules from your account\u2026', async () => {
      const r = await call('POST', '/quorvel/tip-rules', undefined, { auth: true });
      if (!r.ok) {
        say('rules-msg', 'bad', 'Not loaded: ' + r.error);
        return;
      }
      await load(false);
      invalidateRules();
      say('rules-msg', 'ok', 'Loaded from your account and saved on this computer.');
      refreshStatus();
    });
  });
  $('rules-reload').addEventListener('click', () => {
    busy($('rules-reload'), 'rules-msg', 'Reading the saved rules\u2026', async () => {
      if (await load()) say('rules-msg', 'ok', 'Showing the saved rules.');
    });
  });
}
