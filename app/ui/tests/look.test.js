'use strict';
// The settings window as it is seen: geometry that holds in both themes and at
// the window's three sizes (smallest, normal, large). The pictures for a
// person to look at are screenshots.test.js's; these cases only measure.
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

const SIZES = [
  ['smallest', { width: 760, height: 560 }],
  ['normal', { width: 980, height: 700 }],
  ['large', { width: 1280, height: 1024 }],
];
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

test('a failed save: its text right under the control that was changed, on every page and setup step', async () => {
  const error = 'Settings could not be saved: No space left on device (os error 28)';
  const cases = [
    { name: 'Home: a key', go: '.nav-item[data-page="home"]', control: '.page[data-page="home"] .key-choice[data-key="f9"]' },
    { name: 'Home: removing a language', go: '.nav-item[data-page="home"]', control: '.page[data-page="home"] .chip-remove', block: '.page[data-page="home"] .chips' },
    { name: 'Home: the activation', go: '.nav-item[data-page="home"]', control: '.page[data-page="home"] .activation [data-value="while-held"]' },
    { name: 'Dictation: the graphics card', fixture: 'gpu-ready', go: '.nav-item[data-page="dictation"]', control: 'label:has(#gpu-switch)', block: '#gpu-card .gpu-main' },
    { name: 'Dictation: a selection', go: '.nav-item[data-page="dictation"]', control: '#insert-method', change: (p) => p.selectOption('#insert-method', 'type') },
    { name: 'Dictation: a language from its menu', go: '.nav-item[data-page="dictation"]', control: '.page[data-page="dictation"] .chip.add',
      change: async (p) => {
        await p.click('.page[data-page="dictation"] .chip.add');
        await p.click('#flyout-list .flyout-item >> text=Polish');
      },
      block: '.page[data-page="dictation"] .chips' },
    { name: 'Hotkeys: a key', go: '.nav-item[data-page="hotkeys"]', control: '.page[data-page="hotkeys"] .key-choice[data-key="right-alt"]' },
    { name: 'Sound: the microphone', go: '.nav-item[data-page="sound"]', control: '#mic-control',
      change: async (p) => {
        await p.click('#mic-control');
        await p.click('#flyout-list .flyout-item >> text=USB Audio Device');
      } },
    { name: 'General: a switch', go: '.nav-item[data-page="general"]', control: 'label:has(#login-switch)' },
    { name: 'setup: a key', setup: 3, control: '[data-step="key"] .key-choice[data-key="f9"]' },
    { name: 'setup: a language', setup: 1, control: '[data-step="languages"] .chip.add',
      change: async (p) => {
        await p.click('[data-step="languages"] .chip.add');
        await p.click('#flyout-list .flyout-item >> text=Polish');
      },
      block: '[data-step="languages"] .chips' },
  ];
  for (const c of cases) {
    const snapshot = merge(c.fixture || 'x11-altgr', { settings: { languages: ['de', 'en'], setup_done: !c.setup } });
    const page = await openSettings(suite, snapshot, { size: { width: 980, height: 700 }, answers: { save_settings: { error } } });
    if (c.go) await page.click(c.go);
    for (let i = 0; i < (c.setup || 0); i++) await page.click('[data-step]:visible .step-main');
    if (c.change) await c.change(page);
    else await page.click(c.control);
    await page.waitForFunction(() => document.getElementById('error-line').textContent !== '');
    // The control as it stands now (a render may have rebuilt it in place).
    const before = await page.locator(c.block || c.control).first().boundingBox();
    const line = page.locator('.save-error:visible');
    assert.equal(await line.count(), 1, c.name);
    assert.equal(await line.textContent(), error + '.', c.name);
    const box = await line.boundingBox();
    const gap = box.y - (before.y + before.height);
    assert.ok(gap >= 0 && gap <= 20, `${c.name}: ${gap}px between the control and its error`);
    assert.ok(box.x < before.x + before.width && box.x + box.width > before.x, `${c.name}: the error stands under the control`);
    // Its left edge on the left edge of the control's row (or chip row, key
    // picker, step), where that row's text starts.
    const row = await page.locator(c.block || c.control).first().evaluate((e) => {
      const card = e.closest('.card, .step');
      let node = e;
      while (node.parentElement && node.parentElement !== card) node = node.parentElement;
      return node.getBoundingClientRect().left;
    });
    assert.equal(box.x, row, `${c.name}: the error's left edge against its row's`);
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
