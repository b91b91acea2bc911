'use strict';
// The settings window as it is seen, its controls: menus against their
// anchors, Try It's field and wave, the setup's dialog, the logo, the language
// chips and the focus rings, in both themes.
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

const THEMES = ['light', 'dark'];

// The flyout's box against its anchor's: it sits 4 px below or 4 px above.
async function flyoutGap(page, anchor) {
  return page.evaluate((sel) => {
    const a = document.querySelector(sel).getBoundingClientRect();
    const f = document.getElementById('flyout').getBoundingClientRect();
    return { below: f.top - a.bottom, above: a.top - f.bottom, height: f.height, fits: f.top >= 0 && f.bottom <= innerHeight };
  }, anchor);
}

test('flyout: stays against its anchor while its list is filtered', async () => {
  for (const colorScheme of THEMES) {
    const page = await openSettings(suite, 'x11-altgr', { size: { width: 980, height: 700 }, colorScheme });
    // The add chip low in the window, as it is under a long list of languages.
    await page.evaluate(() => {
      const row = document.querySelector('.page[data-page="home"] .chips');
      row.style.position = 'fixed';
      row.style.left = '300px';
      row.style.top = '560px';
    });
    const add = '.page[data-page="home"] .chip.add';
    await page.click(add);
    const open = await flyoutGap(page, add);
    assert.ok(Math.abs(open.above - 4) < 0.5, `opens above its chip: ${JSON.stringify(open)}`);
    // Fewer rows, then none, then all again: each time the menu meets the
    // chip on the side it opened on, so that the field typed in stays put.
    const field = await page.locator('#flyout-search').boundingBox();
    for (const query of ['g', 'ge', 'ger', 'zzzz', '']) {
      await page.fill('#flyout-search', query);
      const gap = await flyoutGap(page, add);
      assert.ok(Math.abs(gap.above - 4) < 0.5 && gap.fits, `"${query}": ${JSON.stringify(gap)}`);
      const moved = await page.locator('#flyout-search').boundingBox();
      if (query === '') assert.equal(moved.y, field.y, 'the search field is back where it was');
      if (query === 'ger') {
        assert.ok(gap.height < open.height, 'the filtered menu is shorter');
      }
    }
    await suite.close(page);
  }
});

test('flyout: the longest key menu (11 keys) shows without a scroll bar', async () => {
  const page = await openSettings(suite, merge('x11-altgr', { settings: { hotkey: 'f12' } }), { size: { width: 1280, height: 1024 } });
  await page.click('.nav-item[data-page="hotkeys"]');
  await page.click('.page[data-page="hotkeys"] .other-options');
  const list = await page.evaluate(() => {
    const l = document.getElementById('flyout-list');
    return { rows: l.querySelectorAll('.flyout-item').length, scroll: l.scrollHeight - l.clientHeight };
  });
  assert.deepEqual(list, { rows: 11, scroll: 0 });
  await suite.close(page);
});

test('Try It: the field grows with its text from 72 to 160 px, then scrolls to the newest line', async () => {
  for (const colorScheme of THEMES) {
    const page = await openSettings(suite, 'gpu-ready', { size: { width: 980, height: 700 }, colorScheme });
    const field = page.locator('#try-field');
    const measure = () => field.evaluate((f) => ({
      height: f.getBoundingClientRect().height,
      hidden: f.scrollHeight - f.clientHeight,
      atBottom: f.scrollTop + f.clientHeight >= f.scrollHeight - 1,
    }));
    // Lines arrive as inserted text does: typed at the end of the field.
    const cases = [
      [1, (m) => m.height === 72 && m.hidden === 0],
      [3, (m) => m.height > 72 && m.height < 160 && m.hidden === 0],
      [8, (m) => m.height === 160 && m.hidden > 0 && m.atBottom],
    ];
    for (const [lines, holds] of cases) {
      await field.fill('');
      await field.focus();
      await page.keyboard.insertText(Array.from({ length: lines }, (_, i) => `line ${i + 1}`).join('\n'));
      const m = await measure();
      assert.ok(holds(m), `${lines} lines: ${JSON.stringify(m)}`);
    }
    await page.click('#try-clear');
    assert.equal((await measure()).height, 72, 'an emptied field is back to its least height');
    await suite.close(page);
  }
});

test('setup: the skip dialog offers two equal buttons', async () => {
  for (const colorScheme of THEMES) {
    const page = await openSettings(suite, 'model-preparing', { size: { width: 620, height: 720 }, colorScheme });
    await page.click('[data-step]:visible .step-skip');
    const boxes = await page.evaluate(() => ['skip-yes', 'skip-cancel'].map((id) => {
      const r = document.getElementById(id).getBoundingClientRect();
      return [Math.round(r.width), Math.round(r.height)];
    }));
    assert.deepEqual(boxes[0], boxes[1], `Skip and Cancel: ${JSON.stringify(boxes)}`);
    await suite.close(page);
  }
});

// Mean relative luminance of a region of the rendered window.
async function luminance(page, clip) {
  const png = (await page.screenshot({ clip })).toString('base64');
  return page.evaluate(async (data) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + data;
    await img.decode();
    const c = document.createElement('canvas');
    c.width = img.width;
    c.height = img.height;
    const g = c.getContext('2d');
    g.drawImage(img, 0, 0);
    const px = g.getImageData(0, 0, c.width, c.height).data;
    const lin = (v) => (v <= 0.04045 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4);
    let sum = 0;
    for (let i = 0; i < px.length; i += 4) {
      sum += 0.2126 * lin(px[i] / 255) + 0.7152 * lin(px[i + 1] / 255) + 0.0722 * lin(px[i + 2] / 255);
    }
    return sum / (px.length / 4);
  }, png);
}

test('logo: its tile stands out from the sidebar in both themes', async () => {
  for (const colorScheme of THEMES) {
    const page = await openSettings(suite, 'gpu-ready', { size: { width: 980, height: 700 }, colorScheme });
    const logo = await page.locator('.brand img').boundingBox();
    // The tile away from its letter (its lower left), and the sidebar under the brand.
    const tile = await luminance(page, { x: logo.x + 3, y: logo.y + logo.height - 7, width: 4, height: 4 });
    const ground = await luminance(page, { x: logo.x, y: logo.y + logo.height + 4, width: logo.width, height: 6 });
    const ratio = (Math.max(tile, ground) + 0.05) / (Math.min(tile, ground) + 0.05);
    assert.ok(ratio >= 3, `${colorScheme}: contrast ${ratio.toFixed(2)} (tile ${tile.toFixed(3)}, sidebar ${ground.toFixed(3)})`);
    await suite.close(page);
  }
});

test('Try It: the still wave is drawn when Home shows after a resize on another page', async () => {
  const page = await openSettings(suite, 'gpu-ready', { size: { width: 980, height: 700 } });
  await page.click('.nav-item[data-page="dictation"]');
  for (const size of [{ width: 760, height: 560 }, { width: 1280, height: 1024 }]) {
    await page.setViewportSize(size);
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    await page.click('.nav-item[data-page="home"]');
    await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
    const canvas = await page.evaluate(() => {
      const c = document.getElementById('try-wave');
      const lit = c.width > 0 && c.getContext('2d').getImageData(0, 0, c.width, c.height).data.some((v) => v > 0);
      return { width: c.width, wanted: Math.round(c.getBoundingClientRect().width * devicePixelRatio), lit };
    });
    assert.ok(canvas.width > 0 && canvas.width === canvas.wanted && canvas.lit, `${size.width}: ${JSON.stringify(canvas)}`);
    await page.click('.nav-item[data-page="dictation"]');
  }
  await suite.close(page);
});

test('languages: a chip is removed from the keyboard, and the focus stays in its row', async () => {
  const page = await openSettings(suite, merge('x11-altgr', { settings: { languages: ['de', 'en', 'fr'] } }));
  const chips = '.page[data-page="home"] .chip';
  // Tab reaches the chips; the one that can go says how.
  const names = await page.locator(chips).evaluateAll((cs) => cs.map((c) => [c.querySelector('.chip-name').textContent, c.getAttribute('aria-keyshortcuts'), c.tabIndex]));
  assert.deepEqual(names, [['German', null, 0], ['English', 'Delete Backspace', 0], ['French', 'Delete Backspace', 0]]);
  await page.focus(`${chips}:nth-child(2)`);
  await page.keyboard.press('Delete');
  let sent = await calls(page, 'save_settings');
  assert.deepEqual(sent.map((c) => c.args.settings.languages), [['de', 'fr']]);
  assert.deepEqual(await page.locator(chips).evaluateAll((cs) => cs.map((c) => (c.querySelector('.chip-name') || c).textContent)),
    ['German', 'French', 'Add a third language']);
  assert.equal(await page.evaluate(() => document.activeElement.querySelector('.chip-name').textContent), 'French',
    'the focus moves to the chip that took its place');
  await page.keyboard.press('Backspace');
  sent = await calls(page, 'save_settings');
  assert.deepEqual(sent.map((c) => c.args.settings.languages), [['de', 'fr'], ['de']]);
  // The main language stays: Delete on it does nothing.
  await page.focus(`${chips}:nth-child(1)`);
  await page.keyboard.press('Delete');
  assert.equal((await calls(page, 'save_settings')).length, 2);
  await suite.close(page);
});

test('focus rings: for the keyboard only, the native selection included', async () => {
  for (const colorScheme of THEMES) {
    const page = await openSettings(suite, 'x11-altgr', { colorScheme });
    await page.click('.nav-item[data-page="dictation"]');
    const ring = () => page.evaluate(() => {
      const e = document.activeElement;
      const s = getComputedStyle(e);
      return { id: e.id || e.className, ring: s.outlineStyle !== 'none' && parseFloat(s.outlineWidth) > 0 };
    });
    // Picked with the mouse (pressed on its row's title, which keeps this
    // engine's own menu closed). WebKitGTK then counts the selection as
    // focused for the keyboard; the focus option makes this engine do the same.
    await page.click('#insert-detail');
    assert.equal(await page.evaluate(() => document.activeElement.id), 'insert-method');
    await page.selectOption('#insert-method', 'type');
    await page.evaluate(() => document.getElementById('insert-method').focus({ focusVisible: true }));
    assert.deepEqual(await ring(), { id: 'insert-method', ring: false }, `${colorScheme}: after a mouse pick`);
    // The keyboard brings the rings back.
    await page.keyboard.press('Shift+Tab');
    assert.deepEqual(await ring(), { id: 'chip add', ring: true }, `${colorScheme}: after Shift+Tab`);
    await suite.close(page);
  }
});
