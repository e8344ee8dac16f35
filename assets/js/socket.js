// A WebSocket that comes back by itself. Shared by the overlay pages and the
// control app.
//
//   const link = connectWithRetry(url, { onopen(ws), onmessage(event), onstate(state) },
//                                 { minMs: 500, maxMs: 15000 });
//   link.send(text)   sends when open; false otherwise
//   link.close()      closes and stops retrying
//
// `state` is "connecting", "open" or "closed". After a lost or refused
// connection the next attempt waits a random time up to a ceiling that
// starts at minMs and doubles with each failure up to maxMs ("full
// jitter", so that many pages do not knock at the same moment after a
// server restart). A connection that stayed open for a while resets the
// ceiling. No timer runs while the connection is open.

const STAYED_OPEN_MS = 5000;

export function connectWithRetry(url, handlers = {}, options = {}) {
  const minMs = options.minMs ?? 500;
  const maxMs = options.maxMs ?? 15000;
  const call = (name, ...args) => {
    if (typeof handlers[name] === 'function') handlers[name](...args);
  };
  let ws = null;
  let timer = null;
  let failures = 0;
  let openedAt = 0;
  let stopped = false;

  function retry() {
    if (stopped) return;
    const ceiling = Math.min(maxMs, minMs * 2 ** Math.min(failures, 30));
    failures++;
    timer = setTimeout(() => {
      timer = null;
      open();
    }, Math.random() * ceiling);
  }

  function open() {
    if (stopped) return;
    call('onstate', 'connecting');
    openedAt = 0;
    try {
      ws = new WebSocket(url);
    } catch {
      ws = null;
      call('onstate', 'closed');
      retry();
      return;
    }
    const mine = ws;
    mine.addEventListener('open', () => {
      if (mine !== ws) return;
      openedAt = performance.now();
      call('onstate', 'open');
      call('onopen', mine);
    });
    mine.addEventListener('message', (event) => {
      if (mine === ws) call('onmessage', event);
    });
    mine.addEventListener('close', () => {
      if (mine !== ws) return;
      ws = null;
      if (openedAt && performance.now() - openedAt >= STAYED_OPEN_MS) failures = 0;
      call('onstate', 'closed');
      retry();
    });
  }

  open();
  return {
    send(text) {
      if (!ws || ws.readyState !== WebSocket.OPEN) return false;
      ws.send(text);
      return true;
    },
    close() {
      stopped = true;
      if (timer !== null) clearTimeout(timer);
      timer = null;
      const was = ws;
      ws = null;
      if (was) was.close();
      call('onstate', 'closed');
    },
  };
}
