// Small DOM helpers. Every text that comes from outside goes in as text
// (textContent, text nodes), never as markup.

export const $ = (id) => document.getElementById(id);

// An element with attributes and children; strings become text nodes.
export function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === false || v === null || v === undefined) continue;
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else e.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children) e.append(typeof c === 'string' ? document.createTextNode(c) : c);
  return e;
}

// Shows the outcome of an action beside it: kind is 'ok', 'bad' or 'busy'.
export function say(target, kind, text) {
  const node = typeof target === 'string' ? $(target) : target;
  node.className = 'msg ' + kind;
  node.textContent = text;
}

// Runs an action with its button disabled and a busy text shown.
export async function busy(button, msg, busyText, action) {
  button.disabled = true;
  say(msg, 'busy', busyText);
  try {
    await action();
  } catch (e) {
    say(msg, 'bad', 'Something went wrong in this page: ' + (e && e.message ? e.message : String(e)));
  } finally {
    button.disabled = false;
  }
}

// A password field's show/hide toggle.
export function passwordToggle(inputId, buttonId) {
  const input = $(inputId);
  const button = $(buttonId);
  button.addEventListener('click', () => {
    const show = input.type === 'password';
    input.type = show ? 'text' : 'password';
    button.textContent = show ? 'Hide' : 'Show';
    button.setAttribute('aria-pressed', String(show));
  });
}

// "12:03:04" for an RFC 3339 time, or the text itself when it does not parse.
export function clock(rfc3339) {
  const d = new Date(rfc3339);
  return Number.isNaN(d.getTime()) ? rfc3339 : d.toLocaleTimeString();
}

// Asks a yes-or-no question in place: the question and its two buttons go
// into `box` (emptied afterwards), the first button takes the focus.
// Resolves to true for `yes`.
export function confirmInline(box, question, yes, no) {
  return new Promise((resolve) => {
    const node = typeof box === 'string' ? $(box) : box;
    const id = node.id + '-q';
    const answer = (v) => {
      node.replaceChildren();
      node.hidden = true;
      resolve(v);
    };
    const yesButton = el('button', { type: 'button', class: 'danger' }, yes);
    const noButton = el('button', { type: 'button', class: 'secondary' }, no);
    yesButton.addEventListener('click', () => answer(true));
    noButton.addEventListener('click', () => answer(false));
    node.replaceChildren(el('p', { id }, question), el('div', { class: 'buttons' }, yesButton, noButton));
    node.setAttribute('role', 'group');
    node.setAttribute('aria-labelledby', id);
    node.hidden = false;
    yesButton.focus();
  });
}

// Puts a text on the clipboard; resolves to true when it got there.
export async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (e) {
    return false;
  }
}
