'use strict';
// The Sound page: labels, natural sort, the microphone control and menu, the test.
const { test, before, after } = require('node:test');
const assert = require('node:assert/strict');
const { Suite, fixture, openSettings, calls, emit, merge, shown } = require('./harness');

let suite;
before(async () => {
  suite = await new Suite().start();
});
after(async () => {
  await suite.stop();
});

async function menu(page) {
  await page.click('#mic-control');
  const groups = await page.locator('#flyout-list').evaluate((list) => {
    return Array.from(list.querySelectorAll('.flyout-group')).map((group) => ({
      heading: group.querySelector('.flyout-heading') ? group.querySelector('.flyout-heading').textContent : '',
      items: Array.from(group.querySelectorAll('.flyout-item')).map((node) => [
        (node.getAttribute('aria-checked') === 'true' ? '✓' : '') + node.querySelector('.flyout-label').textContent,
        node.querySelector('.flyout-detail') ? node.querySelector('.flyout-detail').textContent : '',
        node.classList.contains('dim'),
      ]),
    }));
  });
  await page.keyboard.press('Escape');
  return groups;
}

test('device labels and natural sort', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  const labels = [
    ['Microphone (USB Audio Device)', 'USB Audio Device'],
    ['Line In (Capture Card (1) Audio)', 'Capture Card (1) Audio'],
    ['Rear Mic (Onboard)', 'Onboard · Rear Mic'],
    ['Built-in Audio Analog Stereo', 'Built-in Audio Analog Stereo'],
    ['HEADSET MICROPHONE (Jabra)', 'Jabra'],
    [' mic  (Jabra)', 'Jabra'],
    ['(Jabra)', '(Jabra)'],
    ['Mic(Jabra)', 'Mic(Jabra)'],
    ['Mic (Jabra) left', 'Mic (Jabra) left'],
    ['A (b', 'A (b'],
    ['Webcam (C920) (2)', 'C920) (2 · Webcam'],
  ];
  for (const [name, label] of labels) {
    assert.equal(await page.evaluate((n) => window.fenroPage.microphoneLabel(n), name), label, name);
  }
  const sorted = await page.evaluate(() => window.fenroPage.sortDevices([
    { name: 'Mic (Device 10)', is_default: false },
    { name: 'Mic (device 9)', is_default: false },
    { name: 'Mic (Élan 2)', is_default: false },
    { name: 'Mic (elan 1)', is_default: false },
    { name: 'Mic (Zed)', is_default: true },
  ]).map((d) => d.name));
  // The default first; then digits as numbers, case and accents ignored.
  assert.deepEqual(sorted, ['Mic (Zed)', 'Mic (device 9)', 'Mic (Device 10)', 'Mic (elan 1)', 'Mic (Élan 2)']);
  await suite.close(page);
});

test('microphone control, warning and menu by list and choice', async () => {
  const cases = [
    {
      name: 'automatic with microphones',
      mics: 'mics-usual', microphone: null,
      control: 'Automatic: Onboard · Rear Mic', tip: 'Automatic: Rear Mic (Onboard)', warning: null,
      menu: [
        { heading: '', items: [['✓Automatic', 'Now Onboard · Rear Mic', false]] },
        { heading: 'Microphones', items: [
          ['Onboard · Rear Mic', 'Microphone · System default', false],
          ['Jabra Evolve 2', 'Headset', false],
          ['Jabra Evolve 10', 'Headset', false],
          ['USB Audio Device', 'Microphone', false]] },
        { heading: 'Other inputs', items: [['Built-in Audio Analog Stereo', 'Other', true], ['Capture Card (1) Audio', 'Line in', true]] },
      ],
    },
    {
      name: 'a line input alone',
      mics: 'mics-line-only', microphone: null,
      control: 'Automatic: Capture Card (1) Audio', tip: 'Automatic: Line In (Capture Card (1) Audio)',
      warning: 'No microphone found. Plug one in and Fenro uses it at once; until then it listens to Capture Card (1) Audio.',
      menu: [
        { heading: '', items: [['✓Automatic', 'No microphone found · now Capture Card (1) Audio', false]] },
        { heading: 'Other inputs', items: [['Capture Card (1) Audio', 'Line in · System default', true]] },
      ],
    },
    {
      name: 'nothing connected',
      mics: 'mics-none', microphone: null, control: 'Automatic', tip: 'Automatic', warning: null,
      menu: [{ heading: '', items: [['✓Automatic', 'No input connected', false]] }],
    },
    {
      name: 'a chosen microphone that is unplugged',
      mics: 'mics-line-only', microphone: 'Microphone (USB Audio Device)',
      control: 'USB Audio Device (not connected)', tip: 'Microphone (USB Audio Device)', warning: null,
      menu: [
        { heading: '', items: [['Automatic', 'No microphone found · now Capture Card (1) Audio', false]] },
        { heading: 'Other inputs', items: [['Capture Card (1) Audio', 'Line in · System default', true]] },
        { heading: 'Not connected', items: [['✓USB Audio Device', 'Used again when it is back', true]] },
      ],
    },
    {
      name: 'the chosen microphone is back',
      mics: 'mics-usual', microphone: 'Microphone (USB Audio Device)',
      control: 'USB Audio Device', tip: 'Microphone (USB Audio Device)', warning: null,
      menuCheck: 'Microphones',
    },
    {
      name: 'list_microphones fails',
      mics: null, microphone: null, control: 'Automatic', tip: 'Automatic', warning: null,
    },
  ];
  const page = await openSettings(suite, 'x11-altgr', { mics: 'mics-none' });
  await page.click('.nav-item[data-page="sound"]');
  for (const c of cases) {
    const answer = c.mics ? { value: fixture(c.mics) } : { error: 'audio host gone' };
    await page.evaluate((a) => window.__test.setAnswer('list_microphones', a), answer);
    await emit(page, 'state', merge('x11-altgr', { settings: { microphone: c.microphone } }));
    const loads = (await calls(page, 'list_microphones')).length;
    await emit(page, 'microphones-changed', null);
    await page.waitForFunction((n) => window.__test.names().filter((x) => x === 'list_microphones').length > n, loads);
    await page.evaluate(() => new Promise((r) => setTimeout(r, 0)));
    assert.equal(await shown(page, '.mic-label'), c.control, c.name);
    assert.equal(await page.locator('#mic-control').getAttribute('title'), c.tip, c.name);
    assert.equal(await shown(page, '#mic-warning'), c.warning, c.name);
    if (c.menu) assert.deepEqual(await menu(page), c.menu, c.name);
    if (c.menuCheck) {
      const groups = await menu(page);
      const g = groups.find((x) => x.heading === c.menuCheck);
      assert.ok(g.items.some((i) => i[0] === '✓USB Audio Device'), c.name);
      assert.ok(!groups.some((x) => x.heading === 'Not connected'));
    }
  }
  await suite.close(page);
});

test('choosing, reloading and the test', async () => {
  const page = await openSettings(suite, 'x11-altgr', { mics: 'mics-none' });
  await page.click('.nav-item[data-page="sound"]');
  // A device plugged in: the focus reload picks it up and an open menu is rebuilt.
  await page.evaluate((m) => window.__test.setAnswer('list_microphones', { value: m }), fixture('mics-usual'));
  await page.click('#mic-control');
  await emit(page, 'microphones-changed', null);
  await page.waitForFunction(() => document.querySelectorAll('#flyout-list .flyout-item').length === 7);
  await page.click('#flyout-list .flyout-item >> text=USB Audio Device');
  assert.equal((await calls(page, 'save_settings')).pop().args.settings.microphone, 'Microphone (USB Audio Device)');
  await emit(page, 'state', merge('x11-altgr', { settings: { microphone: 'Microphone (USB Audio Device)' } }));
  await page.click('#mic-control');
  await page.click('#flyout-list .flyout-item >> text=Automatic');
  assert.equal((await calls(page, 'save_settings')).pop().args.settings.microphone, null);

  // The test: button, meter and result texts.
  const result = () => shown(page, '#test-result');
  assert.equal(await result(), 'Test it: speak for four seconds.');
  const outcomes = [
    [{ device: 'Rear Mic (Onboard)', peak: 0.5, error: null, muted: false, volume: null }, 'Works: Onboard · Rear Mic.'],
    [{ device: 'Rear Mic (Onboard)', peak: 0.03, error: null, muted: false, volume: null }, 'Works: Onboard · Rear Mic.'],
    [{ device: 'Rear Mic (Onboard)', peak: 0.02, error: null, muted: false, volume: null }, 'Heard almost nothing from Onboard · Rear Mic. Speak while the test runs; if your voice still barely shows, raise its input level in Settings → Sound.'],
    [{ device: 'Microphone (USB Audio Device)', peak: 0, error: null, muted: false, volume: null }, 'No sound from USB Audio Device. Choose another microphone, or check that it is not muted in Settings → Sound.'],
    [{ device: '', peak: 0, error: 'no microphone is connected', muted: false, volume: null }, 'No microphone is connected.'],
  ];
  for (const [payload, text] of outcomes) {
    await page.click('#test-mic');
    assert.equal(await page.locator('#test-mic').isDisabled(), true);
    assert.equal(await result(), 'Speak now…');
    await emit(page, 'mic-level', 0.25);
    assert.equal(await page.locator('#meter-fill').evaluate((e) => e.style.width), '60%');
    await emit(page, 'mic-level', 0.9);
    assert.equal(await page.locator('#meter-fill').evaluate((e) => e.style.width), '100%');
    await emit(page, 'mic-test', payload);
    assert.equal(await result(), text);
    assert.equal(await page.locator('#test-mic').isEnabled(), true);
    assert.equal(await page.locator('#meter-fill').evaluate((e) => e.style.width), '0%');
  }
  const tests = await calls(page, 'test_microphone');
  assert.deepEqual(tests[0].args, { name: null });

  // A rejected test_microphone sends no event: the button must come back.
  await page.evaluate(() => window.__test.setAnswer('test_microphone', { error: 'the test could not start: <b>no threads</b>' }));
  await page.click('#test-mic');
  await page.waitForFunction(() => document.getElementById('test-mic').getAttribute('aria-disabled') !== 'true');
  assert.equal(await result(), 'The test could not start: <b>no threads</b>.');
  await suite.close(page);
});
