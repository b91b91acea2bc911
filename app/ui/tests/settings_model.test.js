'use strict';
// The settings page's first-run setup, the model and graphics cards, and
// Try It.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, fixture, openSettings, calls, emit, merge, shown } = require('./harness');

let suite;
before(async () => {
  suite = await new Suite().start();
});
after(async () => {
  await suite.stop();
});

const saves = async (page) => (await calls(page, 'save_settings')).map((c) => c.args.settings);

test('setup: steps, buttons, texts and leaving', async () => {
  const preparing = fixture('model-preparing'); // setup_done false, 0.29 progress
  const wayland = merge(preparing, { linux: { key_source: 'portal', shortcut: 'Ctrl+Alt+D', typing: 'not-asked', wayland: true } });
  const cases = [
    { name: 'X11, start', snapshot: preparing, leave: 'start', allow: false },
    { name: 'Wayland not asked, start', snapshot: wayland, leave: 'start', allow: true },
    { name: 'Wayland not asked, skip', snapshot: wayland, leave: 'skip', allow: false },
  ];
  for (const c of cases) {
    const page = await openSettings(suite, c.snapshot, { size: { width: 620, height: 720 } });
    assert.equal(await page.locator('#frame').isHidden(), true, c.name);
    const visibleStep = () => page.locator('[data-step]:visible').getAttribute('data-step');
    const buttons = () => page.locator('[data-step]:visible .step-buttons button').allInnerTexts();
    assert.equal(await visibleStep(), 'welcome');
    assert.equal(await page.locator('#setup-dots').getAttribute('aria-label'), 'Step 1 of 5');
    assert.deepEqual(await page.locator('#setup-dots .dot').evaluateAll((d) => d.map((x) => x.classList.contains('current'))), [true, false, false, false, false]);
    assert.deepEqual(await buttons(), ['Skip Setup', 'Get Started']);
    await page.keyboard.press('Enter');
    assert.equal(await visibleStep(), 'languages');
    assert.deepEqual(await buttons(), ['Back', 'Skip Setup', 'Continue']);
    await page.click('[data-step="languages"] .step-back');
    assert.equal(await visibleStep(), 'welcome');
    for (const s of ['languages', 'model', 'key', 'done']) {
      await page.click('[data-step]:visible .step-main');
      assert.equal(await visibleStep(), s);
    }
    assert.equal(await page.locator('#setup-dots').getAttribute('aria-label'), 'Step 5 of 5');
    assert.deepEqual(await buttons(), ['Back', 'Start Using Fenro']);
    assert.equal(await shown(page, '#done-heading'), 'Almost ready');
    assert.equal(await shown(page, '#done-waiting'), 'Downloading the speech model — 29%. Dictation works as soon as this is done.');
    assert.equal(await shown(page, '#done-typing') !== null, c.snapshot === wayland);
    const how = await shown(page, '.done-how-to');
    assert.equal(how, c.snapshot === wayland
      ? 'Tap Ctrl+Alt+D to start and tap it again to finish · or hold it while you talk and let go.'
      : 'Tap Right Ctrl to start and tap it again to finish · or hold it while you talk and let go. Esc cancels.');
    // The model becomes ready while the last step is shown.
    await emit(page, 'state', merge(c.snapshot, { status: { kind: 'ready' }, backend: 'CPU' }));
    assert.equal(await visibleStep(), 'done');
    assert.equal(await shown(page, '#done-heading'), "You're ready");
    assert.equal(await shown(page, '#done-waiting'), null);

    if (c.leave === 'start') {
      await page.click('#start-using');
    } else {
      await page.click('[data-step="done"] .step-back');
      await page.click('[data-step]:visible .step-skip');
      assert.equal(await page.locator('#skip').isVisible(), true);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'skip-yes');
      await page.keyboard.press('Escape');
      assert.equal(await page.locator('#skip').isHidden(), true);
      assert.equal(await visibleStep(), 'key');
      await page.click('[data-step]:visible .step-skip');
      await page.click('#skip-yes');
    }
    assert.equal(await page.locator('#setup').isHidden(), true);
    assert.equal(await page.locator('.page:visible h1').textContent(), 'Home');
    const names = await page.evaluate(() => window.__test.names());
    assert.equal(names.filter((n) => n === 'finish_setup').length, 1, c.name);
    assert.equal(names.includes('allow_typing'), c.allow, c.name);
    // A later snapshot that still says setup is not done does not reopen it.
    await emit(page, 'state', c.snapshot);
    assert.equal(await page.locator('#setup').isHidden(), true);
    if (c.leave === 'skip') {
      // Set Up Fenro… reopens it at the first step, whatever setup_done says.
      await page.click('.nav-item[data-page="general"]');
      await page.click('#setup-again');
      assert.equal(await visibleStep(), 'welcome');
      assert.ok((await page.evaluate(() => window.__test.names())).includes('start_setup'));
      // Each Enter after its step shows: one pressed while the steps change
      // can land on none of them.
      for (const step of ['languages', 'model', 'key', 'done']) {
        await page.keyboard.press('Enter');
        await page.locator(`[data-step="${step}"]`).waitFor({ state: 'visible' });
      }
      assert.equal(await visibleStep(), 'done');
      await page.keyboard.press('Enter'); // leaves as Start Using Fenro does
      assert.equal(await page.locator('#setup').isHidden(), true);
    }
    await suite.close(page);
  }
});

test('model status, model blocks and the graphics card', async () => {
  const page = await openSettings(suite, 'model-preparing');
  await page.click('#skip-yes', { force: true }).catch(() => {});
  const pageFn = (fn, ...args) => page.evaluate(([f, a]) => window.fenroPage[f](...a), [fn, args]);
  const lines = [
    [{ kind: 'ready' }, 'Ready'],
    [{ kind: 'error', message: 'Broken <model>' }, 'Broken <model>'],
    [{ kind: 'preparing', what: 'Starting', progress: null }, 'Starting'],
    [{ kind: 'preparing', what: 'Downloading', progress: 0.29 }, 'Downloading — 29%'],
    [{ kind: 'preparing', what: 'Downloading', progress: 0.57 }, 'Downloading — 57%'],
    [{ kind: 'preparing', what: 'Downloading', progress: 0.28999999165534973 }, 'Downloading — 29%'],
    [{ kind: 'preparing', what: 'Downloading', progress: 0.004 }, 'Downloading — 0%'],
    [{ kind: 'preparing', what: 'Downloading', progress: 0.999 }, 'Downloading — 99%'],
    [{ kind: 'preparing', what: 'Loading', progress: 1 }, 'Loading — 100%'],
  ];
  for (const [status, text] of lines) assert.equal(await pageFn('statusLine', status), text);
  const times = [[null, null], [0.15, '0.15 s'], [0.12, '0.12 s'], [0.5, '0.5 s'], [0.25, '0.3 s'], [3.25, '3.3 s'], [12.4, '12 s'], [12.5, '13 s'], [2.4, '2.4 s']];
  for (const [v, text] of times) assert.equal(await pageFn('seconds', v), text, `seconds ${v}`);

  // The page during a download: every place shows the status.
  await page.evaluate(() => document.getElementById('skip-yes').click());
  assert.equal(await shown(page, '#status-text'), 'Downloading the speech model — 29%');
  const home = '#home-model-card';
  assert.equal(await shown(page, `${home} .model-title`), 'Speech model for German and English');
  assert.equal(await shown(page, `${home} .reason-languages`), 'Recognizes German and English well, among the 100 languages it knows.');
  assert.equal(await shown(page, `${home} .reason-device`), "Runs on the processor: a third of the full model's download.");
  assert.equal(await shown(page, `${home} .model-meta`), 'Whisper large-v3-turbo · 574 MB');
  assert.ok(await page.locator(`${home} .model-goon`).isVisible());
  const width = async () => page.locator(`${home} .progress-fill`).evaluate((e) => e.style.width);
  assert.equal(await width(), '29%');
  assert.equal(await page.locator('#try-mic').isDisabled(), true, 'Try It waits for the model');
  await emit(page, 'state', merge('model-preparing', { status: { kind: 'preparing', what: 'Downloading', progress: 0.004 } }));
  assert.equal(await width(), '1%');
  assert.equal(await shown(page, `${home} .model-state`), 'Downloading — 0%');
  await emit(page, 'state', merge('model-preparing', { status: { kind: 'preparing', what: 'Starting', progress: null } }));
  assert.equal(await page.locator(`${home} .progress`).isHidden(), true);
  await emit(page, 'state', fixture('model-error'));
  assert.equal(await shown(page, '#status-text'), 'The speech model could not be loaded: the file is damaged.');
  assert.equal(await page.locator('#status').getAttribute('title'), 'The speech model could not be loaded: the file is damaged.');
  assert.equal(await page.locator('#status').evaluate((e) => e.classList.contains('bad')), true);
  await emit(page, 'state', fixture('x11-altgr'));
  assert.equal(await page.locator(home).isHidden(), true);
  assert.equal(await shown(page, '#status-text'), 'Model ready');
  assert.equal(await page.locator('#try-mic').isDisabled(), false);

  // The graphics card by card, switch, status and speed.
  const card = { name: 'Radeon RX 7600', integrated: false };
  const cases = [
    { name: 'no card', s: { graphics_card: null, speed: { gpu: null, cpu: null } }, expect: ['Processor', 'No graphics card Fenro can use was found', '', true, false] },
    { name: 'no card, cpu time', s: { graphics_card: null, settings: { use_gpu: true }, speed: { gpu: null, cpu: 2.4 } }, expect: ['Processor', 'No graphics card Fenro can use was found', "Here a dictation's text is ready in about 2.4 s.", true, false] },
    { name: 'in use', s: { graphics_card: card, gpu_active: true, backend: 'Vulkan0', speed: { gpu: 0.12, cpu: 2.4 } }, expect: ['Graphics card: Radeon RX 7600', 'In use', 'Text in about 0.12 s with it · about 2.4 s on the processor', false, true] },
    { name: 'in use, no times', s: { graphics_card: card, gpu_active: true, backend: 'Vulkan0', speed: { gpu: null, cpu: null } }, expect: ['Graphics card: Radeon RX 7600', 'In use', 'A sentence in about a tenth of a second · several seconds on the processor', false, true] },
    { name: 'switched off', s: { graphics_card: card, settings: { use_gpu: false }, speed: { gpu: 0.12, cpu: 2.4 } }, expect: ['Graphics card: Radeon RX 7600', 'Off: the processor recognizes speech', 'about 0.12 s on the graphics card · about 2.4 s on the processor', false, false] },
    { name: 'loading', s: { graphics_card: card, backend: '', status: { kind: 'preparing', what: 'Loading', progress: null } }, expect: ['Graphics card: Radeon RX 7600', 'Loading the model onto it…', '', false, true] },
    { name: 'failed', s: { graphics_card: { name: 'Intel UHD', integrated: true }, backend: 'CPU' }, expect: ['Graphics card: Intel UHD (integrated)', 'Could not start on it: the processor recognizes speech', '', false, true] },
  ];
  for (const c of cases) {
    await emit(page, 'state', merge('x11-altgr', Object.assign({ speed: { gpu: null, cpu: null } }, c.s)));
    const got = await page.evaluate(() => [
      document.getElementById('gpu-name').textContent,
      document.getElementById('gpu-state').textContent,
      document.getElementById('gpu-speed').textContent,
      document.getElementById('gpu-switch').disabled,
      document.getElementById('gpu-switch').checked,
    ]);
    assert.deepEqual(got, c.expect, c.name);
  }
  await suite.close(page);
});

test('model lines: "on this computer" only while the model is ready', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  const statuses = [
    ['ready', { kind: 'ready' }, 'is on this computer.', 'on this computer.'],
    ['downloading', { kind: 'preparing', what: 'Downloading the speech model', progress: 0.04 }, 'is being prepared.', 'being prepared.'],
    ['starting', { kind: 'preparing', what: 'Starting', progress: null }, 'is being prepared.', 'being prepared.'],
    ['failed', { kind: 'error', message: 'The speech model could not be downloaded: status code 404. Fenro will retry on the next start.' }, 'is not ready.', 'not ready.'],
  ];
  const models = [
    [{ name: 'Whisper large-v3-turbo', size: '574 MB', gpu: null }, ['de', 'en']],
    [{ name: '', size: '', gpu: null }, []],
  ];
  for (const [name, status, where, detail] of statuses) {
    for (const [model, languages] of models) {
      await emit(page, 'state', merge('x11-altgr', { status, model, settings: { languages } }));
      const lines = await page.evaluate(() => ({
        home: document.getElementById('home-model-line').textContent,
        row: document.getElementById('model-row-detail').textContent,
      }));
      const subject = languages.length ? 'The speech model for German + English ' : 'The speech model ';
      const expected = {
        home: subject + where + ' Whisper large-v3-turbo',
        row: model.size ? model.size + ', ' + detail : detail[0].toUpperCase() + detail.slice(1),
      };
      assert.deepEqual(lines, expected, `${name}, ${languages.length} languages`);
      if (name !== 'ready') assert.doesNotMatch(lines.home + lines.row, /on this (computer|PC)/i, name);
    }
  }
  await suite.close(page);
});

test('setup: after a failed download the last step shows the error as an error', async () => {
  const message = 'The speech model could not be downloaded: status code 404. Fenro will retry on the next start.';
  const cases = [
    { name: 'downloading', status: { kind: 'preparing', what: 'Downloading the speech model', progress: 0.05 },
      text: 'Downloading the speech model — 5%. Dictation works as soon as this is done.', bad: false },
    { name: 'failed', status: { kind: 'error', message }, text: message, bad: true },
  ];
  for (const colorScheme of ['light', 'dark']) {
    const page = await openSettings(suite, 'model-preparing', { size: { width: 620, height: 720 }, colorScheme });
    for (let i = 0; i < 4; i++) await page.click('[data-step]:visible .step-main');
    for (const c of cases) {
      await emit(page, 'state', merge('model-preparing', { status: c.status }));
      assert.equal(await shown(page, '#done-heading'), 'Almost ready', c.name);
      assert.equal(await shown(page, '#done-waiting'), c.text, c.name);
      const look = await page.evaluate(() => {
        const line = document.getElementById('done-waiting');
        const icon = line.querySelector('.icon');
        const probe = document.createElement('p');
        probe.className = 'error-line';
        document.body.append(probe);
        const bad = getComputedStyle(probe).color;
        probe.remove();
        return {
          color: getComputedStyle(line).color === bad,
          icon: !!icon && icon.getBoundingClientRect().width > 0 && getComputedStyle(icon).color === bad,
        };
      });
      assert.deepEqual(look, { color: c.bad, icon: c.bad }, `${colorScheme} ${c.name}: the error line's colour and warning icon`);
    }
    await suite.close(page);
  }
});

test('graphics card effect: once for a dedicated card switched on, never at opening', async () => {
  const off = merge('x11-altgr', { graphics_card: { name: 'Radeon RX 7600', integrated: false }, settings: { use_gpu: false } });
  const on = merge('gpu-ready', {});
  // Counts each time the card takes on the effect, from before the page's
  // own scripts run, so the opening is seen too and no wait for time is
  // needed: the page sets the class while it handles the snapshot.
  const countEffects = () => {
    window.__effects = 0;
    new MutationObserver((records) => {
      const mine = records.filter((r) => r.target.id === 'gpu-card');
      const had = (v) => (v || '').split(/\s+/).includes('effect');
      mine.forEach((r, i) => {
        const after = i + 1 < mine.length ? had(mine[i + 1].oldValue) : r.target.classList.contains('effect');
        if (!had(r.oldValue) && after) window.__effects++;
      });
    }).observe(document, { subtree: true, attributes: true, attributeFilter: ['class'], attributeOldValue: true });
  };
  const effects = (page) => page.evaluate(() => window.__effects);
  let page = await openSettings(suite, on, { init: countEffects });
  assert.equal(await effects(page), 0, 'already in use at opening');
  await suite.close(page);

  // One page for the three cases: the motion preference changes in place, and
  // a snapshot with the card off makes it known as not in use again.
  page = await openSettings(suite, off, { init: countEffects });
  await page.click('.nav-item[data-page="dictation"]');
  for (const [reducedMotion, integrated, expected] of [['no-preference', false, true], ['reduce', false, false], ['no-preference', true, false]]) {
    await page.emulateMedia({ reducedMotion });
    const start = merge(off, { graphics_card: { name: 'Card', integrated } });
    await emit(page, 'state', start);
    await page.click('.switch-wrap');
    assert.equal((await saves(page)).pop().use_gpu, true);
    await emit(page, 'state', merge(start, { settings: { use_gpu: true }, backend: '', status: { kind: 'preparing', what: 'Loading', progress: null } }));
    const done = merge(start, { settings: { use_gpu: true }, backend: 'Vulkan0', gpu_active: true });
    const before = await effects(page);
    await emit(page, 'state', done);
    assert.equal(await effects(page) - before, expected ? 1 : 0, `${reducedMotion} integrated=${integrated}`);
    assert.equal(await shown(page, '#gpu-state'), 'In use');
    if (expected) {
      await emit(page, 'state', done);
      assert.equal(await effects(page) - before, 1, 'once');
    }
  }
  await suite.close(page);
});

test('Try It: button and wave follow the overlay events', async () => {
  const page = await openSettings(suite, merge('x11-altgr', { status: { kind: 'preparing', what: 'Loading', progress: null } }));
  const mic = page.locator('#try-mic');
  const look = () => mic.evaluate((b) => [b.getAttribute('aria-label'), b.title, b.disabled]);
  assert.deepEqual(await look(), ['Start Recording', 'Speak, and the text appears in this field. In any other app, tap or hold your dictation key.', true]);
  // A dictation started by the key meanwhile still turns it into the stop button.
  await emit(page, 'overlay', { mode: 'recording', steps: [], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: false, note: null, escape: true });
  assert.deepEqual(await look(), ['Stop Recording', 'Stop and put the text in the field.', false]);
  await emit(page, 'overlay', { mode: 'recording', steps: [0.9, 0.9, 0.9], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: false, note: null, escape: true });
  await mic.click();
  const tries = await calls(page, 'try_dictation');
  assert.deepEqual(tries.map((c) => c.args), [{ start: false }]);
  assert.equal(await page.evaluate(() => document.activeElement.id), 'try-field');
  // The wave moves with the levels (frames run while recording). Levels keep
  // coming as they do from a real recording, so a slow frame on a busy
  // machine still finds them.
  const barDrawn = () => page.evaluate(() => {
    const c = document.getElementById('try-wave');
    const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    const columns = new Array(c.width).fill(0);
    for (let i = 3; i < d.length; i += 4) if (d[i] > 60) columns[((i - 3) / 4) % c.width]++;
    return Math.max(...columns) > 12 * (window.devicePixelRatio || 1); // a bar, not a resting dot
  });
  let drawn = await barDrawn();
  for (let i = 0; i < 200 && !drawn; i++) {
    await emit(page, 'overlay', { mode: 'recording', steps: [0.9, 0.9, 0.9], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: false, note: null, escape: true });
    await new Promise((r) => setTimeout(r, 50));
    drawn = await barDrawn();
  }
  assert.ok(drawn, 'the wave shows a bar while levels arrive');
  await emit(page, 'overlay', { mode: 'finishing', progress: 0.2 });
  assert.deepEqual(await look(), ['Start Recording', 'Speak, and the text appears in this field. In any other app, hold your dictation key.', true]);
  await emit(page, 'state', fixture('x11-altgr'));
  assert.equal(await mic.isDisabled(), false);
  await mic.click();
  assert.deepEqual((await calls(page, 'try_dictation')).pop().args, { start: true });
  // The field: Clear shows with text and empties it.
  assert.equal(await page.locator('#try-clear').isHidden(), true);
  await page.fill('#try-field', 'hello');
  assert.equal(await page.locator('#try-clear').isVisible(), true);
  await page.click('#try-clear');
  assert.equal(await page.locator('#try-field').inputValue(), '');
  assert.equal(await page.locator('#try-clear').isHidden(), true);
  await suite.close(page);
});

// Try It's prompt and tooltip tell how the dictation key works in the mode
// the program uses: a tap does nothing while held only.
test('Try It: the prompt and the tooltip follow the activation', async () => {
  const TIP = 'Speak, and the text appears in this field. In any other app, ';
  const cases = [
    { mode: 'tap-or-hold', snap: 'x11-altgr', prompt: 'Click the microphone or tap your dictation key, then speak…', atLoad: TIP + 'tap or hold your dictation key.', after: TIP + 'hold your dictation key.' },
    { mode: 'while-held', snap: merge('x11-altgr', { settings: { activation: 'while-held' } }), prompt: 'Click the microphone or hold your dictation key while you speak…', atLoad: TIP + 'hold your dictation key.', after: TIP + 'hold your dictation key.' },
    { mode: 'on-press', snap: merge('x11-altgr', { settings: { activation: 'on-press' } }), prompt: 'Click the microphone or press your dictation key, then speak…', atLoad: TIP + 'press your dictation key.', after: TIP + 'press your dictation key.' },
    // A shortcut made in GNOME only reports presses, whatever the setting says.
    { mode: 'a GNOME shortcut with tap-or-hold set', snap: 'gnome-shortcut', prompt: 'Click the microphone or press your dictation key, then speak…', atLoad: TIP + 'press your dictation key.', after: TIP + 'press your dictation key.' },
  ];
  const look = (page) => page.evaluate(() => ({ prompt: document.getElementById('try-field').placeholder, tip: document.getElementById('try-mic').title }));
  const recording = { mode: 'recording', steps: [], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: false, note: null, escape: true };
  for (const c of cases) {
    const page = await openSettings(suite, c.snap);
    assert.deepEqual(await look(page), { prompt: c.prompt, tip: c.atLoad }, c.mode);
    await emit(page, 'overlay', recording);
    assert.equal((await look(page)).tip, 'Stop and put the text in the field.', c.mode);
    await emit(page, 'overlay', { mode: 'hidden' });
    assert.deepEqual(await look(page), { prompt: c.prompt, tip: c.after }, `${c.mode}, after a recording`);
    await suite.close(page);
  }
  // A change of the mode reaches both at the next snapshot.
  const page = await openSettings(suite, 'x11-altgr');
  await page.click('.page[data-page="home"] .activation button[data-value="while-held"]');
  await emit(page, 'state', merge('x11-altgr', { settings: { activation: 'while-held' } }));
  assert.deepEqual(await look(page), { prompt: cases[1].prompt, tip: cases[1].atLoad });
  await suite.close(page);
});

test('Try It wave drawing: edge fade, more contrast, reduced motion', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  // Draws a loud, settled envelope on a canvas of its own and reads the
  // opacity of the bars near the left edge and in the middle.
  const draw = () => page.evaluate(() => {
    const canvas = document.createElement('canvas');
    canvas.style.cssText = 'position:fixed;left:0;top:0;width:400px;height:48px';
    document.body.append(canvas);
    const feed = new WaveFeed(80);
    feed.envelope.columns.fill(1);
    feed.envelope.envelope = 1;
    feed.envelope.phase = 0.5;
    drawEnvelope(canvas, feed, 'rgb(0,0,0)');
    const ctx = canvas.getContext('2d');
    const alphaAt = (x) => {
      const d = ctx.getImageData(x, 0, 5, canvas.height).data;
      let max = 0;
      for (let i = 3; i < d.length; i += 4) max = Math.max(max, d[i]);
      return max;
    };
    const heightAt = (x) => {
      const d = ctx.getImageData(x, 0, 5, canvas.height).data;
      const rows = new Set();
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) rows.add(Math.floor(i / 4 / 5));
      return rows.size;
    };
    const out = { edge: alphaAt(2), middle: alphaAt(198), edgeHeight: heightAt(2), middleHeight: heightAt(198) };
    canvas.remove();
    return out;
  });
  const plain = await draw();
  assert.equal(plain.middle, 255);
  assert.ok(plain.edge < 200, `faded edge ${plain.edge}`);
  assert.ok(plain.edgeHeight < plain.middleHeight, 'the taper shrinks both ends');
  await page.emulateMedia({ contrast: 'more' });
  const contrast = await draw();
  assert.equal(contrast.edge, 255, 'no edge fade with more contrast');
  await page.emulateMedia({ contrast: 'no-preference', reducedMotion: 'reduce' });
  const still = await draw();
  assert.ok(still.edgeHeight < still.middleHeight, 'still the taper shape');
  await suite.close(page);
});
