'use strict';
// Screenshots of both pages in the dark theme (screenshots.js takes them),
// and the page's two special looks: the probe paint and the mica backdrop.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, shotDir, fixture } = require('./harness');
const { settingsShots, overlayShots } = require('./screenshots');

let suite;
let dir;
before(async () => {
  suite = await new Suite().start();
  dir = shotDir();
});
after(async () => {
  await suite.stop();
});

test('settings page screenshots and layout, dark', async () => {
  await settingsShots(suite, dir, 'dark');
});

test('overlay screenshots, dark', async () => {
  await overlayShots(suite, dir, 'dark');
});

test('probe paint and the mica backdrop', async () => {
  const page = await suite.open('index.html', {
    init: () => {
      window.__FENRO_PROBE__ = 'paint';
    },
    answers: { get_state: { value: fixture('x11-altgr') }, list_microphones: { value: fixture('mics-none') } },
  });
  const probe = await page.evaluate(() => ({
    cls: document.documentElement.className,
    bg: getComputedStyle(document.body).backgroundColor,
    shown: Array.from(document.body.children).filter((e) => getComputedStyle(e).display !== 'none').length,
  }));
  assert.deepEqual(probe, { cls: 'probe', bg: 'rgb(255, 0, 0)', shown: 0 });
  await suite.close(page);
  const mica = await suite.open('index.html', { query: '?backdrop=mica', answers: { get_state: { value: fixture('x11-altgr') } } });
  assert.equal(await mica.evaluate(() => getComputedStyle(document.body).backgroundColor), 'rgba(0, 0, 0, 0)');
  await suite.close(mica);
});
