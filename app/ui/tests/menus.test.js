'use strict';
// The menus (languages, keys, desktop shortcut keys, microphones) worked from
// the keyboard, where the focus goes when they close, and how they keep to
// their openers while the page scrolls.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, openSettings, calls, merge } = require('./harness');

let suite;
before(async () => {
  suite = await new Suite().start();
});
after(async () => {
  await suite.stop();
});

// Where the focus is, said plainly: an entry of the menu by its label, a
// chip by its name, an element with an id by it, else a button by its text.
function focus(page) {
  return page.evaluate(() => {
    const e = document.activeElement;
    if (!e || e === document.body) return 'nothing';
    if (e.classList.contains('flyout-item')) return 'entry ' + e.querySelector('.flyout-label').textContent;
    if (e.classList.contains('chip')) return 'chip ' + (e.querySelector('.chip-name') || e).textContent.trim();
    return e.id || e.tagName.toLowerCase() + ' ' + e.textContent.trim();
  });
}

async function menuOpen(page) {
  return page.locator('#flyout').isVisible();
}

// The entry assistive tools are told is active: the focused entry, or the
// one the search field names.
function active(page) {
  return page.evaluate(() => {
    const search = document.getElementById('flyout-search');
    const id = document.activeElement === search ? search.getAttribute('aria-activedescendant') : document.activeElement.id;
    const label = id && document.getElementById(id) && document.getElementById(id).querySelector('.flyout-label');
    return label ? label.textContent : null;
  });
}

const saved = async (page) => (await calls(page, 'save_settings')).map((c) => c.args.settings);

test('menus: worked from the keyboard, and the focus goes back to their openers', async () => {
  const page = await openSettings(suite, merge('x11-altgr', { settings: { languages: ['de'] } }));
  const home = '.page[data-page="home"]';

  // Other Options…: opened with Enter, the focus on the chosen key's entry.
  await page.focus(`${home} .other-options`);
  await page.keyboard.press('Enter');
  assert.equal(await menuOpen(page), true);
  assert.equal(await focus(page), 'entry Right Ctrl');
  const roles = await page.evaluate(() => ({
    list: document.getElementById('flyout-list').getAttribute('role'),
    entries: Array.from(document.querySelectorAll('#flyout-list .flyout-item')).map((r) => r.getAttribute('role') + ':' + r.getAttribute('aria-checked')).slice(0, 2),
    opener: document.querySelector('.page[data-page="home"] .other-options').getAttribute('aria-expanded'),
  }));
  assert.deepEqual(roles, { list: 'menu', entries: ['menuitemradio:true', 'menuitemradio:false'], opener: 'true' });
  // Down moves through the entries, not the page; Up wraps round to the end.
  const scrolled = () => page.evaluate(() => document.getElementById('content').scrollTop);
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('ArrowDown');
  assert.equal(await focus(page), 'entry Right Shift');
  assert.equal(await scrolled(), 0, 'Down leaves the page where it was');
  await page.keyboard.press('Home');
  await page.keyboard.press('ArrowUp');
  assert.equal(await focus(page), 'entry F12');
  assert.equal(await active(page), 'F12');
  // Esc closes it and the focus is back on Other Options….
  await page.keyboard.press('Escape');
  assert.equal(await menuOpen(page), false);
  assert.equal(await focus(page), 'button Other Options…');
  assert.equal(await page.locator(`${home} .other-options`).getAttribute('aria-expanded'), 'false');
  // Choosing with Enter saves the key and puts the focus back on the opener.
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  await page.keyboard.press('Enter');
  assert.equal(await menuOpen(page), false);
  assert.equal((await saved(page)).pop().hotkey, 'right-alt');
  assert.equal(await focus(page), 'button Other Options…');
  // Tab never reaches what lies behind the menu: it closes it and goes on
  // from the opener, as if the menu had not been open.
  await page.keyboard.press('Enter');
  await page.keyboard.press('Tab');
  assert.equal(await menuOpen(page), false);
  assert.equal(await focus(page), 'chip German', 'the next control after Other Options…');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focus(page), 'button Other Options…');

  // The language menu: the focus in its search field, the first entry active.
  await page.focus(`${home} .chip.add`);
  await page.keyboard.press('Enter');
  assert.equal(await focus(page), 'flyout-search');
  assert.deepEqual(await page.evaluate(() => ({
    field: document.getElementById('flyout-search').getAttribute('role'),
    list: document.getElementById('flyout-list').getAttribute('role'),
    entry: document.querySelector('#flyout-list .flyout-item').getAttribute('role'),
  })), { field: 'combobox', list: 'listbox', entry: 'option' });
  await page.keyboard.type('fre');
  assert.equal(await active(page), 'French');
  await page.keyboard.press('Tab');
  assert.equal(await menuOpen(page), false, 'Tab leaves the search');
  assert.equal(await focus(page), 'button Model Settings…', 'past the add chip, not into the menu');
  await page.keyboard.press('Shift+Tab');
  assert.equal(await focus(page), 'chip Add a second language');
  await page.keyboard.press('Enter');
  await page.keyboard.type('fre');
  // Enter chooses: the language is added and its new chip has the focus.
  await page.keyboard.press('Enter');
  assert.equal(await menuOpen(page), false);
  assert.deepEqual((await saved(page)).pop().languages, ['de', 'fr']);
  assert.equal(await focus(page), 'chip French');
  // Tab from there reaches the next control, not a hidden field.
  await page.keyboard.press('Tab');
  assert.equal(await focus(page), 'chip Add a third language');
  // Up and Down move the active entry while the focus stays in the field.
  await page.keyboard.press('Enter');
  await page.keyboard.type('nor');
  assert.equal(await active(page), 'Norwegian');
  await page.keyboard.press('ArrowDown');
  assert.equal(await active(page), 'Norwegian Nynorsk');
  assert.equal(await focus(page), 'flyout-search');
  await page.keyboard.press('ArrowDown');
  assert.equal(await active(page), 'Norwegian', 'round to the first');
  await page.keyboard.press('ArrowUp');
  await page.keyboard.press('Enter');
  assert.deepEqual((await saved(page)).pop().languages, ['de', 'fr', 'nn']);
  assert.equal(await focus(page), 'chip Norwegian Nynorsk');
  // A changed language: Esc puts the focus back on its chip.
  await page.keyboard.press('Shift+Tab');
  await page.keyboard.press('Enter');
  assert.equal(await focus(page), 'flyout-search');
  await page.keyboard.press('Escape');
  assert.equal(await focus(page), 'chip French');

  // A press outside on nothing that takes the focus: back to the opener.
  await page.click('.nav-item[data-page="sound"]');
  await page.focus('#mic-control');
  await page.keyboard.press('Space');
  assert.equal(await focus(page), 'entry Automatic');
  await page.mouse.click(600, 40);
  assert.equal(await menuOpen(page), false);
  await page.waitForFunction(() => document.activeElement && document.activeElement.id === 'mic-control');
  // A microphone chosen with the keyboard.
  await page.keyboard.press('Enter');
  await page.keyboard.press('ArrowDown');
  const label = await active(page);
  await page.keyboard.press('Enter');
  assert.equal(await focus(page), 'mic-control');
  assert.notEqual((await saved(page)).pop().microphone, null, `chose ${label}`);
  await suite.close(page);
});

test('menus: the keyboard keeps its entry when the open menu is rebuilt', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  await page.click('.nav-item[data-page="sound"]');
  await page.focus('#mic-control');
  await page.keyboard.press('Enter');
  await page.keyboard.press('End');
  const last = await active(page);
  assert.equal(last, 'Capture Card (1) Audio', 'End goes to the last entry');
  // The list is loaded again every 10 s and on window focus.
  await page.evaluate(() => window.dispatchEvent(new Event('focus')));
  await page.waitForFunction(() => window.__test.names().filter((n) => n === 'list_microphones').length === 2);
  // The answer is handled in the task that asked: one more task and the
  // rebuild is done, however slow the machine.
  await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
  assert.equal(await menuOpen(page), true);
  assert.equal(await active(page), last);
  await suite.close(page);
});

test('language search: a line says when no language matches', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  await page.click('.page[data-page="home"] .chip.add');
  const empty = () => page.evaluate(() => {
    const line = document.getElementById('flyout-empty');
    return line && line.getBoundingClientRect().height > 0 ? line.textContent : null;
  });
  assert.equal(await empty(), null);
  await page.fill('#flyout-search', 'qqq');
  assert.equal(await empty(), 'No language matches.');
  assert.equal(await page.locator('#flyout-list .flyout-item').count(), 0);
  await page.keyboard.press('Enter');
  assert.equal(await menuOpen(page), true, 'Enter with nothing listed chooses nothing');
  await page.fill('#flyout-search', 'fin');
  assert.equal(await empty(), null);
  assert.equal(await page.locator('#flyout-list .flyout-item').count(), 1);
  assert.equal((await calls(page, 'save_settings')).length, 0);
  await suite.close(page);
});

// Waits until the content column has stood still for a few frames.
function settled(page) {
  return page.evaluate(() => new Promise((resolve) => {
    const content = document.getElementById('content');
    let last = content.scrollTop;
    let still = 0;
    const tick = () => {
      still = content.scrollTop === last ? still + 1 : 0;
      last = content.scrollTop;
      if (still >= 5) resolve();
      else requestAnimationFrame(tick);
    };
    requestAnimationFrame(tick);
  }));
}

test('menus: stay on their openers while the page scrolls, and close once the opener has gone', async () => {
  const size = { width: 760, height: 560 };
  const cases = [
    { name: 'Other Options… on Home', go: 'home', opener: '.page[data-page="home"] .other-options' },
    { name: 'a language chip on Home', go: 'home', opener: '.page[data-page="home"] .chip' },
  ];
  for (const c of cases) {
    const page = await openSettings(suite, merge('model-preparing', { settings: { setup_done: true } }), { size });
    await page.click(`.nav-item[data-page="${c.go}"]`);
    // The opener in the middle of the window, with room to scroll both ways.
    await page.locator(c.opener).first().evaluate((e) => {
      document.getElementById('content').scrollTop += e.getBoundingClientRect().top - 240;
    });
    await page.locator(c.opener).first().click();
    const gap = () => page.evaluate((sel) => {
      const a = document.querySelector(sel).getBoundingClientRect();
      const f = document.getElementById('flyout').getBoundingClientRect();
      return { top: Math.round(a.top), below: Math.round(f.top - a.bottom), above: Math.round(a.top - f.bottom), left: Math.round(f.left - a.left), right: Math.round(f.right - a.right) };
    }, c.opener);
    const opened = await gap();
    assert.ok(opened.left === 0 || opened.right === 0, `${c.name}: ${JSON.stringify(opened)}`);
    assert.ok(opened.below === 4 || opened.above === 4, `${c.name}: ${JSON.stringify(opened)}`);
    // The wheel over the page's margin, away from the menu.
    for (const dy of [100, -200]) {
      await page.mouse.move(256, 540);
      await page.mouse.wheel(0, dy);
      await settled(page);
      const now = await gap();
      assert.notEqual(now.top, opened.top, `${c.name}: the page scrolled by ${dy}`);
      assert.equal(await menuOpen(page), true, `${c.name}: open after ${dy}`);
      assert.ok(now.left === opened.left && now.right === opened.right, `${c.name}: after ${dy}: ${JSON.stringify(now)}`);
      assert.ok(now.below === 4 || now.above === 4, `${c.name}: after scrolling ${dy}: ${JSON.stringify(now)}`);
    }
    // Scrolled out of the column's view: the menu closes, the focus stays
    // with the opener and the page where the user scrolled it.
    const scrollTop = await page.evaluate((sel) => {
      const content = document.getElementById('content');
      const a = document.querySelector(sel).getBoundingClientRect();
      const down = content.scrollHeight - content.clientHeight - content.scrollTop;
      content.scrollTop += down >= a.bottom + 10 ? a.bottom + 10 : -(innerHeight - a.top + 10);
      return content.scrollTop;
    }, c.opener);
    await page.waitForFunction(() => document.getElementById('flyout').hidden);
    assert.equal(await page.evaluate(() => document.getElementById('content').scrollTop), scrollTop);
    await suite.close(page);
  }
});
