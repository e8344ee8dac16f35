// The overlay page's options, read once from its address:
//
//   sound=0|1      0 mutes; on by default (off by default in preview mode)
//   volume=0..100  loudness of the reaction sound, default 80
//   scale=0.5..2   size of the overlay against its designed size, default 1
//   preview=1      preview mode: no WebSocket, sample reactions on request
//
// A missing, unknown or malformed value, or one out of its range, falls
// back to the default without complaint.

const DEFAULTS = { volume: 80, scale: 1 };

// A plain decimal number within [lo, hi], or null.
function numberIn(text, lo, hi) {
  if (text === null || !/^\d+(\.\d+)?$/.test(text.trim())) return null;
  const n = Number(text);
  return n >= lo && n <= hi ? n : null;
}

function flag(text) {
  if (text === '1') return true;
  if (text === '0') return false;
  return null;
}

export function readOptions(search = location.search) {
  const q = new URLSearchParams(search);
  const preview = q.get('preview') === '1';
  return {
    preview,
    sound: flag(q.get('sound')) ?? !preview,
    volume: numberIn(q.get('volume'), 0, 100) ?? DEFAULTS.volume,
    scale: numberIn(q.get('scale'), 0.5, 2) ?? DEFAULTS.scale,
  };
}
