'use strict';
// The settings window's Home while it loads: the look before the first
// snapshot against the look after it, in both themes and at the window's three
// sizes (smallest, normal, large): nothing moves.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, fixture, emit, merge } = require('./harness');

let suite;
before(async () => {
  suite = await new Suite().start();
});
after(async () => {
  await suite.stop();
});

const SIZES = [
  ['smallest', { width: 760, height: 560 }],
  ['normal', { width: 980, height: 700 }],
  ['large', { width: 1280, height: 1024 }],
];
const THEMES = ['light', 'dark'];

test('loading look: neutral shapes of the controls\' size, nothing moves when the snapshot arrives', async () => {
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
          icons: Array.from(home.querySelectorAll('.how-to .icon, .model-line .icon')).filter(visible).length,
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
        `${sizeName} ${colorScheme}`);
      assert.equal(loaded.icons, 2, 'the how-to and model line have their icons');
      await suite.close(page);
    }
  }
});

test('no jumps: the first character in Try It, the first status in the sidebar', async () => {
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
      assert.deepEqual(loaded.status, loading.status, `${sizeName} ${colorScheme}: the status text moves when the status arrives`);
      await page.focus('#try-field');
      await page.keyboard.insertText('H');
      assert.equal(await page.locator('#try-clear').isVisible(), true);
      const typed = await where();
      assert.deepEqual({ field: typed.field, wave: typed.wave, head: typed.head }, { field: loaded.field, wave: loaded.wave, head: loaded.head },
        `${sizeName} ${colorScheme}: Try It moves with its first character`);
      await suite.close(page);
    }
  }
});

test('first look: the page shows whole with its first state, no card of Home changes as it comes', async () => {
  const SMALLEST = { width: 760, height: 560 };
  const cases = [
    ['two languages', SMALLEST, merge('gpu-ready', { settings: { languages: ['de', 'en'] } })],
    ['three long language names', SMALLEST, merge('gpu-ready', { settings: { languages: ['nn', 'lb', 'ht'] } })],
    ['the model still downloading', SMALLEST, merge('model-preparing', { settings: { setup_done: true } })],
    ['any language', { width: 980, height: 700 }, merge('gpu-ready', { settings: { languages: [] } })],
  ];
  for (const [name, size, snapshot] of cases) {
    // The clock stands still: the page shows only what it shows before its
    // wait for a slow answer ends.
    const page = await suite.open('index.html', {
      size, clock: true,
      answers: { get_state: { hold: true }, list_microphones: { value: fixture('mics-usual') } },
    });
    const seen = () => page.evaluate(() => Array.from(document.querySelectorAll('.page[data-page="home"] .card'))
      .filter((c) => c.checkVisibility({ visibilityProperty: true }))
      .map((c) => {
        const r = c.getBoundingClientRect();
        return `${c.querySelector('h2').textContent} ${Math.round(r.top)}+${Math.round(r.height)}`;
      }));
    await page.waitForFunction(() => window.__test.names().includes('get_state'));
    const before = await seen();
    await page.evaluate((s) => window.__test.release('get_state', true, s), snapshot);
    await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
    const after = await seen();
    assert.deepEqual(before.filter((card) => !after.includes(card)), [], `${name}: a card seen before the state changes its box (after: ${after.join(', ')})`);
    assert.ok(after.some((card) => card.startsWith('Languages ')), `${name}: Home shows with the first state`);
    await suite.close(page);
  }

  // An answer that fails brings no state: the loading look shows at once,
  // and the first "state" event fills it.
  const page = await suite.open('index.html', {
    size: SMALLEST, clock: true,
    answers: { get_state: { error: 'no state' }, list_microphones: { value: fixture('mics-usual') } },
  });
  await page.waitForFunction(() => document.getElementById('status-text').checkVisibility({ visibilityProperty: true }));
  assert.equal(await page.locator('#status-text').textContent(), 'Starting…');
  await emit(page, 'state', fixture('gpu-ready'));
  assert.equal(await page.locator('#status-text').textContent(), 'Model ready');
  await suite.close(page);
});
