'use strict';
// The overlay page in a real browser, its clock under the test's control.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, emit } = require('./harness');

let suite;
before(async () => {
  suite = await new Suite().start();
});
after(async () => {
  await suite.stop();
});

const SIZE = { width: 560, height: 124 };
const rec = (o = {}) => Object.assign({ mode: 'recording', steps: [], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: false, note: null, escape: true }, o);

async function openOverlay(options = {}) {
  return suite.open('overlay.html', Object.assign({ size: SIZE, clock: true }, options));
}

// What the capsule shows, read from the page.
function look(page) {
  return page.evaluate(() => {
    const $ = (id) => document.getElementById(id);
    const vis = (e) => !e.hidden && getComputedStyle(e).display !== 'none';
    const note = $('note');
    return {
      capsule: vis($('capsule')),
      leaving: $('capsule').classList.contains('leaving'),
      message: $('capsule').classList.contains('message'),
      mic: vis($('mic')),
      live: $('mic').classList.contains('live'),
      wave: vis($('bars')),
      label: vis($('label')) ? $('label').textContent : null,
      processing: $('caret').classList.contains('processing'),
      fill: $('fill').style.height,
      stopKey: vis($('stop-key')) ? $('stop-key').textContent : null,
      esc: vis(document.querySelector('.key.secondary')),
      keys: vis($('keys')),
      result: vis($('result')) ? $('result-text').textContent : null,
      problem: $('result').classList.contains('problem'),
      note: vis(note) ? note.textContent : null,
      noteWarning: note.classList.contains('warning'),
      noteFading: note.classList.contains('fading'),
    };
  });
}

test('overlay states: what each state shows', async () => {
  const cases = [
    {
      name: 'first recording state: no levels, time 0:00, breathing microphone',
      events: [rec()],
      expect: { capsule: true, mic: true, live: true, wave: true, label: '0:00', stopKey: 'Ctrl', esc: true, result: null, note: null, processing: false },
    },
    {
      name: 'latched dictation by the program: tap hint with Esc',
      events: [rec({ latched: true })],
      expect: { note: 'Tap Right Ctrl again to finish · Esc cancels', noteWarning: false },
    },
    {
      name: 'on-press shortcut without text: stop cap hidden, no Esc anywhere',
      events: [rec({ latched: true, key: '', key_name: 'your shortcut', key_verb: 'Press', escape: false })],
      expect: { stopKey: null, esc: false, note: 'Press your shortcut again to finish' },
    },
    {
      name: 'empty verb reads Tap, empty name falls back to the key',
      events: [rec({ latched: true, key: 'F9', key_name: '', key_verb: '' })],
      expect: { stopKey: 'F9', note: 'Tap F9 again to finish · Esc cancels' },
    },
    {
      name: 'a warning note wins over the tap hint',
      events: [rec({ latched: true, note: 'No microphone found · listening to <b>Line In</b>' })],
      expect: { note: 'No microphone found · listening to <b>Line In</b>', noteWarning: true },
    },
    {
      name: 'finishing: percentage, processing caret, still microphone, no note',
      events: [rec({ latched: true }), { mode: 'finishing', progress: 0.42 }],
      expect: { label: '42%', processing: true, live: false, note: null, fill: '42%', keys: true },
    },
    {
      name: 'finishing without a progress counts as 0',
      events: [rec(), { mode: 'finishing' }],
      expect: { label: '0%', fill: '0%' },
    },
    {
      name: 'message: notice alone, text as text',
      events: [rec(), { mode: 'message', text: '<i>Copied</i>: press Ctrl+V', icon: 'copied', problem: false }],
      expect: { message: true, mic: false, wave: false, label: null, keys: false, result: '<i>Copied</i>: press Ctrl+V', problem: false },
    },
    {
      name: 'problem message in amber',
      events: [{ mode: 'message', text: 'Recognition took too long. Try again.', icon: 'warning', problem: true }],
      expect: { capsule: true, result: 'Recognition took too long. Try again.', problem: true },
    },
    {
      name: 'recording after a message shows the recording layout again',
      events: [{ mode: 'message', text: 'No speech detected', icon: 'no-speech', problem: false }, rec()],
      expect: { message: false, mic: true, wave: true, label: '0:00', result: null, keys: true },
    },
    {
      name: 'hidden: leaves with the exit class, note gone',
      events: [rec({ latched: true }), { mode: 'hidden' }],
      expect: { capsule: true, leaving: true, note: null },
    },
    {
      name: 'hidden while hidden adds no exit animation',
      events: [{ mode: 'hidden' }],
      expect: { capsule: false, leaving: false },
    },
    {
      name: 'hidden then recording within 280 ms: back at once',
      events: [rec(), { mode: 'hidden' }, rec()],
      expect: { capsule: true, leaving: false, label: '0:00' },
    },
  ];
  const page = await openOverlay();
  for (const c of cases) {
    await page.reload();
    for (const e of c.events) await emit(page, 'overlay', e);
    const got = await look(page);
    for (const [k, v] of Object.entries(c.expect)) assert.equal(got[k], v, `${c.name}: ${k}`);
  }
  // The notice's symbol by kind; unknown or missing kinds show info.
  const icons = await page.evaluate(async () => {
    const out = {};
    for (const kind of ['cancelled', 'no-speech', 'copied', 'download', 'warning', 'mystery', undefined]) {
      window.__test.emit('overlay', { mode: 'message', text: 'x', icon: kind, problem: false });
      const html = document.getElementById('result-icon').innerHTML;
      const probe = document.createElement('div');
      out[String(kind)] = Object.keys(ICON_PATHS).find((n) => {
        probe.innerHTML = icon(n);
        return probe.innerHTML === html;
      });
    }
    return out;
  });
  assert.deepEqual(icons, { cancelled: 'cancelled', 'no-speech': 'speakerOff', copied: 'clipboard', download: 'download', warning: 'warning', mystery: 'info', undefined: 'info' });
  await suite.close(page);
});

test('overlay timings: elapsed time, caret blink, tap hint fade', async () => {
  const page = await openOverlay();
  await emit(page, 'overlay', rec({ latched: true }));
  const label = () => page.locator('#label').textContent();
  const dimAt = async () => page.evaluate(() => document.getElementById('caret').classList.contains('dim'));
  await page.clock.runFor(100);
  assert.equal(await label(), '0:00');
  await page.clock.runFor(9600);
  assert.equal(await label(), '0:09', '9.7 s');
  // A later recording state changes no timer: the time keeps counting.
  await emit(page, 'overlay', rec({ latched: true, steps: [0.5, 0.6] }));
  await page.clock.fastForward(65000 - 9700);
  await page.clock.runFor(20);
  assert.equal(await label(), '1:05');
  await page.clock.fastForward(600000 - 65020);
  await page.clock.runFor(20);
  assert.equal(await label(), '10:00');

  // Blink: 500 ms at full strength, 500 ms dimmed, by the frame's time.
  const seen = new Set();
  for (let i = 0; i < 8; i++) {
    await page.clock.runFor(250);
    const t = await page.evaluate(() => performance.now());
    seen.add(`${Math.floor(t / 500) % 2 === 1}/${await dimAt()}`);
  }
  assert.ok(seen.has('true/true') && seen.has('false/false'), [...seen].join(','));

  // The tap hint (shown at the first state) faded after 4 s, and stays faded
  // through later states of the same dictation.
  let got = await look(page);
  assert.equal(got.noteFading, true);
  await emit(page, 'overlay', rec({ latched: true }));
  assert.equal((await look(page)).noteFading, true);

  // A warning that comes and goes brings the hint back with a new timer.
  await emit(page, 'overlay', rec({ latched: true, note: 'No microphone found · listening to Line In' }));
  await emit(page, 'overlay', rec({ latched: true }));
  got = await look(page);
  assert.equal(got.noteFading, false);
  assert.equal(got.noteWarning, false);
  await page.clock.runFor(3900);
  assert.equal((await look(page)).noteFading, false);
  await page.clock.runFor(200);
  assert.equal((await look(page)).noteFading, true);

  // Frames stop once recording ends.
  await emit(page, 'overlay', { mode: 'finishing', progress: 0.1 });
  const before = await label();
  await page.clock.runFor(2000);
  assert.equal(await label(), before);
  await suite.close(page);
});

test('overlay progress: highest value kept, tenths under reduced motion', async () => {
  const cases = [
    { reducedMotion: 'no-preference', progress: [0.35, 0.2, 0.6], labels: ['35%', '35%', '60%'], fills: ['35%', '35%', '60%'] },
    { reducedMotion: 'reduce', progress: [0.35, 0.2, 0.6], labels: ['30%', '30%', '60%'], fills: ['30%', '30%', '60%'] },
    { reducedMotion: 'reduce', progress: [0.3, 0.7, 1], labels: ['30%', '70%', '100%'], fills: ['30%', '70%', '100%'] },
  ];
  const page = await openOverlay();
  for (const c of cases) {
    await page.emulateMedia({ reducedMotion: c.reducedMotion });
    await emit(page, 'overlay', rec({ steps: [0.8, 0.8] }));
    for (let i = 0; i < c.progress.length; i++) {
      await emit(page, 'overlay', { mode: 'finishing', progress: c.progress[i] });
      const got = await look(page);
      assert.equal(got.label, c.labels[i], `${c.reducedMotion} ${c.progress[i]}`);
      assert.equal(parseFloat(got.fill).toFixed(6), parseFloat(c.fills[i]).toFixed(6));
    }
    // A new recording starts the progress again from 0.
    await emit(page, 'overlay', rec());
    await emit(page, 'overlay', { mode: 'finishing', progress: 0.1 });
    assert.equal((await look(page)).label, '10%');
  }
  await suite.close(page);
});

test('overlay motion: reduced motion stops breathing, blinking and the shrink', async () => {
  const page = await openOverlay();
  for (const reducedMotion of ['no-preference', 'reduce']) {
    await page.emulateMedia({ reducedMotion });
    await emit(page, 'overlay', rec());
    const reduced = reducedMotion === 'reduce';
    const glow = () => page.evaluate(() => getComputedStyle(document.getElementById('mic')).boxShadow);
    const rest = await glow();
    let dimmed = false;
    const glows = new Set([rest]);
    for (let i = 0; i < 6; i++) {
      await page.clock.runFor(250);
      dimmed ||= await page.evaluate(() => document.getElementById('caret').classList.contains('dim'));
      glows.add(await glow());
    }
    assert.equal(dimmed, !reduced, 'caret blink');
    // The glow breathes through several steps in 1.5 s, or rests.
    assert.equal(glows.size > 3, !reduced, `glows seen: ${[...glows].join(' | ')}`);
    // At mid-breath (0.8 s into the cycle) the ring and the glow are at their fullest.
    if (!reduced) {
      await emit(page, 'overlay', { mode: 'hidden' });
      await emit(page, 'overlay', rec());
      await page.clock.runFor(800);
      const mid = await glow();
      assert.match(mid, /rgba\(255, 84, 158, 0\.9\) 0px 0px 14px/, mid);
      assert.match(mid, /rgba\(255, 255, 255, 0\.5\) 0px 0px 0px 1px inset/, mid);
      await emit(page, 'overlay', { mode: 'finishing', progress: 0.2 });
      assert.equal(await glow(), rest, 'the glow rests once the recording ends');
    }
    await emit(page, 'overlay', { mode: 'hidden' });
    const transform = await page.evaluate(() => getComputedStyle(document.getElementById('capsule')).transform);
    assert.equal(transform === 'none', reduced, `leaving transform ${transform}`);
  }
  await suite.close(page);
});

test('overlay wave: drawn bars grow with levels and the canvas follows the pixel ratio', async () => {
  const page = await openOverlay();
  await emit(page, 'overlay', rec());
  await page.clock.runFor(100);
  const columnAlpha = (x) => page.evaluate((px) => {
    const c = document.getElementById('bars');
    const ctx = c.getContext('2d');
    const ratio = c.width / 198;
    const data = ctx.getImageData(Math.round(px * ratio), 0, 1, c.height).data;
    let n = 0;
    for (let i = 3; i < data.length; i += 4) if (data[i] > 40) n++;
    return n / ratio;
  }, x);
  const quiet = await columnAlpha(5 * 30 + 1);
  assert.ok(quiet <= 4, `a dot at rest, ${quiet} px`);
  for (let i = 0; i < 20; i++) {
    await emit(page, 'overlay', rec({ steps: [0.9, 0.9] }));
    await page.clock.runFor(40);
  }
  const loud = await columnAlpha(5 * 30 + 1);
  assert.ok(loud > 15, `a tall bar while speaking, ${loud} px`);
  assert.equal(await page.evaluate(() => document.getElementById('bars').width), 198);
  await suite.close(page);
});

// A new recording starts from dots in the very turn that shows it: the
// canvas never shows the previous dictation's wave, whatever came between.
test('overlay wave: a new recording shows dots at once, never the last wave', async () => {
  const page = await openOverlay();
  const tallest = () => page.evaluate(() => {
    const c = document.getElementById('bars');
    const data = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let most = 0;
    for (let x = 0; x < c.width; x++) {
      let n = 0;
      for (let y = 0; y < c.height; y++) if (data[(y * c.width + x) * 4 + 3] > 40) n++;
      most = Math.max(most, n);
    }
    return most / (c.width / 198);
  });
  const between = [
    [{ mode: 'finishing', progress: 0.3 }, { mode: 'hidden' }],
    [{ mode: 'message', text: 'Cancelled', icon: 'cancelled', problem: false }],
    [{ mode: 'hidden' }],
    [{ mode: 'finishing', progress: 0.5 }],
  ];
  for (const events of between) {
    const name = events.map((e) => e.mode).join(', ');
    await emit(page, 'overlay', rec());
    for (let i = 0; i < 20; i++) {
      await emit(page, 'overlay', rec({ steps: [0.95, 0.95] }));
      await page.clock.runFor(40);
    }
    assert.ok((await tallest()) > 15, `${name}: a tall wave while speaking`);
    for (const e of events) await emit(page, 'overlay', e);
    // The clock stands still: no frame has run since the new state.
    const got = await page.evaluate(() => {
      window.__test.emit('overlay', { mode: 'recording', steps: [], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: false, note: null, escape: true });
      return { label: document.getElementById('label').textContent };
    });
    assert.equal(got.label, '0:00', name);
    const dots = await tallest();
    assert.ok(dots <= 4, `${name}: the new recording shows ${dots} px bars, not 3 px dots`);
  }
  await suite.close(page);
});

// Every notice the program sends after a dictation is read whole: none is cut
// by the capsule's ellipsis, in either usual desktop font. The texts are the
// program's (app/dictation/overlay_notices.h), the longest first.
test('overlay notices: the program\'s notices fit the capsule whole, in each font', async () => {
  const { Suite: FontSuite, FONT_SETS } = require('./harness');
  const NOTICES = [
    'Could not put the text in. It is kept: tray icon → Copy last dictation',
    'Could not put the text in. It is kept: open Fenro → Diagnostics → Copy',
    'The microphone cannot be opened. Check Settings → Sound → Input',
    'No microphone found. Connect one and try again',
    'Copied: press Ctrl+Shift+V',
    'Recognition took too long. Try again.',
    'Speech was heard but not recognized. Try again.',
  ];
  const problems = [];
  for (const fonts of Object.keys(FONT_SETS)) {
    // The file's own browser measures with its font; the other set gets one.
    const own = fonts === suite.fonts ? suite : await new FontSuite().start({ fonts });
    try {
      const page = await own.open('overlay.html', { size: SIZE });
      for (const text of NOTICES) {
        await emit(page, 'overlay', { mode: 'message', text, icon: 'warning', problem: true });
        const fit = await page.evaluate(() => {
          const t = document.getElementById('result-text');
          const capsule = document.getElementById('capsule').getBoundingClientRect();
          return { cut: t.scrollWidth > t.clientWidth, inside: capsule.left >= 0 && capsule.right <= innerWidth };
        });
        if (fit.cut || !fit.inside) problems.push(`${fonts}: "${text}" ${fit.cut ? 'is cut' : 'leaves the window'}`);
      }
      await own.close(page);
    } finally {
      if (own !== suite) await own.stop();
    }
  }
  assert.deepEqual(problems, []);
});
