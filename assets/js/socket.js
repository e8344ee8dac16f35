// A WebSocket that reconnects by itself: after each close it waits a random
// time of up to the current back-off (full jitter, so pages do not retry in
// step), which doubles from minMs to maxMs and starts again at minMs once a
// connection has stayed open for a while. close() stops it for good.
export function connectWithRetry(url, handlers = {}, options = {}) {
  const minMs = options.minMs ?? 500;
  const maxMs = options.maxMs ?? 15000;
  const stableMs = options.stableMs ?? 5000;
  let backoff = minMs;
  let ws = null;
  let stopped = false;
  let retry = null;
  let stable = null;
  const state = (s) => { if (handlers.onstate) handlers.onstate(s); };

  const connect = () => {
    retry = null;
    state('connecting');
    ws = new WebSocket(url);
    ws.onopen = () => {
      stable = setTimeout(() => { backoff = minMs; }, stableMs);
      state('open');
      if (handlers.onopen) handlers.onopen(ws);
    };
    ws.onmessage = (ev) => { if (handlers.onmessage) handlers.onmessage(ev); };
    ws.onclose = () => {
      clearTimeout(stable);
      state('closed');
      if (stopped) return;
      retry = setTimeout(connect, Math.random() * backoff);
      backoff = Math.min(backoff * 2, maxMs);
    };
  };
  connect();
  return {
    send(text) {
      if (ws && ws.readyState === WebSocket.OPEN) ws.send(text);
    },
    close() {
      stopped = true;
      clearTimeout(retry);
      clearTimeout(stable);
      if (ws) ws.close();
    },
  };
}
