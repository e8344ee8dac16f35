// The markup of the overlay layouts, built once at load from the theme's
// page. A page gives its layout as <html data-layout="..."> and its words as
// elements inside <main class="overlay">: .title, .sub, .idle, .empty, plus
// short words as data attributes of <main>: data-unit ("tokens"),
// data-level-word ("Level"), data-left ("s left"), data-waiting ("waiting"),
// and for the ticker data-tape (the idle tape) and data-crawl (what runs in
// front of a tip message).

const SVG = 'http://www.w3.org/2000/svg';

// h('p.r-time', child, ...) with "tag.class.class[data-x]" selectors.
function h(selector, ...children) {
  const [, tag, rest] = /^([a-z0-9]+)(.*)$/.exec(selector);
  const el = document.createElement(tag);
  for (const [, kind, name] of rest.matchAll(/([.[])([a-z0-9-]+)\]?/g)) {
    if (kind === '.') el.classList.add(name);
    else el.setAttribute(name, '');
  }
  el.append(...children.filter((c) => c !== null));
  return el;
}

function ring() {
  const svg = document.createElementNS(SVG, 'svg');
  svg.setAttribute('class', 'ring');
  svg.setAttribute('viewBox', '0 0 100 100');
  svg.setAttribute('aria-hidden', 'true');
  for (const cls of ['track', 'fill']) {
    const c = document.createElementNS(SVG, 'circle');
    for (const [k, v] of Object.entries({ class: cls, cx: 50, cy: 50, r: 45, pathLength: 100 })) c.setAttribute(k, String(v));
    svg.append(c);
  }
  return svg;
}

export function buildLayout(main, layout) {
  const take = (cls, fallback = '') => main.querySelector(`:scope > .${cls}`) || h(`p.${cls}`, fallback);
  const word = (name, fallback) => main.dataset[name] || fallback;
  const title = take('title');
  const head = h('header.head', title, take('sub'));
  const idle = take('idle');
  const empty = take('empty');
  empty.setAttribute('data-empty', '');
  const menu = [h('ol.menu[data-menu]'), empty];
  // The tipper's words, in whichever direction they are written.
  const message = (tag = 'p') => {
    const el = h(`${tag}.r-message[data-r-message]`);
    el.dir = 'auto';
    return el;
  };
  const stage = ({ bar = true, withMessage = true } = {}) => h('div.stage[data-stage]',
    h('p.r-head', `${word('levelWord', 'Level')} `, h('span[data-r-level]')),
    h('p.r-amount', h('span[data-r-amount]'), h('span.unit', word('unit', 'tokens'))),
    withMessage ? message() : null,
    h('p.r-time', h('span[data-r-countdown]'), ` ${word('left', 's left')}`),
    bar ? h('div.bar') : null);
  const queue = () => h('p.queue[data-queue]', '+', h('span[data-queue-count]'), ` ${word('waiting', 'waiting')}`);
  const show = (opts) => h('section.show', idle, stage(opts), queue());

  let parts;
  switch (layout) {
    case 'ladder':
      parts = [head, show(), ...menu];
      break;
    case 'ring':
      parts = [head,
        h('section.show',
          h('div.ring-box', ring(), h('div.ring-inner', idle, stage({ bar: false, withMessage: false }))),
          message(), queue()),
        ...menu];
      break;
    case 'ticker':
      parts = [head, ...menu, show({ withMessage: false }),
        h('div.tape', h('span.still', word('tape', '')), h('span.crawl', `${word('crawl', '')} `, message('span')))];
      break;
    case 'banner':
      parts = [h('section.side', head, show()), ...menu];
      break;
    default: // column, cards
      parts = [head, ...menu, show()];
  }
  main.replaceChildren(...parts);
}
