'use strict';
// The settings window's Home while it loads: the look before the first
// snapshot against the look after it, in both themes and at the window's three
// sizes (smallest, normal, large): nothing moves.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, FONT_SETS, fixture } = require('./harness');

// One browser per font set: the sizes hold whatever font `system-ui` is.
const suites = [];
before(async () => {
  for (const fonts of Object.keys(FONT_SETS)) suites.push([fonts, await new Suite().start({ fonts })]);
});
after(async () => {
  for (const [, suite] of suites) await suite.stop();
});

const SIZES = [
  ['smallest', { width: 760, height: 560 }],
  ['normal', { width: 980, height: 700 }],
  ['large', { width: 1280, height: 1024 }],
];
const THEMES = ['light', 'dark'];

test('loading look: neutral shapes of the controls\' size, nothing moves when the snapshot arrives', async () => {
  for (const [fonts, suite] of suites) {
    for (const colorScheme of THEMES) {
      for (const [sizeName, size] of SIZES) {
        const page = await suite.open('index.html', {
          size, colorScheme,
          answers: { get_state: { hold: true }, list_microphones: { value: fixture('mics-usual') } },
        });
        const look = () => page.evaluate(() => {
          const home = document.querySelector('.page[data-page="home"]');
          const visible = (e) => e.getBoundingClientRect().width > 0;
          return {
            cards: Array.from(home.querySelectorAll('.card')).filter(visible).map((c) => Math.round(c.getBoundingClientRect().top)),
            icons: Array.from(home.querySelectorAll('.how-to .icon, .model-line .icon'))
              .filter((e) => e.checkVisibility({ visibilityProperty: true })).length,
            picker: Math.round(home.querySelector('.key-picker').getBoundingClientRect().height),
            chips: Math.round(home.querySelector('.chips').getBoundingClientRect().height),
          };
        });
        const loading = await look();
        assert.equal(loading.icons, 0, 'no lone icons before the snapshot');
        await page.evaluate((s) => window.__test.release('get_state', true, s), fixture('gpu-ready'));
        await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
        const loaded = await look();
        assert.deepEqual(
          { cards: loading.cards, picker: loading.picker, chips: loading.chips },
          { cards: loaded.cards, picker: loaded.picker, chips: loaded.chips },
          `${fonts} ${sizeName} ${colorScheme}`);
        assert.equal(loaded.icons, 2, 'the how-to and model line have their icons');
        await suite.close(page);
      }
    }
  }
});

test('no jumps: the first character in Try It, the first status in the sidebar', async () => {
  for (const [fonts, suite] of suites) {
    for (const colorScheme of THEMES) {
      for (const [sizeName, size] of SIZES) {
        const page = await suite.open('index.html', {
          size, colorScheme,
          answers: { get_state: { hold: true }, list_microphones: { value: fixture('mics-usual') } },
        });
        const where = () => page.evaluate(() => {
          const box = (id) => {
            const r = document.getElementById(id).getBoundingClientRect();
            return [Math.round(r.left), Math.round(r.top)];
          };
          const head = document.querySelector('.try-card .card-head').getBoundingClientRect().height;
          return { status: box('status-text'), field: box('try-field'), wave: box('try-wave'), head };
        });
        const loading = await where();
        await page.evaluate((s) => window.__test.release('get_state', true, s), fixture('gpu-ready'));
        await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
        const loaded = await where();
        assert.deepEqual(loaded.status, loading.status, `${fonts} ${sizeName} ${colorScheme}: the status text moves when the status arrives`);
        await page.focus('#try-field');
        await page.keyboard.insertText('H');
        assert.equal(await page.locator('#try-clear').isVisible(), true);
        const typed = await where();
        assert.deepEqual({ field: typed.field, wave: typed.wave, head: typed.head }, { field: loaded.field, wave: loaded.wave, head: loaded.head },
          `${fonts} ${sizeName} ${colorScheme}: Try It moves with its first character`);
        await suite.close(page);
      }
    }
  }
});
