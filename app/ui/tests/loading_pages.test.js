'use strict';
// The settings window's other pages while it loads: the look before the first
// snapshot against the look after it, in both themes and at the window's three
// sizes (smallest, normal, large): nothing moves, nothing offered goes again.
// The page waits unseen for its first state; its loading look shows only
// when the answer is slow or fails, as here.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, FONT_SETS, fixture, openLoading } = require('./harness');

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

test('loading look on every page: the final sizes, no ways that go, no live switch', async () => {
  for (const [fonts, suite] of suites) {
    for (const colorScheme of THEMES) {
      for (const [sizeName, size] of SIZES) {
        const page = await openLoading(suite, { size, colorScheme });
        const names = ['dictation', 'hotkeys', 'sound', 'general', 'diagnostics'];
        const look = async () => {
          const out = {};
          for (const name of names) {
            await page.click(`.nav-item[data-page="${name}"]`);
            out[name] = await page.evaluate((n) => {
              const section = document.querySelector(`.page[data-page="${n}"]`);
              const visible = (e) => e.getBoundingClientRect().height > 0;
              const switches = Array.from(section.querySelectorAll('.switch')).filter(visible);
              return {
                cards: Array.from(section.querySelectorAll('.card')).filter(visible).map((c) => {
                  const r = c.getBoundingClientRect();
                  return [Math.round(r.top), Math.round(r.height)];
                }),
                ways: Array.from(section.querySelectorAll('.way, .ways-rows .row')).filter(visible).map((w) => w.querySelector('.way-title, .row-title').textContent),
                liveSwitches: switches.filter((s) => getComputedStyle(s, '::after').visibility !== 'hidden').length,
                words: Array.from(section.querySelectorAll('.switch-word')).filter((w) => getComputedStyle(w).visibility !== 'hidden').length,
                labels: Array.from(section.querySelectorAll('.mic-label')).map((l) => Math.round(l.getBoundingClientRect().left)),
              };
            }, name);
          }
          return out;
        };
        const loading = await look();
        for (const name of names) {
          assert.equal(loading[name].liveSwitches + loading[name].words, 0, `${fonts} ${name} ${sizeName} ${colorScheme}: a switch looks live before the snapshot`);
        }
        await page.click('.nav-item[data-page="dictation"]');
        await page.evaluate((s) => window.__test.release('get_state', true, s), fixture('gpu-ready'));
        await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
        const loaded = await look();
        for (const name of names) {
          assert.deepEqual(loading[name].ways, loaded[name].ways, `${fonts} ${name} ${sizeName} ${colorScheme}: the ways`);
          assert.deepEqual(loading[name].cards, loaded[name].cards, `${fonts} ${name} ${sizeName} ${colorScheme}: the cards move`);
          assert.deepEqual(loading[name].labels, loaded[name].labels, `${fonts} ${name} ${sizeName} ${colorScheme}: the microphone's label moves`);
        }
        await suite.close(page);
      }
    }
  }
});
