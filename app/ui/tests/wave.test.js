'use strict';
// The wave models as pure functions, loaded the way node loads them.
const test = require('node:test');
const assert = require('node:assert/strict');
const { LevelRange, WaveEnvelope, CaretHistory, WaveFeed } = require('../wave.js');

const near = (actual, expected, eps = 1e-9, what = '') =>
  assert.ok(Math.abs(actual - expected) <= eps, `${what} ${actual} is not ${expected}`);

test('level range: floor follows a quieter room at once, a louder one slowly, speech hardly', () => {
  const cases = [
    // [level, floor after one track]
    [0.05, 0.15 + (0.05 - 0.15) * 0.3],
    [0.2, 0.15 + (0.2 - 0.15) * 0.01],
    [0.9, 0.15 + (0.9 - 0.15) * 0.0002],
    [1.7, 0.15 + (1 - 0.15) * 0.0002], // held to 1
    [-0.5, 0.15 + (0 - 0.15) * 0.3], // held to 0
  ];
  for (const [level, floor] of cases) {
    const r = new LevelRange();
    r.track(level);
    near(r.floor, floor, 1e-12, `level ${level}:`);
    near(r.gate, floor + 0.08, 1e-12);
    near(r.full, floor + 0.48, 1e-12);
  }
});

test('level range amount: 0 at the gate, 1 from gate + 0.4, power 0.7 between', () => {
  const r = new LevelRange();
  const gate = r.gate;
  for (const [level, amount] of [[0, 0], [gate, 0], [gate + 0.2, Math.pow(0.5, 0.7)], [gate + 0.4, 1], [1, 1]]) {
    near(r.amount(level), amount, 1e-12, `level ${level}:`);
  }
});

test('envelope loudness and taper', () => {
  for (const [level, expected] of [[0.3, 0], [0.2, 0], [0.55, 0.5], [0.8, 1], [1, 1], [0.425, 0.25 * 0.25 * (3 - 0.5)]]) {
    near(WaveEnvelope.loudness(level, 0.3, 0.8), expected, 1e-12, `loudness ${level}:`);
  }
  near(WaveEnvelope.taper(0, 1), 1);
  near(WaveEnvelope.taper(3, 0), 1);
  near(WaveEnvelope.taper(0, 80), Math.pow(Math.sin(Math.PI * 0.5 / 80), 0.7));
  near(WaveEnvelope.taper(40, 80), Math.pow(Math.sin(Math.PI * 40.5 / 80), 0.7));
  assert.equal(new WaveEnvelope(0).barCount, 1);
  assert.equal(new WaveEnvelope(80).columns.length, 81);
});

test('envelope advance: attack, release, columns and the quarter-second limit', () => {
  const e = new WaveEnvelope(10);
  e.push(0.8); // full loudness with the default gate 0.3 and full 0.8
  e.push(0.4); // a lower level does not lower the peak
  assert.equal(e.latest, 0.8);
  e.advance(0.1);
  const rise = 1 - Math.exp(-0.1 / 0.05);
  near(e.envelope, rise);
  near(e.phase, 0.1 * 47 - 4);
  assert.deepEqual(e.columns.slice(-4).map((v) => +v.toFixed(12)), Array(4).fill(+rise.toFixed(12)));
  assert.equal(e.latest, 0, 'the peak is used up once a column is added');

  e.advance(0.1); // target 0 now: release
  near(e.envelope, rise - rise * (1 - Math.exp(-0.1 / 0.18)));

  const f = new WaveEnvelope(10);
  f.advance(2); // a long gap adds a quarter second only
  near(f.phase, 0.25 * 47 - 11);
  const g = new WaveEnvelope(10);
  g.push(1);
  for (const s of [0, -1, NaN]) g.advance(s);
  assert.equal(g.phase, 0);
  assert.equal(g.envelope, 0);
  assert.equal(g.latest, 1);
});

test('envelope heights: 1-2-3-2-1 kernel with clamped edges and the taper', () => {
  const e = new WaveEnvelope(5);
  e.columns = [1, 0, 0, 0, 0, 9];
  const h = e.heights();
  assert.equal(h.length, 5);
  // bar 0 reads columns -2,-1,0 (all column 0), 1, 2
  near(h[0], ((1 + 2 + 3) * 1 / 9) * WaveEnvelope.taper(0, 5));
  near(h[1], ((1 + 2) * 1 / 9) * WaveEnvelope.taper(1, 5));
  near(h[2], (1 / 9) * WaveEnvelope.taper(2, 5));
  // the newest column (index 5) reaches only the last two bars
  near(h[3], (1 * 9 / 9) * WaveEnvelope.taper(3, 5));
  near(h[4], ((2 + 1) * 9 / 9) * WaveEnvelope.taper(4, 5)); // the index past the end reads the newest column
});

test('caret history: queue limit, smoothing toward the held level', () => {
  const c = new CaretHistory();
  c.push([0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8, 0.9, 1, 1.5, -1]);
  assert.deepEqual(c.queue, [0.7, 0.8, 0.9, 1, 1, 0]);

  const d = new CaretHistory();
  d.push([0.5]);
  d.advance(1 / 30 + 1e-9);
  near(d.values[39], 0.5 * 0.55);
  assert.equal(d.held, 0.5);
  // no further levels: each new value lies 55 % of the way to the held level
  d.advance(1 / 30);
  near(d.values[39], 0.275 * 0.45 + 0.5 * 0.55);
  d.advance(1 / 30);
  near(d.values[39], (0.275 * 0.45 + 0.275) * 0.45 + 0.275);
  assert.equal(d.values.length, 40);

  const e = new CaretHistory();
  e.advance(5); // at most a quarter second: 7.5 values
  near(e.pending, 0.5, 1e-9);
  e.advance(-3);
  near(e.pending, 0.5, 1e-9);
});

test('caret bars: dots at the gate, full bars above the range, tapered ends, progress shrinks and dims', () => {
  const r = new LevelRange();
  const amount = (v) => r.amount(v);
  const flat = (v) => new Array(40).fill(v);
  const taper = (i) => Math.pow(Math.sin(Math.PI * (i + 0.5) / 40), 0.7);
  const cases = [
    // [values, progress, index, height, opacity]
    [flat(r.gate), 0, 20, 3, 0.8 + 0.2 * 20 / 39],
    [flat(r.gate + 0.4), 0, 0, 3 + 30 * taper(0), 0.8],
    [flat(1), 0, 39, 3 + 30 * taper(39), 1],
    [flat(1), 0, 19, 3 + 30 * taper(19), 0.8 + 0.2 * 19 / 39],
    [flat(1), 0.5, 19, 3 + 30 * taper(19) * 0.5, (0.8 + 0.2 * 19 / 39) * 0.65],
    [flat(1), 1, 10, 3, (0.8 + 0.2 * 10 / 39) * 0.3],
    [flat(1), 3, 10, 3, (0.8 + 0.2 * 10 / 39) * 0.3],
  ];
  for (const [values, p, i, height, opacity] of cases) {
    const bars = CaretHistory.bars(values, p, 30, 0.8, amount);
    near(bars[i].height, height, 1e-9, `bar ${i} at progress ${p}:`);
    near(bars[i].opacity, opacity, 1e-9, `opacity ${i} at progress ${p}:`);
  }
  near(taper(0), 0.1, 0.01, 'end taper about 0.10');
  // smoothing uses the neighbours, the ends their own value
  const spike = flat(0);
  spike[10] = 1;
  const ident = (v) => v;
  const bars = CaretHistory.bars(spike, 0, 30, 0.8, ident);
  near(bars[10].height, 3 + 0.5 * 30 * taper(10));
  near(bars[9].height, 3 + 0.25 * 30 * taper(9));
  const end = flat(0);
  end[0] = 1;
  near(CaretHistory.bars(end, 0, 30, 0.8, ident)[0].height, 3 + 0.75 * 30 * taper(0));
  assert.equal(CaretHistory.bars([0.5], 0, 30, 0.8, ident)[0].opacity, 0.8);
});

test('feed: delivery, reset and frames', () => {
  const f = new WaveFeed();
  assert.equal(f.envelope.barCount, 80);
  assert.equal(new WaveFeed(12).envelope.barCount, 12);
  f.push([]);
  assert.equal(f.range.floor, 0.15, 'an empty delivery moves nothing');
  assert.equal(f.envelope.gate, 0.3);

  f.push([0.2, 0.9, 0.3]);
  const r = new LevelRange();
  for (const l of [0.2, 0.9, 0.3]) r.track(l);
  near(f.range.floor, r.floor, 1e-15);
  near(f.envelope.gate, r.gate, 1e-15);
  near(f.envelope.full, r.full, 1e-15);
  assert.equal(f.envelope.latest, 0.9);
  assert.deepEqual(f.caret.queue, [0.2, 0.9, 0.3]);

  f.advance(1000); // the first frame only records its time
  assert.equal(f.envelope.phase, 0);
  assert.equal(f.caret.pending, 0);
  f.advance(1000); // the same time stamp adds nothing
  assert.equal(f.envelope.phase, 0);
  f.advance(3000); // two seconds later: a quarter second only
  near(f.envelope.phase, 0.25 * 47 - 11);
  near(f.caret.pending, 0.5, 1e-9);
  assert.deepEqual(f.caret.queue, [], 'seven values took all three queued levels');

  const floor = f.range.floor;
  f.reset();
  assert.equal(f.lastFrame, undefined);
  assert.equal(f.range.floor, floor, 'the room stays learned across recordings');
  assert.deepEqual(f.caret.values, new Array(40).fill(0));
  assert.deepEqual(f.envelope.columns, new Array(81).fill(0));
});
