'use strict';
// The settings window's first look: the page waits unseen for its first
// state and shows whole with it, no card moving as it comes; a slow answer
// shows the loading look, which offers nothing the state takes back.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, FONT_SETS, fixture, emit, merge, openLoading } = require('./harness');

// One browser per font set: the sizes hold whatever font `system-ui` is.
const suites = [];
before(async () => {
  for (const fonts of Object.keys(FONT_SETS)) suites.push([fonts, await new Suite().start({ fonts })]);
});
after(async () => {
  for (const [, suite] of suites) await suite.stop();
});

test('first look: the page shows whole with its first state, no card of Home changes as it comes', async () => {
  for (const [fonts, suite] of suites) {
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
      assert.deepEqual(before.filter((card) => !after.includes(card)), [], `${fonts} ${name}: a card seen before the state changes its box (after: ${after.join(', ')})`);
      assert.ok(after.some((card) => card.startsWith('Languages ')), `${fonts} ${name}: Home shows with the first state`);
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
  }
});

test('loading look: nothing offered before the snapshot that a key source or activation takes back', async () => {
  for (const [fonts, suite] of suites) {
    const page = await openLoading(suite, { size: { width: 980, height: 700 } });
    const PAGES = ['home', 'dictation', 'hotkeys'];
    // What a page offers about the key: enabled controls that can be seen and
    // the ways of the key that can be read; each is marked at loading, and its
    // card's box is kept.
    const offers = async (mark) => {
      const out = {};
      for (const name of PAGES) {
        await page.click(`.nav-item[data-page="${name}"]`);
        out[name] = await page.evaluate(([n, m]) => {
          const section = document.querySelector(`.page[data-page="${n}"]`);
          const seen = (e) => e.checkVisibility({ visibilityProperty: true, opacityProperty: true });
          const offered = Array.from(section.querySelectorAll('.key-card, .ways, .ways-rows'))
            .flatMap((card) => Array.from(card.querySelectorAll('button, input, select, [role="radio"], .way-title, .ways-rows .row-title')))
            .filter((e) => seen(e) && !e.disabled);
          if (m) offered.forEach((e, i) => e.setAttribute('data-offered', n + i));
          return {
            offered: offered.map((e) => e.textContent.trim()),
            kept: Array.from(section.querySelectorAll('[data-offered]')).filter((e) => !e.isConnected || !seen(e) || e.disabled).map((e) => e.textContent.trim()),
            cards: Array.from(section.querySelectorAll('.card')).filter(seen).map((c) => {
              const r = c.getBoundingClientRect();
              return [Math.round(r.top), Math.round(r.height)];
            }),
          };
        }, [name, mark]);
      }
      return out;
    };
    const loading = await offers(true);
    const cases = [];
    for (const source of ['x11', 'keyboard', 'none', 'portal', 'gnome-shortcut', 'manual']) {
      for (const activation of ['tap-or-hold', 'on-press', 'while-held']) {
        const shortcut = ['portal', 'gnome-shortcut'].includes(source) ? 'F9' : null;
        cases.push({ source, activation, snapshot: merge('x11-altgr', { altgr: false, linux: { key_source: source, shortcut }, settings: { hotkey: 'f9', activation } }) });
      }
    }
    let first = true;
    for (const c of cases) {
      if (first) await page.evaluate((s) => window.__test.release('get_state', true, s), c.snapshot);
      else await emit(page, 'state', c.snapshot);
      first = false;
      const loaded = await offers(false);
      for (const name of PAGES) {
        const where = `${fonts} ${c.source} ${c.activation} ${name}`;
        assert.deepEqual(loaded[name].kept, [], `${where}: offered at loading (${loading[name].offered.join(", ")}), gone with the snapshot`);
        // Where the program reads the keys and the key works both ways, the
        // snapshot's look is the loading look's: the cards do not move.
        if (['x11', 'keyboard', 'none'].includes(c.source) && c.activation === 'tap-or-hold') {
          assert.deepEqual(loaded[name].cards, loading[name].cards, `${where}: the cards move`);
        }
      }
    }
    await suite.close(page);
  }
});

// Before the first snapshot the page does not know whether the desktop shows
// tray icons: no text of the loading look promises one.
test('loading look: no promise of a tray icon before the snapshot says there is one', async () => {
  const [, suite] = suites[0];
  const page = await openLoading(suite, { size: { width: 980, height: 700 } });
  const texts = () => page.evaluate(() => ['login-detail', 'done-tray'].map((id) => document.getElementById(id).textContent));
  // What can be read: text whose colour is not transparent (the loading
  // look keeps the room of usual texts under neutral shapes, unread).
  const readable = await page.evaluate(() => ['login-detail', 'done-tray'].map((id) => {
    let out = '';
    const walker = document.createTreeWalker(document.getElementById(id), NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) {
      if (getComputedStyle(t.parentElement).color !== 'rgba(0, 0, 0, 0)') out += t.nodeValue;
    }
    return out;
  }));
  assert.deepEqual(readable.filter((t) => /icon|top bar/i.test(t)), [], 'the loading look promises an icon');
  await page.evaluate((s) => window.__test.release('get_state', true, s), merge('x11-altgr', { linux: { tray: true } }));
  await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
  assert.deepEqual(await texts(), [
    'Fenro starts when you sign in and waits as an icon in the top bar.',
    'Fenro keeps running in the background. To open it again, click its icon in the top bar, or open Fenro from your apps.',
  ]);
  await suite.close(page);
});
