// The short sound that greets each reaction, made on the spot with the Web
// Audio API (nothing to download): a rising run of bell-like notes, longer,
// higher and brighter the higher the level. A level's sound is rendered
// once, off the page's main thread, by an offline audio context into a
// buffer; each reaction then plays that buffer with one source node. The
// live audio context is made at the first sound and suspended again when a
// sound has ended, so an idle page runs no audio thread.

const NOTES = [0, 4, 7, 12, 16, 19, 24]; // semitones above the level's root
const STEP_S = 0.085;
const RING_S = 0.5;

// The notes of a level: [start s, frequency Hz, brightness 0..1].
function tune(level) {
  const root = 440 * 2 ** (((level - 1) * 2) / 12); // a whole tone higher per level
  const count = Math.min(NOTES.length, 2 + Math.ceil(level / 2));
  const bright = (level - 1) / 8;
  const notes = [];
  for (let k = 0; k < count; k++) notes.push([k * STEP_S, root * 2 ** (NOTES[k] / 12), bright]);
  if (level >= 7) {
    // The top levels end on a chord of the root, its fifth and octave.
    for (const st of [0, 7, 12]) notes.push([count * STEP_S, root * 2 ** (st / 12), 1]);
  }
  return notes;
}

// Renders a level's sound at `rate` with the loudness `gain`; resolves to
// an AudioBuffer.
function render(level, rate, gain) {
  const notes = tune(level);
  const seconds = notes[notes.length - 1][0] + RING_S + 0.05;
  const ctx = new OfflineAudioContext(1, Math.ceil(seconds * rate), rate);
  const master = ctx.createGain();
  master.gain.value = gain / Math.sqrt(notes.length);
  master.connect(ctx.destination);
  for (const [start, freq, bright] of notes) {
    // A sine for the body and a triangle an octave up for the shine.
    for (const [type, mult, amp] of [['sine', 1, 1], ['triangle', 2, 0.15 + 0.35 * bright]]) {
      const osc = ctx.createOscillator();
      osc.type = type;
      osc.frequency.value = freq * mult;
      const env = ctx.createGain();
      env.gain.setValueAtTime(0, start);
      env.gain.linearRampToValueAtTime(amp, start + 0.005);
      env.gain.exponentialRampToValueAtTime(0.0001, start + RING_S);
      osc.connect(env).connect(master);
      osc.start(start);
      osc.stop(start + RING_S + 0.01);
    }
  }
  return ctx.startRendering();
}

// A player for `volume` (0..100). play(level) sounds one reaction.
export function soundPlayer(volume) {
  const gain = 0.8 * (volume / 100);
  const Ctx = window.AudioContext || window.webkitAudioContext;
  let ctx = null;
  let sounding = 0;
  const buffers = new Map(); // level -> Promise of its AudioBuffer

  function start(buffer) {
    const source = ctx.createBufferSource();
    source.buffer = buffer;
    source.connect(ctx.destination);
    sounding++;
    source.addEventListener('ended', () => {
      source.disconnect();
      if (--sounding === 0) ctx.suspend().catch(() => {});
    });
    // A tab may keep sound locked until a click; the source then waits.
    if (ctx.state !== 'running') ctx.resume().catch(() => {});
    source.start();
  }

  return {
    play(level) {
      if (!Ctx || typeof OfflineAudioContext === 'undefined' || gain <= 0) return;
      try {
        if (!ctx) ctx = new Ctx();
        if (!buffers.has(level)) buffers.set(level, render(level, ctx.sampleRate, gain));
        buffers.get(level).then(start, () => buffers.delete(level));
      } catch {
        // No sound is better than a broken overlay.
      }
    },
  };
}
