'use strict';
// The dictation key cards over key source × AltGr × hotkey × activation.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, openSettings, calls, emit, merge } = require('./harness');

let suite;
before(async () => {
  suite = await new Suite().start();
});
after(async () => {
  await suite.stop();
});

// What the Hotkeys page's key card, the ways, and Home's how-to line show.
function read(page) {
  return page.evaluate(() => {
    const hidden = (e) => {
      for (let n = e; n && !n.classList.contains('page'); n = n.parentElement) if (n.hidden) return true;
      return false;
    };
    const text = (e) => (e && !hidden(e) ? e.textContent.replace(/\s+/g, ' ').trim() : null);
    const hot = document.querySelector('.page[data-page="hotkeys"]');
    const card = hot.querySelector('.key-card');
    const picker = card.querySelector('.key-picker');
    const chosen = picker.querySelector('.key-choice.chosen');
    const activation = card.querySelector('.activation');
    const ways = (scope, sel) => Array.from(scope.querySelectorAll(sel)).filter((w) => !hidden(w)).map((w) => {
      const cap = w.querySelector('.keycap');
      return w.querySelector('.way-title, .row-title').textContent + (cap && !hidden(cap) ? ' [' + cap.textContent + ']' : '');
    });
    return {
      picker: !hidden(picker) ? picker.querySelectorAll('.key-choice').length : 0,
      chosen: chosen ? chosen.getAttribute('data-key') : null,
      pressed: chosen ? chosen.getAttribute('aria-pressed') : null,
      unsuited: Array.from(picker.querySelectorAll('.unsuited')).map((b) => b.getAttribute('data-key')),
      note: text(card.querySelector('.altgr-note')),
      own: text(card.querySelector('.own-key')) || '',
      other: !hidden(card.querySelector('.other-options')),
      shortcut: hidden(card.querySelector('.shortcut-block')) ? null : {
        cap: text(card.querySelector('.shortcut-cap')),
        detail: text(card.querySelector('.shortcut-detail')),
        change: !hidden(card.querySelector('.shortcut-change')),
        command: text(card.querySelector('.command-box')),
      },
      activation: hidden(activation) ? null : activation.querySelector('button.chosen').getAttribute('data-value'),
      how: text(document.querySelector('.page[data-page="home"] .how-to-text')),
      rows: ways(hot.querySelector('.ways-rows'), '.row'),
      lines: Array.from(hot.querySelectorAll('.ways-rows .divider')).filter((d) => !hidden(d)).length,
      boxes: ways(document.querySelector('.page[data-page="dictation"] .ways'), '.way'),
    };
  });
}

const X11_TAP = 'Tap {k} to start and tap it again to finish · or hold it while you talk and let go. Esc cancels.';

test('key cards: table over key source, AltGr, hotkey and activation', async () => {
  const cases = [
    {
      name: 'X11, AltGr, right Alt chosen',
      linux: { key_source: 'x11', shortcut: null }, altgr: true, hotkey: 'right-alt', activation: 'tap-or-hold',
      expect: {
        picker: 3, chosen: 'right-alt', pressed: 'true', unsuited: ['right-alt'],
        note: 'On your keyboard, right Alt is AltGr. As the dictation key it no longer types characters such as €, @ or accented letters: choose Right Ctrl or F9.',
        own: '', other: true, shortcut: null, activation: 'tap-or-hold', how: X11_TAP.replace('{k}', 'Right Alt'),
        rows: ['Tap [Right Alt]', 'Hold [Right Alt]', 'Cancel [Esc]'], boxes: ['Tap [Right Alt]', 'Hold [Right Alt]', 'Cancel [Esc]'],
      },
    },
    {
      name: 'X11, AltGr, right Ctrl, press only',
      linux: { key_source: 'x11' }, altgr: true, hotkey: 'right-ctrl', activation: 'on-press',
      expect: {
        chosen: 'right-ctrl', unsuited: ['right-alt'],
        note: 'On your keyboard, right Alt is AltGr: it types characters such as €, @ or accented letters, so it is not a good dictation key.',
        activation: 'on-press', how: 'Press Right Ctrl once to start and once more to finish, however long you hold it. Esc cancels.',
        rows: ['Press [Right Ctrl]', 'Cancel [Esc]'], boxes: ['Press [Right Ctrl]', 'Cancel [Esc]'],
      },
    },
    {
      name: 'X11, no AltGr, F12 of its own, hold only',
      linux: { key_source: 'x11' }, altgr: false, hotkey: 'f12', activation: 'while-held',
      expect: {
        picker: 3, chosen: null, unsuited: [], note: null, own: 'Your own: F12', other: true, activation: 'while-held',
        how: 'Hold F12 while you talk and let go to finish; a short tap does nothing. Esc cancels.',
        rows: ['Hold [F12]', 'Cancel [Esc]'], boxes: ['Hold [F12]', 'Cancel [Esc]'],
      },
    },
    {
      name: 'evdev keyboard, Caps Lock',
      linux: { key_source: 'keyboard' }, altgr: false, hotkey: 'caps-lock', activation: 'tap-or-hold',
      expect: { chosen: null, own: 'As the dictation key, Caps Lock no longer switches to capital letters.', how: X11_TAP.replace('{k}', 'Caps Lock') },
    },
    {
      name: 'no key source yet, F9 drawn',
      linux: { key_source: 'none' }, altgr: false, hotkey: 'f9', activation: '',
      expect: { picker: 3, chosen: 'f9', own: '', activation: 'tap-or-hold', how: X11_TAP.replace('{k}', 'F9') },
    },
    {
      name: 'portal shortcut with text',
      linux: { key_source: 'portal', shortcut: 'Ctrl+Alt+D', wayland: true }, altgr: true, hotkey: 'right-ctrl', activation: 'while-held',
      expect: {
        picker: 0, note: null, own: '', other: false,
        shortcut: { cap: 'Ctrl+Alt+D', detail: 'Your desktop runs it for Fenro in every app.', change: false, command: null },
        activation: 'while-held', how: 'Hold Ctrl+Alt+D while you talk and let go to finish; a short tap does nothing.',
        rows: ['Hold [Ctrl+Alt+D]'], boxes: ['Hold [Ctrl+Alt+D]'],
      },
    },
    {
      name: 'GNOME custom shortcut',
      linux: { key_source: 'gnome-shortcut', shortcut: 'F9', wayland: true }, altgr: false, hotkey: 'f9', activation: 'tap-or-hold',
      expect: {
        picker: 0, other: false,
        shortcut: { cap: 'F9', detail: 'A custom shortcut in Settings → Keyboard. Press it to start and press it again to finish.', change: true, command: 'sudo usermod -aG input $USER' },
        activation: null, how: 'Press F9 once to start and once more to finish, however long you hold it.',
        rows: ['Press [F9]'], boxes: ['Press [F9]'],
      },
    },
    {
      name: 'shortcut made by hand, no text',
      linux: { key_source: 'manual', shortcut: null, wayland: true }, altgr: false, hotkey: 'right-ctrl', activation: 'while-held',
      expect: {
        picker: 0,
        shortcut: { cap: null, detail: 'This desktop does not let Fenro set a shortcut itself.', change: false, command: '/opt/Fenro/bin/fenro --toggle' },
        activation: null, how: 'Press your shortcut once to start and once more to finish, however long you hold it.',
        rows: ['Press'], boxes: ['Press'],
      },
    },
  ];
  const page = await openSettings(suite, 'x11-altgr');
  for (const c of cases) {
    const snap = merge('x11-altgr', { altgr: c.altgr, linux: c.linux, settings: { hotkey: c.hotkey, activation: c.activation } });
    await emit(page, 'state', snap);
    const got = await read(page);
    for (const [k, v] of Object.entries(c.expect)) assert.deepEqual(got[k], v, `${c.name}: ${k}`);
    assert.equal(got.lines, got.rows.length - 1, `${c.name}: one line between each two rows`);
  }
  await suite.close(page);
});

test('key cards: choices save the key and the activation; menus list the right keys', async () => {
  const page = await openSettings(suite, merge('x11-altgr', { settings: { hotkey: 'f12' } }));
  await page.click('.nav-item[data-page="hotkeys"]');
  const card = '.page[data-page="hotkeys"] .key-card';
  const labels = () => page.locator('#flyout-list .flyout-item').evaluateAll((rows) =>
    rows.map((r) => (r.getAttribute('aria-checked') === 'true' ? '✓' : '') + r.querySelector('.flyout-label').textContent));
  await page.click(`${card} .other-options`);
  assert.deepEqual(await labels(), ['Right Ctrl', 'Right Alt', 'Right Shift', 'Scroll Lock', 'Pause', 'Insert', 'F8', 'F9', 'F10', 'F11', '✓F12']);
  await page.click('#flyout-list .flyout-item >> text=Pause');
  await page.click(`${card} .key-choice[data-key="right-alt"]`);
  await page.click(`${card} .activation button[data-value="on-press"]`);
  const sent = (await calls(page, 'save_settings')).map((c) => [c.args.settings.hotkey, c.args.settings.activation]);
  assert.deepEqual(sent, [['pause', 'tap-or-hold'], ['right-alt', 'tap-or-hold'], ['right-alt', 'on-press']]);

  await emit(page, 'state', merge('gnome-shortcut', {}));
  await page.click(`${card} .shortcut-change`);
  assert.deepEqual(await labels(), ['Scroll Lock', 'Pause', 'Insert', 'F8', '✓F9', 'F10', 'F11', 'F12']);
  await page.click('#flyout-list .flyout-item >> text=F10');
  assert.equal((await calls(page, 'save_settings')).pop().args.settings.hotkey, 'f10');
  await suite.close(page);
});

// A screen reader names each key choice by the key alone: the drawn keycaps
// beside the label ("Alt", "Ctrl") are a picture of the keyboard, not words.
test('key cards: each drawn choice is named by its key alone, in every place it stands', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  // The names as assistive tools get them, from the browser's accessibility
  // tree of the picker on view.
  const named = async (picker) => {
    const tree = await page.locator(picker).ariaSnapshot();
    return [...tree.matchAll(/button "([^"]*)"/g)].map((m) => m[1]);
  };
  const WANT = ['Right Ctrl', 'Right Alt', 'F9'];
  const problems = [];
  const check = async (place, picker) => {
    const got = await named(picker);
    if (got.join('|') !== WANT.join('|')) problems.push(`${place}: named ${JSON.stringify(got)}`);
  };
  await check('home', '.page[data-page="home"] .key-picker');
  await page.click('.nav-item[data-page="hotkeys"]');
  await check('hotkeys', '.page[data-page="hotkeys"] .key-picker');
  await page.evaluate(() => document.getElementById('setup-again').click());
  for (let i = 0; i < 3; ++i) await page.click('.step:not([hidden]) .step-main');
  await check('setup', '.step[data-step="key"] .key-picker');
  assert.deepEqual(problems, []);
  await suite.close(page);
});
