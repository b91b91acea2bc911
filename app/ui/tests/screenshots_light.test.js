'use strict';
// Screenshots of both pages in the light theme (screenshots.js takes them).
const { test, before, after } = require('node:test');
const { Suite, shotDir } = require('./harness');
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

test('settings page screenshots and layout, light', async () => {
  await settingsShots(suite, dir, 'light');
});

test('overlay screenshots, light', async () => {
  await overlayShots(suite, dir, 'light');
});
