'use strict';
// The settings page frame: start-up, the save/render loop, page switching,
// wording, the flyout, the first-run setup, the model and graphics cards,
// the plain rows and Try It.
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

test('start-up: loading look, and a change before the first snapshot sends nothing', async () => {
  const page = await suite.open('index.html', { answers: { get_state: { hold: true }, list_microphones: { value: fixture('mics-none') } } });
  // The answer is slow: after a moment the loading look shows.
  await page.locator('#status-text').waitFor();
  assert.equal(await shown(page, '#status-text'), 'Starting…');
  assert.equal(await page.locator('#version').textContent(), '');
  assert.equal(await shown(page, '.mic-label'), null, 'Sound page not shown yet');
  assert.equal(await page.locator('.mic-label').textContent(), 'Automatic');
  await page.click('.nav-item[data-page="general"]');
  await page.click('label:has(#login-switch)');
  await page.click('.nav-item[data-page="diagnostics"]');
  assert.equal(await shown(page, '#engine-line'), 'Starting…');
  assert.deepEqual(await page.evaluate(() => window.__test.names()), ['get_state'], 'no save, no list before the snapshot');
  await page.evaluate((s) => window.__test.release('get_state', true, s), fixture('x11-altgr'));
  await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
  assert.equal(await shown(page, '#engine-line'), 'CPU');
  assert.equal(await page.locator('#version').textContent(), 'Fenro 1.0.3');
  assert.equal(await page.locator('#login-switch').isChecked(), true, 'the switch shows the snapshot');
  await suite.close(page);
});

test('saving: whole record, changes merged, unsaved changes survive an early state event', async () => {
  const page = await openSettings(suite, 'x11-altgr', { answers: { save_settings: { hold: true } } });
  const base = fixture('x11-altgr').settings;
  await page.click('.nav-item[data-page="general"]');
  await page.click('label:has(#login-switch)'); // launch_at_login false
  await page.click('.nav-item[data-page="dictation"]');
  await page.selectOption('#insert-method', 'type');
  let sent = await saves(page);
  assert.equal(sent.length, 2);
  assert.deepEqual(sent[0], Object.assign({}, base, { launch_at_login: false }));
  assert.deepEqual(sent[1], Object.assign({}, base, { launch_at_login: false, insert_method: 'type' }), 'the second save carries both');

  // A "state" event built before the saves landed still holds the old values.
  await emit(page, 'state', fixture('x11-altgr'));
  assert.equal(await page.locator('#insert-method').inputValue(), 'type', 'the selection keeps the choice');
  await page.click('.nav-item[data-page="general"]');
  assert.equal(await page.locator('#login-switch').isChecked(), false);
  await page.click('.nav-item[data-page="hotkeys"]');
  await page.click('.page[data-page="hotkeys"] .activation button[data-value="while-held"]');
  sent = await saves(page);
  assert.deepEqual(sent[2], Object.assign({}, base, { launch_at_login: false, insert_method: 'type', activation: 'while-held' }),
    'no change is lost from the next save');

  // Once the saves answer, the program's snapshots rule again.
  for (let i = 0; i < 3; i++) await page.evaluate(() => window.__test.release('save_settings', true, null));
  await emit(page, 'state', merge('x11-altgr', { settings: { insert_method: 'paste' } }));
  assert.equal(await page.locator('#insert-method').inputValue(), 'paste');
  await suite.close(page);
});

test('saving: a failed save shows its text where the change was made and puts the control back', async () => {
  const error = 'Settings could not be saved: <b>No space left on device (os error 28)</b>';
  const pressedKey = (page, where) => page.locator(where + ' .key-choice[aria-pressed="true"]').getAttribute('data-key');
  const cases = [
    { name: 'a switch', snapshot: 'x11-altgr', go: '.nav-item[data-page="general"]', place: '.page[data-page="general"]',
      change: (page) => page.click('label:has(#login-switch)'),
      read: (page) => page.locator('#login-switch').isChecked() },
    { name: 'a selection', snapshot: 'x11-altgr', go: '.nav-item[data-page="dictation"]', place: '.page[data-page="dictation"]',
      change: (page) => page.selectOption('#insert-method', 'type'),
      read: (page) => page.locator('#insert-method').inputValue() },
    { name: 'a menu choice', snapshot: 'x11-altgr', go: '.nav-item[data-page="sound"]', place: '.page[data-page="sound"]',
      change: async (page) => {
        await page.click('#mic-control');
        await page.click('#flyout-list .flyout-item >> text=USB Audio Device');
      },
      read: (page) => page.locator('.mic-label').textContent() },
    { name: 'a setup step', snapshot: fixture('model-preparing'), place: '[data-step="key"]',
      go: async (page) => {
        for (let i = 0; i < 3; i++) await page.click('[data-step]:visible .step-main');
      },
      change: (page) => page.click('[data-step="key"] .key-choice[data-key="f9"]'),
      read: (page) => pressedKey(page, '[data-step="key"]') },
  ];
  for (const c of cases) {
    const page = await openSettings(suite, c.snapshot, { answers: { save_settings: { error } } });
    if (typeof c.go === 'string') await page.click(c.go);
    else await c.go(page);
    const stored = await c.read(page);
    await c.change(page);
    await page.waitForFunction(() => document.getElementById('error-line').textContent !== '');
    assert.equal(await shown(page, c.place + ' .save-error'), error + '.', c.name + ': the text, as text, where the change was made');
    assert.equal(await c.read(page), stored, c.name + ': the control shows the stored value again');
    assert.equal((await saves(page)).length, 1, c.name);
    await suite.close(page);
  }

  // The failed change is not sent again; a later good save hides every error line.
  const page = await openSettings(suite, 'x11-altgr', { answers: { save_settings: { error } } });
  await page.click('.nav-item[data-page="general"]');
  await page.click('label:has(#login-switch)');
  await page.waitForFunction(() => document.getElementById('error-line').textContent !== '');
  await page.click('.nav-item[data-page="diagnostics"]');
  assert.equal(await shown(page, '#error-line'), error + '.', 'Diagnostics shows it too');
  await page.evaluate(() => window.__test.setAnswer('save_settings', { value: null }));
  await page.click('.nav-item[data-page="dictation"]');
  await page.selectOption('#insert-method', 'type');
  const sent = await saves(page);
  assert.equal(sent[1].launch_at_login, true, 'the failed change does not go out again');
  assert.equal(sent[1].insert_method, 'type');
  await page.waitForFunction(() => document.getElementById('error-line').hidden);
  await page.click('.nav-item[data-page="general"]');
  assert.equal(await shown(page, '.page[data-page="general"] .save-error'), null);
  await suite.close(page);
});

test('frame: page switching, computer wording, repaint after keyboard clicks only', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  assert.equal(await page.locator('.page:visible h1').textContent(), 'Home');
  await page.click('[data-go="dictation"]');
  assert.equal(await page.locator('.page:visible h1').textContent(), 'Dictation');
  assert.equal(await page.locator('.nav-item.active span').textContent(), 'Dictation');
  await page.click('[data-go="hotkeys"]');
  assert.equal(await page.locator('.page:visible h1').textContent(), 'Hotkeys');
  await page.click('.nav-item[data-page="home"]');
  const privacy = await page.locator('.page[data-page="home"]').innerText();
  assert.match(privacy, /Speech is recognized on this computer\./);
  assert.match(privacy, /Nothing is stored on your computer: no recordings/);
  assert.doesNotMatch(await page.locator('body').innerText(), /\b(this|your) PC\b/);

  const repaints = async () => (await calls(page, 'repaint_window')).length;
  await page.click('.nav-item[data-page="sound"]');
  await page.focus('.nav-item[data-page="general"]');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('.page:visible h1').textContent(), 'General');
  // The keyboard's request comes after any the mouse click could have made:
  // once it is there, it is the only one.
  await page.waitForFunction(() => window.__test.names().includes('repaint_window'));
  assert.equal(await repaints(), 1, 'a mouse click asks nothing');
  await page.keyboard.press('Space');
  await page.waitForFunction(() => window.__test.names().filter((n) => n === 'repaint_window').length === 2);
  await suite.close(page);
});

test('languages: chips, groups, search and changes', async () => {
  const snapshot = merge('x11-altgr', { settings: { languages: ['de', 'en'] }, suggested_languages: ['de', 'fr', 'xx'] });
  const page = await openSettings(suite, snapshot);
  const chips = () => page.locator('.page[data-page="home"] .chips').first().evaluate((row) =>
    Array.from(row.children).map((c) => ({
      text: c.innerText.replace(/\s+/g, ' ').trim(),
      remove: !!c.querySelector('.chip-remove'),
      title: c.title,
    })));
  assert.deepEqual(await chips(), [
    { text: 'German main', remove: false, title: 'Your main language. Change it.' },
    { text: 'English', remove: true, title: 'Change this language.' },
    { text: 'Add a third language', remove: false, title: '' },
  ]);
  assert.equal(await shown(page, '#home-model-line'), 'The speech model for German + English is on this computer. Whisper large-v3-turbo');

  const menu = () => page.locator('#flyout-list').evaluate((list) => Array.from(list.querySelectorAll('.flyout-group')).map((group) => ({
    heading: group.querySelector('.flyout-heading') ? group.querySelector('.flyout-heading').textContent : '',
    items: Array.from(group.querySelectorAll('.flyout-item')).map((node) => (node.getAttribute('aria-checked') === 'true' ? '✓' : '') + node.querySelector('.flyout-label').textContent),
  })));
  await page.locator('.page[data-page="home"] .chip').first().click();
  let groups = await menu();
  assert.deepEqual(groups.map((g) => g.heading), ["Your system's languages", 'Popular', 'All languages']);
  assert.deepEqual(groups[0].items, ['✓German', 'French', 'xx']);
  const everything = groups.flatMap((g) => g.items);
  assert.ok(!everything.includes('English'), 'the other chosen language is left out');
  assert.equal(everything.filter((x) => x.endsWith('German')).length, 1);
  assert.equal(everything.length, 100 - 1 + 1, 'every code once, xx included');
  const all = groups[2].items;
  assert.deepEqual(all.slice(0, 3), ['Afrikaans', 'Albanian', 'Amharic']);

  const search = async (text) => {
    await page.fill('#flyout-search', text);
    return menu();
  };
  assert.deepEqual(await search('nor'), [{ heading: '', items: ['Norwegian', 'Norwegian Nynorsk'] }]);
  assert.deepEqual(await search('  EN '), [{ heading: '', items: ['Armenian', 'Bengali', 'French', 'Slovenian', 'Turkmen'] }],
    'English is excluded at position 0 of another chip? no: English is the second language');
  assert.deepEqual(await search('de'), [], 'codes are never matched');
  await page.fill('#flyout-search', 'fren');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator('#flyout').isHidden(), true);
  let sent = await saves(page);
  assert.deepEqual(sent[0].languages, ['fr', 'en']);

  await page.locator('.page[data-page="home"] .chip-remove').click();
  sent = await saves(page);
  assert.deepEqual(sent[1].languages, ['fr'], 'the remove icon saves at once, without the menu');
  assert.equal(await page.locator('#flyout').isHidden(), true);

  await emit(page, 'state', merge('x11-altgr', { settings: { languages: ['de', 'en', 'fr'] } }));
  assert.equal(await page.locator('.page[data-page="home"] .chip.add').count(), 0);
  await page.locator('.page[data-page="home"] .chip-remove').first().click();
  assert.deepEqual((await saves(page))[2].languages, ['de', 'fr']);
  await emit(page, 'state', merge('x11-altgr', { settings: { languages: [] } }));
  assert.deepEqual(await chips(), [{ text: 'Any language', remove: false, title: 'Your main language. Change it.' }]);
  assert.equal(await shown(page, '#home-model-line'), 'The speech model is on this computer. Whisper large-v3-turbo');
  await suite.close(page);
});

test('flyout: placement near the bottom edge, closing, rebuilt on render', async () => {
  const page = await openSettings(suite, 'x11-altgr', { size: { width: 980, height: 700 } });
  await page.click('.nav-item[data-page="dictation"]');
  // Move the Speech & Language chip near the window's bottom edge.
  await page.evaluate(() => {
    const chip = document.querySelectorAll('.page[data-page="dictation"] .chips')[0];
    chip.style.position = 'fixed';
    chip.style.left = '300px';
    chip.style.top = '600px';
  });
  const chip = page.locator('.page[data-page="dictation"] .chip').first();
  await chip.click();
  const box = await chip.boundingBox();
  const fly = await page.locator('#flyout').boundingBox();
  assert.ok(fly.y + fly.height <= box.y - 3, 'opens above');
  // 360 px of content, plus 4 px padding and 1 px border on each side.
  assert.ok(fly.height <= 370 && fly.height <= box.y - 12 + 1, `shortened to the room, ${fly.height}`);
  assert.equal(Math.round(fly.x), Math.round(box.x));
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#flyout').isHidden(), true);
  // A press outside closes it; a render while open rebuilds it.
  await chip.click();
  await emit(page, 'state', merge('x11-altgr', { settings: { languages: ['en', 'de'] }, suggested_languages: [] }));
  assert.equal(await page.locator('#flyout').isVisible(), true);
  assert.equal(await page.locator('#flyout-list .flyout-heading').first().textContent(), 'Popular');
  await page.mouse.click(700, 100);
  assert.equal(await page.locator('#flyout').isHidden(), true);
  await suite.close(page);
});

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

test('rows: text insertion, typing permission, general, diagnostics', async () => {
  const cases = [
    { name: 'X11', snap: 'x11-altgr', typing: null, allow: false },
    { name: 'Wayland not asked', snap: 'wayland-portal', typing: 'Your desktop asks once whether Fenro may press Ctrl+V for you: turn on Allow Remote Interaction, then press Share.', allow: true },
    { name: 'Wayland denied', snap: 'manual', typing: 'Not allowed: each dictation is copied, and you press Ctrl+V.', allow: true },
    { name: 'Wayland allowed', snap: 'gnome-shortcut', typing: 'Allowed. The text goes straight into the app you are in.', allow: false },
    { name: 'Wayland unavailable', snap: merge('wayland-portal', { linux: { typing: 'unavailable' } }), typing: 'This desktop does not let apps press keys: each dictation is copied, and you press Ctrl+V.', allow: false },
  ];
  const page = await openSettings(suite, 'x11-altgr');
  await page.click('.nav-item[data-page="dictation"]');
  for (const c of cases) {
    await emit(page, 'state', typeof c.snap === 'string' ? fixture(c.snap) : c.snap);
    assert.equal(await shown(page, '#typing-detail'), c.typing, c.name);
    assert.equal(await page.locator('#allow-typing').isVisible(), c.allow, c.name);
    assert.equal(await page.locator('.divider.typing-row').isVisible(), c.typing !== null);
  }
  await emit(page, 'state', fixture('manual'));
  await page.click('#allow-typing');
  assert.ok((await page.evaluate(() => window.__test.names())).includes('allow_typing'));

  await emit(page, 'state', fixture('x11-altgr'));
  assert.equal(await shown(page, '#insert-detail'), 'Instant; your clipboard is put back afterwards.');
  await page.selectOption('#insert-method', 'type');
  assert.equal(await page.locator('#insert-method').inputValue(), 'type');
  await emit(page, 'state', merge('x11-altgr', { settings: { insert_method: 'type' } }));
  assert.equal(await shown(page, '#insert-detail'), 'Letter by letter, for fields that refuse a paste.');

  await page.click('.nav-item[data-page="general"]');
  assert.equal(await shown(page, '#about-line'), 'Fenro 1.0.3 for Linux');
  assert.ok(await page.locator('#quit').isVisible());
  assert.equal(await page.locator('.help-row').first().isHidden(), true, 'no crash reports in this program');
  await page.click('#quit');
  await page.click('.nav-item[data-page="diagnostics"]');
  assert.equal(await page.locator('#copy-last').isEnabled(), true);
  await emit(page, 'state', merge('x11-altgr', { has_last: false, backend: '', status: { kind: 'preparing', what: 'Loading', progress: 0.5 } }));
  assert.equal(await page.locator('#copy-last').isDisabled(), true);
  assert.equal(await shown(page, '#engine-line'), 'Loading — 50%');
  await emit(page, 'state', merge('x11-altgr', { has_last: true, backend: '' }));
  assert.equal(await shown(page, '#engine-line'), 'Ready');
  await page.click('#copy-last');
  await page.click('#open-logs');
  const names = await page.evaluate(() => window.__test.names());
  for (const n of ['quit', 'copy_last', 'open_logs']) assert.ok(names.includes(n), n);
  // help_improve travels unchanged in every save.
  await page.click('.nav-item[data-page="general"]');
  await emit(page, 'state', merge('x11-altgr', { settings: { help_improve: true } }));
  await page.click('label:has(#login-switch)');
  assert.equal((await saves(page)).pop().help_improve, true);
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

test('security policy: the harness sees an inline script blocked', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  await page.evaluate(() => {
    const s = document.createElement('script');
    s.textContent = 'window.__ran = true';
    document.body.append(s);
  });
  await page.waitForFunction(() => window.__test.violations.length > 0);
  assert.equal(await page.evaluate(() => window.__ran === true), false);
  await assert.rejects(suite.check(page), /security-policy violations/);
  await page.close();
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
