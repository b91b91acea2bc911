'use strict';
// The settings window as it is seen, a failed save: its text under the control
// that was changed, on every page and setup step.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, openSettings, merge, emit } = require('./harness');

let suite;
before(async () => {
  suite = await new Suite().start();
});
after(async () => {
  await suite.stop();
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

test('the setup\'s finish refused: its text under the heading of the page the setup gives way to', async () => {
  const error = 'Settings could not be saved: Read-only file system (os error 30)';
  const cases = [
    { name: 'Start Using Fenro', leave: async (p) => {
      for (let i = 0; i < 4; i++) await p.click('[data-step]:visible .step-main');
      await p.click('#start-using');
    } },
    { name: 'Skip', leave: async (p) => {
      await p.click('[data-step]:visible .step-skip');
      await p.click('#skip-yes');
    } },
  ];
  for (const c of cases) {
    const snapshot = merge('x11-altgr', { settings: { setup_done: false } });
    const page = await openSettings(suite, snapshot, { size: { width: 620, height: 720 }, answers: { finish_setup: { error } } });
    await page.waitForSelector('#setup:not([hidden])');
    await c.leave(page);
    await page.waitForSelector('#setup[hidden]', { state: 'attached' });
    const line = page.locator('.save-error:visible');
    await line.first().waitFor({ state: 'visible' });
    assert.equal(await line.count(), 1, c.name);
    assert.equal(await line.textContent(), error + '.', c.name);
    // Between the heading and the page's first card: seen without scrolling.
    const heading = await page.locator('.page[data-page="home"] h1').boundingBox();
    const card = await page.locator('.page[data-page="home"] > .card:visible').first().boundingBox();
    const box = await line.boundingBox();
    assert.ok(box.y >= heading.y + heading.height && box.y + box.height <= card.y, `${c.name}: between the heading and the first card`);
    assert.equal(await page.locator('#error-line').textContent(), error + '.', c.name);
    await suite.close(page);
  }
});

test('a settings file that could not be read: said once, above the setup\'s steps and above every page', async () => {
  const notice = 'Your settings file could not be read; it was kept as /home/ada/.config/Fenro/settings.json.unreadable; '
    + 'the defaults are in use';
  for (const setup of [true, false]) {
    const plain = merge('x11-altgr', { settings: { setup_done: !setup }, notice: null });
    const page = await openSettings(suite, plain, { size: setup ? { width: 620, height: 720 } : { width: 980, height: 700 } });
    if (setup) await page.waitForSelector('#setup:not([hidden])');
    assert.equal(await page.locator('.notice-line:visible').count(), 0, 'no notice before the program says one');
    // The save that kept the file sends the one state that carries it; the
    // states after it carry none, and the text stays.
    await emit(page, 'state', merge(plain, { notice }));
    await emit(page, 'state', plain);
    const line = page.locator('.notice-line:visible');
    await line.first().waitFor({ state: 'visible' });
    assert.equal(await line.count(), 1, 'said once');
    assert.equal(await line.textContent(), notice);
    const box = await line.boundingBox();
    if (setup) {
      const header = await page.locator('.setup-header').boundingBox();
      const step = await page.locator('[data-step]:visible').boundingBox();
      assert.ok(box.y >= header.y + header.height && box.y + box.height <= step.y + 1, 'between the header and the step');
    } else {
      for (const name of ['home', 'general', 'diagnostics']) {
        await page.click(`.nav-item[data-page="${name}"]`);
        assert.equal(await line.textContent(), notice, name);
        const heading = await page.locator(`.page[data-page="${name}"] h1`).boundingBox();
        assert.ok((await line.boundingBox()).y + 1 < heading.y, `${name}: above the heading`);
      }
    }
    await suite.close(page);
  }
});
