'use strict';
// Where the keyboard's focus goes after the actions that hide, rebuild or
// disable the focused control, the skip dialog's hold on the focus, and the
// keyboard paths through the activation choice and the command boxes.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, fixture, openSettings, calls, emit, merge } = require('./harness');

let suite;
before(async () => {
  suite = await new Suite().start();
});
after(async () => {
  await suite.stop();
});

const SETUP = merge('x11-altgr', { settings: { setup_done: false } });

// The focused element, described for messages, and whether it is a control
// the keyboard can go on from (not the body, shown, enabled).
function focusInfo(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const body = !e || e === document.body || e === document.documentElement;
    const alive = !body && e.isConnected && !e.disabled && e.getClientRects().length > 0;
    const what = body ? 'body' : e.tagName.toLowerCase() + (e.id ? '#' + e.id : '') + (e.className && typeof e.className === 'string' ? '.' + e.className.trim().replace(/\s+/g, '.') : '')
      + (e.getAttribute('data-key') ? '[' + e.getAttribute('data-key') + ']' : '') + ' "' + (e.textContent || '').trim().slice(0, 30) + '"';
    return { what, alive };
  });
}

async function focusMatches(page, selector) {
  return page.evaluate((sel) => {
    const e = document.activeElement;
    return !!e && e !== document.body && e.matches(sel) && e.getClientRects().length > 0;
  }, selector);
}

// Whether any tab stop of the page comes before / after the focused element.
function stopsAround(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    const stops = Array.from(document.querySelectorAll('button, input, select, textarea, [tabindex]'))
      .filter((n) => n !== e && n.tabIndex >= 0 && !n.disabled && n.getClientRects().length > 0 && !n.closest('[inert]'));
    const follows = (n) => !!(e.compareDocumentPosition(n) & Node.DOCUMENT_POSITION_FOLLOWING);
    return { before: stops.some((n) => !follows(n)), after: stops.some(follows) };
  });
}

// After the action, Tab and then Shift+Tab each land on a control, unless
// the page ends there.
async function tabsWork(page, name) {
  const problems = [];
  for (const [key, side] of [['Tab', 'after'], ['Shift+Tab', 'before']]) {
    const around = await stopsAround(page);
    await page.keyboard.press(key);
    const f = await focusInfo(page);
    if (around[side] && !f.alive) problems.push(`${name}: ${key} lands on ${f.what}, not on a control`);
  }
  return problems;
}

const pressOn = async (page, selector, key) => {
  await page.focus(selector);
  await page.keyboard.press(key || 'Enter');
};

const step = (name) => `.step[data-step="${name}"]`;
const onStep = async (page, name) => {
  // The setup is open at "welcome": walk to the step with the main buttons.
  const steps = ['welcome', 'languages', 'model', 'key', 'done'];
  for (let i = 0; i < steps.indexOf(name); i++) await page.click(`${step(steps[i])} .step-main`);
  await page.locator(step(name)).waitFor({ state: 'visible' });
};

test('the focus stays on a control after every action that hides, rebuilds or disables it', async () => {
  const home = '.page[data-page="home"]';
  const cases = [
    {
      name: 'a key choice pressed with Enter, then the state event of the save',
      snapshot: 'x11-altgr',
      act: async (page) => {
        await pressOn(page, `${home} .key-choice[data-key="right-alt"]`);
        await emit(page, 'state', merge('x11-altgr', { settings: { hotkey: 'right-alt' } }));
      },
      expect: `${home} .key-choice[data-key="right-alt"]`,
    },
    {
      name: 'a key choice pressed with Space, then the state event of the save',
      snapshot: 'x11-altgr',
      act: async (page) => {
        await pressOn(page, `${home} .key-choice[data-key="f9"]`, ' ');
        await emit(page, 'state', merge('x11-altgr', { settings: { hotkey: 'f9' } }));
      },
      expect: `${home} .key-choice[data-key="f9"]`,
    },
    {
      name: 'a focused key choice and an unrelated state event',
      snapshot: 'x11-altgr',
      act: async (page) => {
        await page.focus(`${home} .key-choice[data-key="right-ctrl"]`);
        await emit(page, 'state', merge('x11-altgr', { has_last: true }));
      },
      expect: `${home} .key-choice[data-key="right-ctrl"]`,
    },
    {
      name: 'a focused key choice when the key source becomes a desktop shortcut',
      snapshot: 'x11-altgr',
      act: async (page) => {
        await page.focus(`${home} .key-choice[data-key="right-ctrl"]`);
        await emit(page, 'state', fixture('wayland-portal'));
      },
      expect: `${home} .key-card .activation button[aria-checked="true"]`,
    },
    {
      name: 'Get Started pressed with Enter',
      snapshot: 'x11-altgr',
      setup: true,
      act: (page) => pressOn(page, `${step('welcome')} .step-main`),
      expect: `${step('languages')} h3`,
    },
    {
      name: 'Continue pressed with Enter',
      snapshot: 'x11-altgr',
      setup: true,
      go: (page) => onStep(page, 'languages'),
      act: (page) => pressOn(page, `${step('languages')} .step-main`),
      expect: `${step('model')} h3`,
    },
    {
      name: 'Back pressed with Enter',
      snapshot: 'x11-altgr',
      setup: true,
      go: (page) => onStep(page, 'model'),
      act: (page) => pressOn(page, `${step('model')} .step-back`),
      expect: `${step('languages')} h3`,
    },
    {
      name: 'Skip in the skip dialog',
      snapshot: 'x11-altgr',
      setup: true,
      act: async (page) => {
        await pressOn(page, `${step('welcome')} .step-skip`);
        await page.keyboard.press('Enter'); // on "Skip"
      },
      expect: `${home} h1`,
    },
    {
      name: 'Cancel in the skip dialog',
      snapshot: 'x11-altgr',
      setup: true,
      go: (page) => onStep(page, 'key'),
      act: async (page) => {
        await pressOn(page, `${step('key')} .step-skip`);
        await pressOn(page, '#skip-cancel');
      },
      expect: `${step('key')} .step-skip`,
    },
    {
      name: 'Escape in the skip dialog',
      snapshot: 'x11-altgr',
      setup: true,
      go: (page) => onStep(page, 'languages'),
      act: async (page) => {
        await pressOn(page, `${step('languages')} .step-skip`);
        await page.keyboard.press('Escape');
      },
      expect: `${step('languages')} .step-skip`,
    },
    {
      name: 'Start Using Fenro',
      snapshot: 'x11-altgr',
      setup: true,
      go: (page) => onStep(page, 'done'),
      act: (page) => pressOn(page, '#start-using'),
      expect: `${home} h1`,
    },
    {
      name: 'Set Up Fenro…',
      snapshot: 'x11-altgr',
      go: (page) => page.click('.nav-item[data-page="general"]'),
      act: (page) => pressOn(page, '#setup-again'),
      expect: '.setup-title',
    },
    {
      name: 'Model Settings…',
      snapshot: 'x11-altgr',
      act: (page) => pressOn(page, `${home} [data-go="dictation"]`),
      expect: '.page[data-page="dictation"] h1',
    },
    {
      name: 'Hotkeys…',
      snapshot: 'x11-altgr',
      go: (page) => page.click('.nav-item[data-page="dictation"]'),
      act: (page) => pressOn(page, '[data-go="hotkeys"]'),
      expect: '.page[data-page="hotkeys"] h1',
    },
    {
      name: "Try It's Clear",
      snapshot: 'x11-altgr',
      go: async (page) => {
        await page.fill('#try-field', 'some text');
      },
      act: (page) => pressOn(page, '#try-clear'),
      expect: '#try-field',
    },
    {
      name: 'Allow… once the state says allowed',
      snapshot: 'wayland-portal',
      go: (page) => page.click('.nav-item[data-page="dictation"]'),
      act: async (page) => {
        await pressOn(page, '#allow-typing');
        await emit(page, 'state', merge('wayland-portal', { linux: { typing: 'allowed' } }));
      },
      expect: '#insert-method',
    },
    {
      name: 'Sound › Test while the test runs',
      snapshot: 'x11-altgr',
      go: (page) => page.click('.nav-item[data-page="sound"]'),
      act: (page) => pressOn(page, '#test-mic'),
      expect: '#test-mic',
    },
  ];
  // One page for the whole table: each case starts from its snapshot, on
  // Home, or at the setup's first step, with the focus nowhere.
  const page = await openSettings(suite, 'x11-altgr');
  const problems = [];
  for (const c of cases) {
    await page.evaluate(() => document.activeElement && document.activeElement.blur());
    await emit(page, 'state', fixture(c.snapshot));
    await page.evaluate((setup) => {
      const click = (id) => document.getElementById(id).click();
      if (!document.getElementById('skip').hidden) click('skip-cancel');
      if (setup) click('setup-again');
      else if (!document.getElementById('setup').hidden) click('start-using');
      document.querySelector('.nav-item[data-page="home"]').click();
      document.activeElement.blur();
    }, !!c.setup);
    if (c.go) await c.go(page);
    await c.act(page);
    const f = await focusInfo(page);
    if (!(await focusMatches(page, c.expect))) problems.push(`${c.name}: the focus is on ${f.what}, not on ${c.expect}`);
    problems.push(...await tabsWork(page, c.name));
  }
  assert.deepEqual(problems, []);
  await suite.close(page);
});

test('Sound › Test: a running test ignores presses and ends with its result', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  await page.click('.nav-item[data-page="sound"]');
  await pressOn(page, '#test-mic');
  await page.keyboard.press('Enter');
  assert.equal((await calls(page, 'test_microphone')).length, 1, 'a second press during the test starts none');
  assert.equal(await page.locator('#test-mic').isDisabled(), true);
  await emit(page, 'mic-test', { device: 'Rear Mic (Onboard)', peak: 0.5, error: null, muted: false, volume: null });
  assert.equal(await page.locator('#test-mic').isEnabled(), true);
  assert.ok(await focusMatches(page, '#test-mic'));
  await suite.close(page);
});

test('skip dialog: holds the focus while open, and nothing behind it can be pressed', async () => {
  const page = await openSettings(suite, SETUP);
  await onStep(page, 'languages');
  await pressOn(page, `${step('languages')} .step-skip`);
  assert.ok(await focusMatches(page, '#skip-yes'));
  const order = [];
  for (const key of ['Shift+Tab', 'Shift+Tab', 'Shift+Tab', 'Tab', 'Tab']) {
    await page.keyboard.press(key);
    order.push(await page.evaluate(() => document.activeElement.id || document.activeElement.className));
  }
  assert.deepEqual(order, ['skip-cancel', 'skip-yes', 'skip-cancel', 'skip-yes', 'skip-cancel'], 'Tab cycles Skip and Cancel');
  // Whatever the focus tries, the step behind stays where it is.
  await page.evaluate(() => document.querySelector('.step[data-step="languages"] .step-main').focus());
  assert.ok(await focusMatches(page, '#skip *'), 'a control behind the dialog cannot take the focus');
  await page.keyboard.press('Enter');
  assert.equal(await page.locator(step('languages')).isVisible(), true, 'the setup did not move on');
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#skip').isHidden(), true);
  assert.ok(await focusMatches(page, `${step('languages')} .step-skip`));
  // Closed, the setup works again.
  await pressOn(page, `${step('languages')} .step-main`);
  assert.equal(await page.locator(step('model')).isVisible(), true);
  await suite.close(page);
});

// Shift+Tab as WebKitGTK delivers it: the key "Unidentified" (its keysym is
// ISO_Left_Tab), the code "Tab". Sent to the focused element; true when the
// page let the engine's own focus move go ahead.
function webkitShiftTab(page) {
  return page.evaluate(() => document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {
    key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true, cancelable: true,
  })));
}

const focusName = (page) => page.evaluate(() => {
  const e = document.activeElement;
  if (!e || e === document.body) return 'body';
  if (e.classList.contains('flyout-item')) return 'entry';
  return e.id || e.className.trim().split(/\s+/).join('.');
});

test('Shift+Tab in the form WebKitGTK gives it closes the menus and stays in the skip dialog', async () => {
  const menuOpen = (page) => page.locator('#flyout').isVisible();
  const cases = [
    { name: 'Other Options…', snap: 'x11-altgr', opener: '.page[data-page="home"] .other-options', focus: 'entry', back: 'glass.other-options' },
    { name: 'a language chip', snap: 'x11-altgr', opener: '.page[data-page="home"] .chip.add', focus: 'flyout-search', back: 'chip.add' },
    { name: 'the setup\'s add chip', snap: SETUP, step: 'languages', opener: `${step('languages')} .chip.add`, focus: 'flyout-search', back: 'chip.add' },
  ];
  for (const c of cases) {
    const page = await openSettings(suite, c.snap);
    if (c.step) await onStep(page, c.step);
    await pressOn(page, c.opener);
    assert.equal(await menuOpen(page), true, c.name);
    assert.equal(await focusName(page), c.focus, c.name);
    await webkitShiftTab(page);
    assert.equal(await menuOpen(page), false, `${c.name}: Shift+Tab closes the menu`);
    assert.equal(await focusName(page), c.back, `${c.name}: from its opener the engine moves on`);
    if (c.step) {
      // The next Enter acts on the control the user is on, not on the step.
      await page.keyboard.press('Enter');
      assert.equal(await page.locator(step(c.step)).isVisible(), true, `${c.name}: the step stays`);
    }
    await suite.close(page);
  }

  // A menu whose opener went away under it (the step moved on by script):
  // choosing in it leaves the focus at the step's heading, not on the body.
  {
    const page = await openSettings(suite, SETUP);
    await onStep(page, 'languages');
    await pressOn(page, `${step('languages')} .chip.add`);
    await page.evaluate(() => document.querySelector('.step[data-step="languages"] .step-main').click());
    await page.fill('#flyout-search', 'fre');
    await page.press('#flyout-search', 'Enter');
    assert.equal(await menuOpen(page), false);
    assert.deepEqual((await calls(page, 'save_settings')).pop().args.settings.languages.slice(-1), ['fr']);
    assert.equal(await page.evaluate(() => document.activeElement.tagName + ' ' + document.activeElement.textContent), 'H3 Your Speech Model');
    await suite.close(page);
  }

  // The skip dialog keeps the focus: Shift+Tab goes round its two buttons.
  const page = await openSettings(suite, SETUP);
  await onStep(page, 'languages');
  await pressOn(page, `${step('languages')} .step-skip`);
  const order = [];
  for (let i = 0; i < 3; i++) {
    assert.equal(await webkitShiftTab(page), false, 'the page moves the focus itself');
    order.push(await focusName(page));
  }
  assert.deepEqual(order, ['skip-cancel', 'skip-yes', 'skip-cancel']);
  await suite.close(page);
});

test('activation choice: one Tab stop, the arrows move and choose', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  const group = '.page[data-page="home"] .activation';
  const stops = () => page.locator(`${group} button`).evaluateAll((bs) => bs.filter((b) => b.tabIndex >= 0).map((b) => b.getAttribute('data-value')));
  assert.deepEqual(await stops(), ['tap-or-hold']);
  await page.focus(`${group} button[data-value="tap-or-hold"]`);
  const cases = [
    ['ArrowRight', 'on-press'],
    ['ArrowDown', 'while-held'],
    ['ArrowRight', 'tap-or-hold'],
    ['ArrowLeft', 'while-held'],
    ['ArrowUp', 'on-press'],
  ];
  for (const [key, value] of cases) {
    await page.keyboard.press(key);
    assert.ok(await focusMatches(page, `${group} button[data-value="${value}"]`), `${key} moves to ${value}`);
    assert.equal((await calls(page, 'save_settings')).pop().args.settings.activation, value, `${key} chooses ${value}`);
    await emit(page, 'state', merge('x11-altgr', { settings: { activation: value } }));
    assert.deepEqual(await stops(), [value], 'the chosen one is the only Tab stop');
    assert.ok(await focusMatches(page, `${group} button[data-value="${value}"]`), 'the render keeps the focus');
  }
  // Tab leaves the group at once.
  await page.keyboard.press('Tab');
  assert.ok(await focusMatches(page, `.page[data-page="home"] .other-options`));
  await suite.close(page);
});

test('command boxes: reached with Tab, their whole text selected for copying', async () => {
  const cases = [
    ['gnome-shortcut', '.page[data-page="hotkeys"] .shortcut-change', 'sudo usermod -aG input $USER'],
    ['manual', '.nav-item[data-page="hotkeys"]', '/opt/Fenro/bin/fenro --toggle'],
  ];
  for (const [snapshot, from, text] of cases) {
    const page = await openSettings(suite, snapshot);
    await page.click('.nav-item[data-page="hotkeys"]');
    await page.focus(from);
    // Tab until a command box takes the focus (it is a few stops on).
    for (let i = 0; i < 6 && !(await focusMatches(page, '.command-box')); i++) await page.keyboard.press('Tab');
    assert.ok(await focusMatches(page, '.page[data-page="hotkeys"] .command-box'), `${snapshot}: Tab reaches the command box`);
    assert.equal(await page.evaluate(() => window.getSelection().toString()), text, `${snapshot}: its text is selected`);
    await page.evaluate(() => window.getSelection().removeAllRanges());
    await page.keyboard.press('Control+A');
    assert.equal(await page.evaluate(() => window.getSelection().toString()), text, `${snapshot}: Ctrl+A selects the command only`);
    await suite.close(page);
  }
});

test('a menu whose opener a state event hides closes with it, and the focus goes on', async () => {
  const cases = [
    ['Other Options… when the key source becomes the portal', 'x11-altgr', '.page[data-page="hotkeys"] .other-options', 'wayland-portal'],
    ['Change… when the program reads the keys again', 'gnome-shortcut', '.page[data-page="hotkeys"] .shortcut-change', 'x11-altgr'],
  ];
  const page = await openSettings(suite, 'x11-altgr');
  await page.click('.nav-item[data-page="hotkeys"]');
  const problems = [];
  for (const [name, from, opener, to] of cases) {
    await emit(page, 'state', fixture(from));
    await pressOn(page, opener);
    assert.equal(await page.locator('#flyout').isVisible(), true, `${name}: the menu opened`);
    await emit(page, 'state', fixture(to));
    const left = await page.evaluate(() => {
      const f = document.getElementById('flyout');
      return f.hidden ? null : Math.round(f.getBoundingClientRect().left) + ',' + Math.round(f.getBoundingClientRect().top);
    });
    if (left !== null) problems.push(`${name}: the menu stays open at ${left}`);
    const f = await focusInfo(page);
    if (!f.alive || !(await focusMatches(page, '.page[data-page="hotkeys"] *'))) problems.push(`${name}: the focus is on ${f.what}`);
    problems.push(...await tabsWork(page, name));
  }
  assert.deepEqual(problems, []);
  await suite.close(page);
});

test('focus rings: whole around the setup steps\' controls, and the menu entry the keyboard is on', async () => {
  const page = await openSettings(suite, SETUP, { colorScheme: 'dark' });
  // The ring lies 2 px outside a control and is 2 px wide; the step scrolls
  // and clips whatever leaves its padding box.
  const cut = (selector) => page.evaluate((sel) => {
    const e = document.querySelector(sel);
    const stepBox = e.closest('.step');
    const clip = stepBox.getBoundingClientRect();
    const box = e.getBoundingClientRect();
    const out = [];
    if (box.left - 4 < clip.left + stepBox.clientLeft) out.push('left');
    if (box.top - 4 < clip.top + stepBox.clientTop) out.push('top');
    if (box.right + 4 > clip.left + stepBox.clientLeft + stepBox.clientWidth) out.push('right');
    if (box.bottom + 4 > clip.top + stepBox.clientTop + stepBox.clientHeight) out.push('bottom');
    return out;
  }, selector);
  await onStep(page, 'languages');
  const problems = [];
  for (const selector of [`${step('languages')} .step-back`, `${step('languages')} .chip`, `${step('languages')} .step-main`]) {
    const sides = await cut(selector);
    if (sides.length) problems.push(`${selector}: the ring is cut on the ${sides.join(', ')}`);
  }

  // The entry the keyboard is on stands out from the dark menu (3:1, as a
  // focus ring must), not only by a faint grey.
  await page.click(`${step('languages')} .step-main`);
  await page.click(`${step('model')} .step-main`);
  await pressOn(page, `${step('key')} .other-options`);
  const contrast = await page.evaluate(() => {
    const rgb = (text) => (text.match(/[\d.]+/g) || []).map(Number);
    const entry = document.activeElement;
    const menu = rgb(getComputedStyle(document.getElementById('flyout')).backgroundColor);
    const s = getComputedStyle(entry);
    let mark;
    if (s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) >= 1) mark = rgb(s.outlineColor);
    else mark = rgb(s.backgroundColor);
    const alpha = mark.length > 3 ? mark[3] : 1;
    const over = [0, 1, 2].map((i) => mark[i] * alpha + menu[i] * (1 - alpha));
    const lum = (c) => {
      const l = c.map((v) => {
        const x = v / 255;
        return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4);
      });
      return 0.2126 * l[0] + 0.7152 * l[1] + 0.0722 * l[2];
    };
    const [a, b] = [lum(over), lum(menu.slice(0, 3))].sort((x, y) => y - x);
    return { entry: entry.className, ratio: Math.round(((a + 0.05) / (b + 0.05)) * 10) / 10 };
  });
  assert.match(contrast.entry, /flyout-item/);
  if (contrast.ratio < 3) problems.push(`the keyboard's entry stands out at ${contrast.ratio}:1 only`);
  assert.deepEqual(problems, []);
  await suite.close(page);
});
