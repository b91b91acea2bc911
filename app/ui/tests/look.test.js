'use strict';
// The settings window as it is seen: geometry that holds in both themes and at
// the window's three sizes (smallest, normal, large). Each case also leaves a
// screenshot in FENRO_UI_SHOTS for a person to look at.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const path = require('node:path');
const { Suite, fixture, shotDir, openSettings, emit, merge } = require('./harness');

let suite;
let dir;
before(async () => {
  suite = await new Suite().start();
  dir = shotDir();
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

async function shot(page, name) {
  await page.screenshot({ path: path.join(dir, `look-${name}.png`) });
}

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
    // Fewer rows, then none, then all again: each time the menu meets the chip.
    for (const query of ['ger', 'zzzz', '']) {
      await page.fill('#flyout-search', query);
      const gap = await flyoutGap(page, add);
      const against = Math.abs(gap.above - 4) < 0.5 || Math.abs(gap.below - 4) < 0.5;
      assert.ok(against && gap.fits, `"${query}": ${JSON.stringify(gap)}`);
      if (query === 'ger') {
        assert.ok(gap.height < open.height, 'the filtered menu is shorter');
        await shot(page, `flyout-filtered-${colorScheme}`);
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
    return { rows: l.children.length, scroll: l.scrollHeight - l.clientHeight };
  });
  assert.deepEqual(list, { rows: 11, scroll: 0 });
  await shot(page, 'flyout-eleven-keys');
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
      if (lines === 8) await shot(page, `try-eight-lines-${colorScheme}`);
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
    await shot(page, `skip-dialog-${colorScheme}`);
    await suite.close(page);
  }
});

test('sidebar status: a long error stays inside the sidebar, whole in its tooltip and on Diagnostics', async () => {
  const message = 'The speech model could not be downloaded: error sending request for url '
    + '(https://example.org/models/ggml-large-v3-turbo.bin): client error (Connect): tcp connect error: '
    + 'Connection refused (os error 111): Connection refused';
  const snapshot = merge('model-error', { status: { kind: 'error', message } });
  for (const colorScheme of THEMES) {
    for (const [sizeName, size] of SIZES) {
      const page = await openSettings(suite, snapshot, { size, colorScheme });
      const fit = await page.evaluate(() => {
        const side = document.querySelector('.sidebar').getBoundingClientRect();
        const text = document.getElementById('status-text');
        const r = text.getBoundingClientRect();
        return {
          inside: r.left >= side.left && r.right <= side.right && r.bottom <= side.bottom,
          lines: Math.round(r.height / parseFloat(getComputedStyle(text).lineHeight)),
          tooltip: document.getElementById('status').title,
        };
      });
      assert.ok(fit.inside, `${sizeName} ${colorScheme}: status text leaves the sidebar`);
      assert.ok(fit.lines <= 3, `${sizeName}: ${fit.lines} lines`);
      assert.equal(fit.tooltip, message);
      await shot(page, `status-error-${sizeName}-${colorScheme}`);
      await page.click('.nav-item[data-page="diagnostics"]');
      assert.equal(await page.locator('#engine-line').innerText(), message);
      await suite.close(page);
    }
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
    await page.screenshot({ path: path.join(dir, `look-logo-${colorScheme}.png`), clip: { x: 0, y: 0, width: 248, height: 80 } });
    await suite.close(page);
  }
});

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
      await shot(page, `loading-${sizeName}-${colorScheme}`);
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
