'use strict';
// The settings window as it is seen, its texts: long and outside texts wrap
// inside their boxes, icons stand on the first line of the text beside them,
// in both themes and at the window's three sizes (smallest, normal, large).
// The pictures for a person to look at are the screenshots suites'; these
// cases only measure.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, openSettings, merge } = require('./harness');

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
      assert.equal(fit.tooltip, message + '.');
      await page.click('.nav-item[data-page="diagnostics"]');
      assert.equal(await page.locator('#engine-line').innerText(), message + '.');
      await suite.close(page);
    }
  }
});

// A download error as the library words it: one address without a break.
const LONG_ERROR = 'The speech model could not be downloaded: https://huggingface.co/ggerganov/whisper.cpp/resolve/main/'
  + 'ggml-large-v3-turbo-q5_0.bin?download=true&etag=0123456789abcdef0123456789abcdef: status code 503 Service Unavailable';
const LONG_NAME = 'NVIDIA_GeForce_RTX_4090_Laptop_GPU_with_Max-Q_Design_(driver_550.54.14_on_/dev/dri/renderD128)';

// Whether each selected text's box lies inside the box of its closest `within`
// ancestor, and how far the scrolling column spills sideways.
async function fits(page, texts, within, column) {
  return page.evaluate(([sels, box, col]) => {
    const out = {};
    for (const sel of sels) {
      const t = document.querySelector(sel);
      const r = t.getBoundingClientRect();
      const c = t.closest(box).getBoundingClientRect();
      out[sel] = r.width > 0 && r.left >= c.left - 0.5 && r.right <= c.right + 0.5 && r.bottom <= c.bottom + 0.5;
    }
    const scroller = document.querySelector(col);
    out.spill = scroller.scrollWidth - scroller.clientWidth;
    return out;
  }, [texts, within, column]);
}

test('long outside texts: wrapped inside their cards, no page scrolls sideways', async () => {
  const snapshot = merge('model-error', {
    status: { kind: 'error', message: LONG_ERROR },
    backend: LONG_ERROR,
    graphics_card: { name: LONG_NAME, integrated: false },
    model: { gpu: LONG_NAME },
  });
  for (const colorScheme of THEMES) {
    for (const [sizeName, size] of SIZES) {
      const page = await openSettings(suite, snapshot, { size, colorScheme, answers: { save_settings: { error: 'Settings could not be saved: ' + LONG_ERROR } } });
      const where = `${sizeName} ${colorScheme}`;
      const pages = [
        ['home', ['#home-model-card .model-state', '#home-model-card .reason-device']],
        ['dictation', ['#gpu-name']],
        ['diagnostics', ['#engine-line']],
      ];
      for (const [name, texts] of pages) {
        await page.click(`.nav-item[data-page="${name}"]`);
        const fit = await fits(page, texts, '.card', '#content');
        for (const t of texts) assert.ok(fit[t], `${where}: ${t} runs out of its card`);
        assert.ok(fit.spill <= 0, `${where}: ${name} scrolls sideways by ${fit.spill}px`);
      }
      // A failed save's text, beside its control.
      await page.click('.nav-item[data-page="general"]');
      await page.click('label:has(#login-switch)');
      await page.waitForSelector('.page[data-page="general"] .save-error:visible');
      const saved = await fits(page, ['.page[data-page="general"] .save-error'], '.page', '#content');
      assert.ok(saved['.page[data-page="general"] .save-error'], `${where}: the save error runs out of the page`);
      assert.ok(saved.spill <= 0, `${where}: General scrolls sideways by ${saved.spill}px`);
      await suite.close(page);
    }
    // The setup's model step, in the setup's window.
    const setup = await openSettings(suite, merge(snapshot, { settings: { setup_done: false } }), { size: { width: 620, height: 720 }, colorScheme });
    for (let i = 0; i < 2; i++) await setup.click('[data-step]:visible .step-main');
    const fit = await fits(setup, ['[data-step="model"] .model-state', '[data-step="model"] .reason-device'], '.card', '[data-step="model"]');
    assert.ok(fit['[data-step="model"] .model-state'] && fit['[data-step="model"] .reason-device'], `setup ${colorScheme}: ${JSON.stringify(fit)}`);
    assert.ok(fit.spill <= 0, `setup ${colorScheme}: the step scrolls sideways by ${fit.spill}px`);
    await suite.close(setup);
  }
});

test('wrapping: model names whole, a name with its size, icons on the first line', async () => {
  const snapshot = merge('model-preparing', {
    settings: { languages: ['de', 'en', 'fr'], setup_done: true },
    model: { gpu: 'AMD Radeon RX 7900 XTX with 24 GB of memory on the second slot' },
  });
  for (const colorScheme of THEMES) {
    for (const [sizeName, size] of SIZES) {
      const page = await openSettings(suite, snapshot, { size, colorScheme });
      const where = `${sizeName} ${colorScheme}`;
      const lines = (sel) => page.evaluate((s) => {
        const e = document.querySelector(s);
        const range = document.createRange();
        range.selectNodeContents(e);
        return new Set(Array.from(range.getClientRects()).filter((r) => r.width > 0).map((r) => Math.round(r.top))).size;
      }, sel);
      assert.equal(await lines('#home-model-line .model-name'), 1, `${where}: the model's name on Home's model line`);
      assert.equal(await lines('#home-model-card .model-meta'), 1, `${where}: the model's name and size`);
      // Each reason's icon stands beside its first line, however many it has.
      const reasons = await page.evaluate(() => Array.from(document.querySelectorAll('#home-model-card .reasons li, #home-model-card .model-state')).map((li) => {
        const icon = li.querySelector('.icon').getBoundingClientRect();
        const text = li.querySelector('span:last-child');
        const first = text.getClientRects()[0];
        const range = document.createRange();
        range.selectNodeContents(text);
        const firstLine = range.getClientRects()[0];
        return { off: Math.abs((icon.top + icon.bottom) / 2 - (firstLine.top + firstLine.bottom) / 2), lines: Math.round(first.height / parseFloat(getComputedStyle(text).lineHeight)) };
      }));
      for (const r of reasons) assert.ok(r.off <= 2, `${where}: an icon ${r.off}px off its first line (${r.lines} lines)`);
      if (sizeName === 'smallest') assert.ok(reasons.some((r) => r.lines > 1), 'a reason wraps at the smallest size');
      await page.click('.nav-item[data-page="dictation"]');
      assert.equal(await lines('#model-row-name'), 1, `${where}: the model row's name`);
      await suite.close(page);
    }
  }
});

test('icons beside text that wraps stand on its first line, everywhere', async () => {
  const LONG = 'The speech model could not be downloaded: status code 404 from the server that holds it. Fenro will retry on the next start.';
  const snapshot = merge('model-error', { status: { kind: 'error', message: LONG }, settings: { languages: ['de', 'en', 'fr'] } });
  const page = await openSettings(suite, snapshot, { size: { width: 760, height: 560 }, mics: 'mics-line-only' });
  // Icon, text: every pair of the page where an icon stands beside a text.
  const PAIRS = [
    ['.row:has(> .row-icon)', '.row-icon .icon', '.row-texts'],
    ['.gpu-state', '.gpu-dot', '#gpu-state'],
    ['.how-to', '.icon', '.how-to-text'],
    ['.model-line', '.icon', '#home-model-line'],
    ['.reasons li', '.icon', 'span:last-child'],
    ['.model-state', '.icon', 'span:last-child'],
    ['.warning-line', '.icon', '.warning-text'],
    ['#status', '.icon', '#status-text'],
    ['.points li', '.icon', 'span:last-child'],
    ['#done-waiting', '.icon', '.done-waiting-text'],
  ];
  // Each shown pair, its text made to wrap where it does not already, with
  // the icon's middle against the middle of the text's first line box.
  const measure = () => page.evaluate((pairs) => {
    const out = [];
    for (const [holder, iconSel, textSel] of pairs) {
      for (const h of document.querySelectorAll(holder)) {
        const icon = h.querySelector(iconSel);
        const text = h.querySelector(textSel);
        if (!icon || !text || !icon.getClientRects().length || !text.getClientRects().length) continue;
        const line = parseFloat(getComputedStyle(text).lineHeight);
        for (let i = 0; i < 40 && text.getBoundingClientRect().height < 2 * line - 1; i++) {
          text.append(document.createTextNode(' and a little more'));
        }
        const t = text.getBoundingClientRect();
        const r = icon.getBoundingClientRect();
        out.push({ where: holder, lines: Math.round(t.height / line), off: Math.abs((r.top + r.bottom) / 2 - (t.top + line / 2)) });
      }
    }
    return out;
  }, PAIRS);
  const seen = [];
  const check = async (where) => {
    for (const m of await measure()) {
      seen.push(m.where);
      assert.ok(m.lines >= 2, `${where} ${m.where}: the text wraps`);
      assert.ok(m.off <= 1, `${where} ${m.where}: the icon is ${m.off}px off its first line`);
    }
  };
  await check('home');
  for (const name of ['dictation', 'hotkeys', 'sound']) {
    await page.click(`.nav-item[data-page="${name}"]`);
    await check(name);
  }
  await page.click('.nav-item[data-page="general"]');
  await page.click('#setup-again');
  await check('setup welcome');
  for (let i = 0; i < 4; i++) await page.click('[data-step]:visible .step-main');
  await check('setup done');
  assert.deepEqual(new Set(seen), new Set(PAIRS.map((p) => p[0])), 'every kind of pair was seen');
  await suite.close(page);
});
