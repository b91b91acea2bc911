'use strict';
// The screenshots of both pages in one theme at the window's sizes, kept in
// FENRO_UI_SHOTS for a person to look at, with a few layout checks that hold
// whatever the pixels: the sidebar keeps its width and nothing spills
// sideways. One file per theme runs them, each with its own browser.
const assert = require('node:assert/strict');
const path = require('node:path');
const { openSettings, emit, merge } = require('./harness');

const SIZES = [
  ['normal', { width: 980, height: 700 }],
  ['smallest', { width: 760, height: 560 }],
  ['large', { width: 1280, height: 1024 }],
];

async function settingsShots(suite, dir, colorScheme) {
  for (const [sizeName, size] of SIZES) {
    const page = await openSettings(suite, merge('gpu-ready', { has_last: true }), { size, colorScheme });
    for (const name of ['home', 'dictation', 'hotkeys', 'sound', 'general', 'diagnostics']) {
      await page.click(`.nav-item[data-page="${name}"]`);
      const layout = await page.evaluate(() => {
        const content = document.getElementById('content');
        return {
          sidebar: document.querySelector('.sidebar').getBoundingClientRect().width,
          spill: content.scrollWidth - content.clientWidth,
        };
      });
      assert.equal(layout.sidebar, 232, `${name} ${sizeName}`);
      assert.ok(layout.spill <= 0, `${name} ${sizeName}: content spills ${layout.spill}px sideways`);
      if (name === 'sound') {
        const clear = await page.evaluate(() => {
          const title = document.querySelector('.mic-row .row-title').getBoundingClientRect();
          return document.getElementById('mic-control').getBoundingClientRect().left >= title.right;
        });
        assert.ok(clear, `${sizeName}: the microphone control keeps clear of its title`);
      }
      await page.screenshot({ path: path.join(dir, `settings-${name}-${sizeName}-${colorScheme}.png`) });
    }
    // Nothing in a card reaches past its edge, at either size.
    await page.click('.nav-item[data-page="home"]');
    const outside = await page.evaluate(() => {
      const out = [];
      for (const card of document.querySelectorAll('.page:not([hidden]) .card')) {
        const box = card.getBoundingClientRect();
        for (const e of card.querySelectorAll('button, .keycap, .chip, canvas')) {
          const r = e.getBoundingClientRect();
          if (r.width && (r.right > box.right + 0.5 || r.left < box.left - 0.5)) out.push(e.className || e.tagName);
        }
      }
      return out;
    });
    assert.deepEqual(outside, [], `${sizeName} ${colorScheme}`);
    await suite.close(page);
  }
  // The setup at its fixed size, and a flyout.
  const setup = await openSettings(suite, 'model-preparing', { size: { width: 620, height: 720 }, colorScheme });
  await setup.screenshot({ path: path.join(dir, `setup-welcome-${colorScheme}.png`) });
  for (let i = 0; i < 3; i++) await setup.click('[data-step]:visible .step-main');
  await setup.screenshot({ path: path.join(dir, `setup-key-${colorScheme}.png`) });
  await setup.click('[data-step]:visible .step-back');
  await setup.click('[data-step]:visible .step-back');
  await setup.locator('[data-step="languages"] .chip').first().click();
  await setup.screenshot({ path: path.join(dir, `setup-languages-menu-${colorScheme}.png`) });
  await suite.close(setup);
}

async function overlayShots(suite, dir, colorScheme) {
  const rec = { mode: 'recording', steps: [], key: 'Ctrl', key_name: 'Right Ctrl', key_verb: 'Tap', latched: true, note: null, escape: true };
  const page = await suite.open('overlay.html', { size: { width: 560, height: 124 }, colorScheme, clock: true });
  // The desktop behind the transparent window, for the picture only.
  await page.evaluate((dark) => {
    document.documentElement.style.background = dark ? '#2d2b33' : '#d9d7e0';
  }, colorScheme === 'dark');
  await emit(page, 'overlay', rec);
  for (let i = 0; i < 30; i++) {
    await emit(page, 'overlay', Object.assign({}, rec, { steps: [0.3 + 0.5 * Math.abs(Math.sin(i / 3))] }));
    await page.clock.runFor(34);
  }
  await page.screenshot({ path: path.join(dir, `overlay-recording-${colorScheme}.png`) });
  await emit(page, 'overlay', { mode: 'finishing', progress: 0.62 });
  await page.screenshot({ path: path.join(dir, `overlay-finishing-${colorScheme}.png`) });
  await emit(page, 'overlay', { mode: 'message', text: 'Copied: press Ctrl+V', icon: 'copied', problem: false });
  await page.screenshot({ path: path.join(dir, `overlay-message-${colorScheme}.png`) });
  await emit(page, 'overlay', Object.assign({}, rec, { latched: false, note: 'No microphone found · listening to a capture card whose name is far too long to fit into the note above the capsule' }));
  const cut = await page.evaluate(() => {
    const t = document.querySelector('#note .note-text');
    return t.scrollWidth > t.clientWidth && document.getElementById('note').getBoundingClientRect().width <= 540;
  });
  assert.ok(cut, 'a long note is cut with an ellipsis');
  await page.screenshot({ path: path.join(dir, `overlay-warning-${colorScheme}.png`) });
  await suite.close(page);
}

module.exports = { settingsShots, overlayShots };
