'use strict';
// The Dictation page's graphics card while the settings window loads: the
// speed line is two lines or one by the window's width and the font; its
// usual text stands in, so the card keeps its box at the widths where the
// line wraps or just does not, under each font set.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, FONT_SETS, fixture, openLoading } = require('./harness');

const suites = [];
before(async () => {
  for (const fonts of Object.keys(FONT_SETS)) suites.push([fonts, await new Suite().start({ fonts })]);
});
after(async () => {
  for (const [, suite] of suites) await suite.stop();
});

test('loading look: the graphics card keeps its box where its speed line wraps', async () => {
  for (const [fonts, suite] of suites) {
    for (const width of [800, 820, 838, 860]) {
      const page = await openLoading(suite, { size: { width, height: 700 } });
      await page.click('.nav-item[data-page="dictation"]');
      const box = () => page.evaluate(() => {
        const r = document.getElementById('gpu-card').getBoundingClientRect();
        return [Math.round(r.top), Math.round(r.height)];
      });
      const loading = await box();
      await page.evaluate((s) => window.__test.release('get_state', true, s), fixture('gpu-ready'));
      await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
      assert.deepEqual(await box(), loading, `${fonts} ${width}: the graphics card's box`);
      await suite.close(page);
    }
  }
});
