// A frame of busy video for the overlay tests and pictures, drawn in the
// page (pass paintBusyFrame.toString() in and call it on a canvas).
'use strict';

// Discs of every colour and lightness, hard light and shadow edges, stripes
// and grain, from a fixed seed: the same frame every time.
function paintBusyFrame(canvas) {
  const ctx = canvas.getContext('2d');
  const { width: w, height: h } = canvas;
  let seed = 7;
  const rnd = () => { seed = (seed * 1103515245 + 12345) % 2147483648; return seed / 2147483648; };
  // Hard-edged shapes only: gradients come out dithered, which no PNG packs.
  ctx.fillStyle = '#3a6ea5';
  ctx.fillRect(0, 0, w, h);
  for (let i = 0; i < 140; i++) {
    ctx.fillStyle = `hsl(${Math.floor(rnd() * 360)}, ${Math.floor(40 + rnd() * 60)}%, ${Math.floor(8 + rnd() * 88)}%)`;
    ctx.beginPath();
    ctx.arc(rnd() * w, rnd() * h, 10 + rnd() * 120, 0, 2 * Math.PI);
    ctx.fill();
  }
  for (let i = 0; i < 40; i++) {
    ctx.fillStyle = rnd() < 0.5 ? 'rgba(255, 255, 255, .85)' : 'rgba(0, 0, 0, .8)';
    ctx.save();
    ctx.translate(rnd() * w, rnd() * h);
    ctx.rotate(rnd() * Math.PI);
    ctx.fillRect(0, 0, 4 + rnd() * 14, 60 + rnd() * 300);
    ctx.restore();
  }
  // Grain in blocks of 8 px: busy to the eye, and still a picture that packs small.
  const px = ctx.getImageData(0, 0, w, h);
  for (let by = 0; by < h; by += 8) {
    for (let bx = 0; bx < w; bx += 8) {
      const n = Math.round((rnd() - 0.5) * 4) * 16;
      for (let y = by; y < Math.min(h, by + 8); y++) {
        for (let x = bx; x < Math.min(w, bx + 8); x++) {
          const i = (y * w + x) * 4;
          for (let k = 0; k < 3; k++) px.data[i + k] = Math.max(0, Math.min(255, px.data[i + k] + n));
        }
      }
    }
  }
  ctx.putImageData(px, 0, 0);
}

module.exports = { paintBusyFrame };
