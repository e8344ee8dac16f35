// Reactions: keeps a WebSocket to the local server, registers for events and
// shows each reaction as it arrives. Reconnects when the connection drops.
(function () {
  'use strict';

  var list = document.getElementById('reactions');
  var state = document.getElementById('ws-state');
  var id = Math.random().toString(36).slice(2, 10);
  var retry = 500;
  var kept = 50;

  function setState(text) {
    if (state) state.textContent = text;
  }

  function show(r) {
    var li = document.createElement('li');
    li.className = 'reaction';
    li.setAttribute('data-level', String(r.level));
    var text = 'Level ' + r.level + ' \u00b7 reaction time ' + r.reactionTime + ' \u00b7 ' + r.amount + ' tokens';
    if (r.message) text += ' \u2014 ' + r.message;
    li.textContent = text;
    list.insertBefore(li, list.firstChild);
    while (list.children.length > kept) list.removeChild(list.lastChild);
  }

  function connect() {
    var scheme = location.protocol === 'https:' ? 'wss://' : 'ws://';
    var ws = new WebSocket(scheme + location.host + '/ws/' + id);
    ws.onopen = function () {
      retry = 500;
      ws.send(JSON.stringify({ type: 'wait-event' }));
      setState('waiting for tips');
    };
    ws.onmessage = function (ev) {
      var r;
      try {
        r = JSON.parse(ev.data);
      } catch (e) {
        return;
      }
      if (r && typeof r.level === 'string') show(r);
    };
    ws.onclose = function () {
      setState('disconnected');
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 10000);
    };
  }

  if (list) connect();
})();
