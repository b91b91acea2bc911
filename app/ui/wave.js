// Level waves of both pages. The program sends microphone levels (0..1 over
// -60..0 dBFS, about 30 a second) with each "recording" overlay state; these
// models turn them into the overlay's caret wave and the Try It envelope.
// The models are plain objects with no DOM access, so node's test runner
// can load this file too (see the export at the end).
(function (root) {
  'use strict';

  function clamp01(x) {
    return x < 0 ? 0 : x > 1 ? 1 : x;
  }

  // Adapts the waves to the room, not to the voice: a gate a little above the
  // noise floor and a fixed range above the gate, so the scale never pumps.
  class LevelRange {
    constructor() {
      this.floor = 0.15;
    }
    get gate() {
      return this.floor + LevelRange.margin;
    }
    get full() {
      return this.gate + LevelRange.span;
    }
    track(level) {
      const x = clamp01(level);
      let rate;
      if (x < this.floor) rate = 0.3;
      else if (x < this.floor + 0.1) rate = 0.01;
      else rate = 0.0002;
      this.floor += (x - this.floor) * rate;
    }
    amount(level) {
      const x = (level - this.gate) / LevelRange.span;
      if (x <= 0) return 0;
      return Math.pow(Math.min(x, 1), 0.7);
    }
  }
  LevelRange.margin = 0.08;
  LevelRange.span = 0.4;

  // The Try It wave: loudness smoothed in time, scrolling at 47 columns a second.
  class WaveEnvelope {
    constructor(barCount) {
      this.barCount = Math.max(1, Math.floor(barCount) || 1);
      this.columnRate = 47;
      this.attack = 0.05;
      this.release = 0.18;
      this.gate = 0.3;
      this.full = 0.8;
      this.reset();
    }
    reset() {
      this.columns = new Array(this.barCount + 1).fill(0);
      this.phase = 0;
      this.envelope = 0;
      this.latest = 0;
    }
    push(level) {
      this.latest = Math.max(this.latest, clamp01(level));
    }
    advance(seconds) {
      if (!(seconds > 0)) return;
      const dt = Math.min(seconds, 0.25);
      const target = WaveEnvelope.loudness(this.latest, this.gate, this.full);
      const tau = target > this.envelope ? this.attack : this.release;
      this.envelope += (target - this.envelope) * (1 - Math.exp(-dt / tau));
      this.phase += dt * this.columnRate;
      let added = false;
      while (this.phase >= 1) {
        this.columns.shift();
        this.columns.push(this.envelope);
        this.phase -= 1;
        added = true;
      }
      if (added) this.latest = 0;
    }
    heights() {
      const kernel = [1, 2, 3, 2, 1];
      const last = this.columns.length - 1;
      const out = new Array(this.barCount);
      for (let i = 0; i < this.barCount; i++) {
        let sum = 0;
        for (let k = 0; k < 5; k++) {
          const j = Math.min(Math.max(i - 2 + k, 0), last);
          sum += kernel[k] * this.columns[j];
        }
        out[i] = (sum / 9) * WaveEnvelope.taper(i, this.barCount);
      }
      return out;
    }
    static taper(index, count) {
      if (count <= 1) return 1;
      return Math.pow(Math.sin((Math.PI * (index + 0.5)) / count), 0.7);
    }
    static loudness(level, gate, full) {
      const x = clamp01((level - gate) / (full - gate));
      return x * x * (3 - 2 * x);
    }
  }

  // The overlay's wave: 40 values flowing into the caret, 30 new ones a second.
  class CaretHistory {
    constructor() {
      this.reset();
    }
    reset() {
      this.values = new Array(CaretHistory.count).fill(0);
      this.queue = [];
      this.held = 0;
      this.pending = 0;
    }
    push(levels) {
      for (const level of levels) this.queue.push(clamp01(level));
      // A drawing that fell behind stays current: only the newest few wait.
      if (this.queue.length > CaretHistory.maximumQueue) {
        this.queue.splice(0, this.queue.length - CaretHistory.maximumQueue);
      }
    }
    advance(seconds) {
      const s = Math.min(Math.max(seconds, 0), 0.25) || 0;
      this.pending += s * CaretHistory.rate;
      while (this.pending >= 1) {
        if (this.queue.length > 0) this.held = this.queue.shift();
        const last = this.values[this.values.length - 1];
        this.values.push(last * 0.45 + this.held * 0.55);
        this.values.shift();
        this.pending -= 1;
      }
    }
    static bars(values, progress, maxHeight, firstOpacity, amount) {
      const n = values.length;
      const p = clamp01(progress || 0);
      const out = new Array(n);
      for (let i = 0; i < n; i++) {
        const v = values[i];
        const left = i > 0 ? values[i - 1] : v;
        const right = i < n - 1 ? values[i + 1] : v;
        const smoothed = (left + 2 * v + right) / 4;
        const s = amount(smoothed);
        const taper = Math.pow(Math.sin((Math.PI * (i + 0.5)) / n), 0.7);
        const opacity = (firstOpacity + ((1 - firstOpacity) * i) / Math.max(n - 1, 1)) * (1 - 0.7 * p);
        const height = 3 + s * maxHeight * taper * (1 - p);
        out[i] = { height, opacity };
      }
      return out;
    }
  }
  CaretHistory.count = 40;
  CaretHistory.rate = 30;
  CaretHistory.maximumQueue = 6;

  // One feed per page, for the page's life: the range keeps learning across
  // dictations, the two histories start anew with each recording.
  class WaveFeed {
    constructor(barCount) {
      this.envelope = new WaveEnvelope(barCount === undefined ? 80 : barCount);
      this.caret = new CaretHistory();
      this.range = new LevelRange();
      this.lastFrame = undefined;
    }
    push(steps) {
      if (!steps || steps.length === 0) return;
      let peak = 0;
      for (const level of steps) {
        this.range.track(level);
        peak = Math.max(peak, level);
      }
      this.envelope.gate = this.range.gate;
      this.envelope.full = this.range.full;
      this.envelope.push(peak);
      this.caret.push(steps);
    }
    reset() {
      this.envelope.reset();
      this.caret.reset();
      this.lastFrame = undefined;
    }
    advance(now) {
      if (this.lastFrame !== undefined) {
        const seconds = (now - this.lastFrame) / 1000;
        this.envelope.advance(seconds);
        this.caret.advance(seconds);
      }
      this.lastFrame = now;
    }
  }

  function mediaMatches(query) {
    return typeof root.matchMedia === 'function' && root.matchMedia(query).matches;
  }

  function reduceMotion() {
    return mediaMatches('(prefers-reduced-motion: reduce)');
  }

  function increasedContrast() {
    return mediaMatches('(prefers-contrast: more)');
  }

  // Draws the Try It wave: bars as one rounded path, both edges faded out
  // unless the desktop asks for more contrast.
  function drawEnvelope(canvas, feed, color, barWidth) {
    const bw = barWidth === undefined ? 2 : barWidth;
    const ratio = root.devicePixelRatio || 1;
    const rect = canvas.getBoundingClientRect();
    const width = rect.width;
    const height = rect.height;
    const pw = Math.round(width * ratio);
    const ph = Math.round(height * ratio);
    if (canvas.width !== pw || canvas.height !== ph) {
      canvas.width = pw;
      canvas.height = ph;
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, width, height);
    const env = feed.envelope;
    const count = env.barCount;
    let hs;
    let shift = 0;
    const step = width / count;
    if (reduceMotion()) {
      hs = [];
      for (let i = 0; i < count; i++) hs.push(env.envelope * WaveEnvelope.taper(i, count));
    } else {
      hs = env.heights();
      shift = env.phase * step;
    }
    ctx.beginPath();
    for (let i = 0; i < count; i++) {
      const h = bw + (height - bw) * hs[i];
      const x = i * step + (step - bw) / 2 - shift;
      const y = (height - h) / 2;
      roundedRect(ctx, x, y, bw, h, bw / 2);
    }
    ctx.fillStyle = color;
    ctx.fill();
    if (!increasedContrast()) {
      const g = ctx.createLinearGradient(0, 0, width, 0);
      g.addColorStop(0, 'rgba(0,0,0,0.65)');
      g.addColorStop(0.3, 'rgba(0,0,0,0)');
      g.addColorStop(0.7, 'rgba(0,0,0,0)');
      g.addColorStop(1, 'rgba(0,0,0,0.65)');
      ctx.globalCompositeOperation = 'destination-out';
      ctx.fillStyle = g;
      ctx.fillRect(0, 0, width, height);
      ctx.globalCompositeOperation = 'source-over';
    }
  }

  function roundedRect(ctx, x, y, w, h, r) {
    const rr = Math.min(r, w / 2, h / 2);
    ctx.moveTo(x + rr, y);
    ctx.lineTo(x + w - rr, y);
    ctx.arcTo(x + w, y, x + w, y + rr, rr);
    ctx.lineTo(x + w, y + h - rr);
    ctx.arcTo(x + w, y + h, x + w - rr, y + h, rr);
    ctx.lineTo(x + rr, y + h);
    ctx.arcTo(x, y + h, x, y + h - rr, rr);
    ctx.lineTo(x, y + rr);
    ctx.arcTo(x, y, x + rr, y, rr);
    ctx.closePath();
  }

  const api = { LevelRange, WaveEnvelope, CaretHistory, WaveFeed, reduceMotion, increasedContrast, drawEnvelope, roundedRect };
  Object.assign(root, api);
  if (typeof module !== 'undefined' && module.exports) module.exports = api;
})(typeof globalThis !== 'undefined' ? globalThis : this);
