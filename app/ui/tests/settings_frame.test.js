'use strict';
// The settings page frame: start-up, the save/render loop, page switching,
// wording, the languages and the flyout, the plain rows and the security
// policy.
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

// What the Text Insertion card promises must be what the program does: under
// Wayland without leave to press keys every dictation is left on the
// clipboard (never put back), whichever way is chosen.
test('text insertion: the card says what happens with and without leave to press keys', async () => {
  const PASTE = 'Instant; your clipboard is put back afterwards.';
  const TYPE = 'Letter by letter, for fields that refuse a paste.';
  const COPY = 'Each dictation is copied for you to paste with Ctrl+V; your clipboard is not put back.';
  const wayland = (typing, method) => merge('wayland-portal', { linux: { typing }, settings: { insert_method: method } });
  const cases = [
    { name: 'X11, pasting', snap: 'x11-altgr', detail: PASTE, typingOffered: true },
    { name: 'X11, typing', snap: merge('x11-altgr', { settings: { insert_method: 'type' } }), detail: TYPE, typingOffered: true },
    { name: 'Wayland not asked, pasting', snap: wayland('not-asked', 'paste'), detail: PASTE, typingOffered: true },
    { name: 'Wayland allowed, typing', snap: wayland('allowed', 'type'), detail: TYPE, typingOffered: true },
    { name: 'Wayland denied, pasting', snap: wayland('denied', 'paste'), detail: COPY, typingOffered: false },
    { name: 'Wayland denied, typing', snap: wayland('denied', 'type'), detail: COPY, typingOffered: false },
    { name: 'Wayland unavailable, pasting', snap: wayland('unavailable', 'paste'), detail: COPY, typingOffered: false },
    { name: 'Wayland allowed again, pasting', snap: wayland('allowed', 'paste'), detail: PASTE, typingOffered: true },
  ];
  const page = await openSettings(suite, 'x11-altgr');
  await page.click('.nav-item[data-page="dictation"]');
  const typingOption = () => page.locator('#insert-method option[value="type"]').evaluate((o) => ({ enabled: !o.disabled, text: o.textContent }));
  for (const c of cases) {
    await emit(page, 'state', typeof c.snap === 'string' ? fixture(c.snap) : c.snap);
    assert.equal(await shown(page, '#insert-detail'), c.detail, c.name);
    const option = await typingOption();
    assert.equal(option.enabled, c.typingOffered, `${c.name}: Typing can be chosen`);
    assert.equal(option.text === 'Typing', c.typingOffered, `${c.name}: Typing reads ${option.text}`);
  }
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
