// What the status says about OBS, in words. The Overview card and the OBS
// screen show the same state with the same texts, built here only.
import { UNKNOWN } from './api.js';

// "OBS 30.2.3" for the OBS of the current connection, or ''.
export function obsVersionText(obs) {
  return obs && typeof obs.obsVersion === 'string' && obs.obsVersion ? 'OBS ' + obs.obsVersion : '';
}

const BY_HAND = 'Or add the overlay by hand: the OBS screen gives its URL and size.';

// { kind: 'ok' | 'todo' | 'bad' | 'unknown', state, detail, overlay, reconnect }
// for one status answer; `overlay` is true when the overlay is in the scene,
// `reconnect` when the Reconnect button is what helps.
export function obsState(r) {
  if (!r.ok) return { kind: 'unknown', state: UNKNOWN, detail: r.error, overlay: false, reconnect: false };
  const o = r.data.obs;
  if (!o.configured) {
    return { kind: 'todo', state: 'Not set up', detail: 'Enter the address and password of OBS\u2019s WebSocket server on the OBS screen.', overlay: false, reconnect: false };
  }
  if (!o.connected) {
    return {
      kind: 'bad', state: 'Not connected',
      detail: 'The server does not reconnect by itself when OBS restarts. Start OBS if it is closed, then press Reconnect.',
      overlay: false, reconnect: true,
    };
  }
  const version = obsVersionText(o);
  const prefix = version ? version + '. ' : '';
  if (o.overlay === 'in-scene') {
    return { kind: 'ok', state: 'Connected, overlay in the scene', detail: prefix + 'The overlay is in your current scene.', overlay: true, reconnect: false };
  }
  if (o.overlay === 'missing') {
    return {
      kind: 'bad', state: 'Connected, overlay missing',
      detail: prefix + 'The overlay could not be put into the current scene' +
        (typeof o.lastSetupError === 'string' && o.lastSetupError ? ': ' + o.lastSetupError.replace(/[.\s]+$/, '') + '.' : '.') + ' ' + BY_HAND,
      overlay: false, reconnect: true,
    };
  }
  return {
    kind: 'todo', state: 'Connected, overlay not set up yet',
    detail: prefix + 'Press Reconnect to put the overlay into the current scene. ' + BY_HAND,
    overlay: false, reconnect: true,
  };
}

// The line shown after a connect: what the route answered, checked against
// the status that followed it (a connect can fail after OBS accepted the
// connection, when the overlay cannot be added).
export function connectOutcome(answer, status) {
  const s = obsState(status);
  const connected = status.ok && status.data.obs.connected;
  if (answer.ok && s.overlay) return { kind: 'ok', text: 'Connected. The overlay and your camera are in the current scene.' };
  if (answer.ok) return { kind: 'bad', text: s.state + '. ' + s.detail };
  if (connected) return { kind: 'bad', text: 'Connected, but the overlay is not in the scene: ' + answer.error };
  return { kind: 'bad', text: 'Not connected: ' + answer.error };
}
