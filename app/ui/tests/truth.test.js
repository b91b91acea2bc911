'use strict';
// The page's texts against the state they describe: the graphics card and
// the model blocks after failures and a fall-back to the processor, the
// texts that hold only in some states, and the error texts as sentences.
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

const CARD = 'Radeon RX 7600';

test('graphics card and model blocks: every status, and the processor taking over', async () => {
  const gpuReason = `Runs on your graphics card (${CARD}): a sentence in about a tenth of a second.`;
  const fellBack = `Runs on the processor: it could not start on your graphics card (${CARD}).`;
  const notReady = 'Not running: the speech model is not ready.';
  const gpuModel = { name: 'Whisper large-v3-turbo', size: '1.6 GB', gpu: CARD };
  const cases = [
    {
      name: 'loading onto the card',
      s: { status: { kind: 'preparing', what: 'Loading the speech model', progress: null }, backend: '', gpu_active: false },
      card: 'Loading the model onto it…', reason: gpuReason,
    },
    {
      name: 'in use',
      s: {},
      card: 'In use', reason: gpuReason,
    },
    {
      name: 'the download failed',
      s: { status: { kind: 'error', message: 'The speech model could not be downloaded: status code 404. Fenro will retry on the next start' }, backend: '', gpu_active: false },
      card: 'Not in use: the speech model is not ready', reason: notReady,
    },
    {
      name: 'the load failed on the card and on the processor',
      s: { status: { kind: 'error', message: 'The speech model could not be loaded: invalid model file' }, backend: '', gpu_active: false },
      card: 'Not in use: the speech model is not ready', reason: notReady,
    },
    {
      name: 'the card failed, the processor took over',
      s: { backend: 'CPU (AVX2)', gpu_active: false },
      card: 'Could not start on it: the processor recognizes speech', reason: fellBack,
    },
    {
      name: 'the card failed, the processor took over, and the model names no card',
      s: { backend: 'CPU (AVX2)', gpu_active: false, model: { gpu: null } },
      card: 'Could not start on it: the processor recognizes speech', reason: fellBack,
    },
    {
      name: 'just switched on: the model on the processor still ready, the new load not begun',
      s: { backend: '', gpu_active: false, model: { name: 'Whisper large-v3-turbo, compact', size: '574 MB', gpu: null } },
      card: 'Loading the model onto it…', reason: "Runs on the processor: a third of the full model's download.",
    },
    {
      name: "the card's model could not be had, the processor's model still downloading",
      s: { status: { kind: 'preparing', what: 'Downloading the speech model (574 MB)', progress: 0.4 }, backend: '', gpu_active: false,
        model: { name: 'Whisper large-v3-turbo, compact', size: '574 MB', gpu: null,
          fallback: 'The graphics-card model could not be downloaded: host unreachable; the processor model is in use' } },
      card: 'The graphics-card model could not be downloaded: host unreachable; the processor model is in use.',
      reason: "Runs on the processor: a third of the full model's download.",
    },
    {
      name: 'switched on again, the processor model that stood in for the card still ready, the new load not begun',
      s: { backend: '', gpu_active: false,
        model: { name: 'Whisper large-v3-turbo, compact', size: '574 MB', gpu: null,
          fallback: 'The graphics-card model could not be downloaded: host unreachable; the processor model is in use' } },
      card: 'Loading the model onto it…', reason: "Runs on the processor: a third of the full model's download.",
    },
    {
      name: 'switched off, on the processor',
      s: { backend: 'CPU (AVX2)', gpu_active: false, settings: { use_gpu: false }, model: { name: 'Whisper large-v3-turbo, compact', size: '574 MB', gpu: null } },
      card: 'Off: the processor recognizes speech', reason: "Runs on the processor: a third of the full model's download.",
    },
  ];
  const page = await openSettings(suite, 'gpu-ready');
  const problems = [];
  for (const c of cases) {
    const s = merge('gpu-ready', Object.assign({ model: gpuModel }, c.s));
    if (c.s.model) s.model = Object.assign({}, gpuModel, c.s.model);
    await emit(page, 'state', s);
    const got = await page.evaluate(() => ({
      card: document.getElementById('gpu-state').textContent,
      reasons: Array.from(document.querySelectorAll('.model-block .reason-device')).map((e) => e.textContent),
    }));
    if (got.card !== c.card) problems.push(`${c.name}: the card says "${got.card}", not "${c.card}"`);
    for (const reason of got.reasons) {
      if (reason !== c.reason) problems.push(`${c.name}: a model block says "${reason}", not "${c.reason}"`);
    }
  }
  assert.deepEqual(problems, []);

  // The setup's model step after the fall-back: no promise of the card
  // beside the card's own failure.
  await emit(page, 'state', merge('gpu-ready', { backend: 'CPU (AVX2)', gpu_active: false, settings: { setup_done: false } }));
  await page.click('.step[data-step="welcome"] .step-main');
  await page.click('.step[data-step="languages"] .step-main');
  assert.equal(await shown(page, '.step[data-step="model"] .reason-device'), fellBack);
  await suite.close(page);
});

// Every text of the settings page and the setup that speaks of the graphics
// card or the model's device, wherever it sits (hidden pages and steps too).
async function deviceTexts(page) {
  return page.evaluate(() => [
    ...Array.from(document.querySelectorAll('.model-block .reason-device')).map((e) => e.textContent),
    document.getElementById('gpu-state').textContent,
    document.getElementById('gpu-speed').textContent,
  ]);
}

// The card on, a graphics device listed, and the full model that cannot be
// had: the processor's model runs in its place and the page says why,
// never that the card was tried or is in use; beside an error it claims no
// card at all, whatever the model details still name.
test('graphics-card model not to be had: the processor model in use, and no card beside an error', async () => {
  const compact = { name: 'Whisper large-v3-turbo, compact', size: '574 MB', gpu: null };
  const cases = [
    {
      name: 'the full model could not be downloaded',
      s: { model: Object.assign({}, compact, { fallback: 'The graphics-card model could not be downloaded: host unreachable; the processor model is in use' }) },
      want: 'The graphics-card model could not be downloaded: host unreachable; the processor model is in use.',
    },
    {
      name: 'the full model could not be loaded',
      s: { model: Object.assign({}, compact, { fallback: 'The graphics-card model could not be loaded: not enough memory; the processor model is in use' }) },
      want: 'The graphics-card model could not be loaded: not enough memory; the processor model is in use.',
    },
    {
      name: 'the download failed and the model details still name the card',
      s: { status: { kind: 'error', message: 'The model could not be downloaded: host unreachable. Fenro will retry on the next start' },
        model: { name: 'Whisper large-v3-turbo', size: '1.6 GB', gpu: 'llvmpipe (LLVM 15.0.6, 256 bits)', fallback: null } },
      want: null,
    },
    {
      name: 'the load failed, the card cleared',
      s: { status: { kind: 'error', message: 'The speech model could not be loaded: invalid model file' },
        model: { name: 'Whisper large-v3-turbo', size: '1.6 GB', gpu: null, fallback: null } },
      want: null,
    },
  ];
  const problems = [];
  for (const setupDone of [true, false]) {
    const page = await openSettings(suite, merge('gpu-ready', { settings: { setup_done: setupDone } }), { size: { width: 620, height: 720 } });
    if (!setupDone) {
      await page.click('.step[data-step="welcome"] .step-main');
      await page.click('.step[data-step="languages"] .step-main');
    }
    for (const c of cases) {
      const where = `${c.name} (${setupDone ? 'pages' : 'setup'})`;
      const backend = c.want ? 'CPU (AVX2)' : '';
      await emit(page, 'state', merge('gpu-ready', Object.assign({ backend, gpu_active: false, settings: { setup_done: setupDone } }, c.s)));
      const texts = await deviceTexts(page);
      for (const t of texts) {
        if (/graphics card \(|tenth of a second|could not start|^In use/i.test(t)) problems.push(`${where}: "${t}" claims the card`);
      }
      const reasons = texts.slice(0, -2);
      const cardState = texts[texts.length - 2];
      if (c.want) {
        if (cardState !== c.want) problems.push(`${where}: the card says "${cardState}", not "${c.want}"`);
        for (const r of reasons) if (r !== c.want) problems.push(`${where}: a model block says "${r}", not "${c.want}"`);
      } else {
        if (cardState !== 'Not in use: the speech model is not ready') problems.push(`${where}: the card says "${cardState}"`);
        for (const r of reasons) if (r !== 'Not running: the speech model is not ready.') problems.push(`${where}: a model block says "${r}"`);
      }
      if (!setupDone) {
        const step = await shown(page, '.step[data-step="model"] .reason-device');
        const want = c.want || 'Not running: the speech model is not ready.';
        if (step !== want) problems.push(`${where}: the setup's model step says "${step}"`);
      }
    }
    await suite.close(page);
  }
  assert.deepEqual(problems, []);
});

// The text of an element, or null when it or one of its own blocks is
// hidden (the page or step around it may be hidden: it is read all the same).
function text(page, selector) {
  return page.evaluate((sel) => {
    const e = document.querySelector(sel);
    const hiddenIn = (n, top) => {
      for (; n && n !== top; n = n.parentElement) if (n.hidden) return true;
      return false;
    };
    for (let n = e; n && !n.matches('.page, .step, .scrim, body'); n = n.parentElement) if (n.hidden) return null;
    let out = '';
    const walker = document.createTreeWalker(e, NodeFilter.SHOW_TEXT);
    for (let t = walker.nextNode(); t; t = walker.nextNode()) if (!hiddenIn(t.parentElement, e.parentElement)) out += t.nodeValue;
    return out.replace(/\s+/g, ' ').trim();
  }, selector);
}

test('texts that hold only in some states are shown only then', async () => {
  const page = await openSettings(suite, 'x11-altgr');
  const downloading = { kind: 'preparing', what: 'Downloading the speech model (574 MB)', progress: 0.29 };
  const loading = { kind: 'preparing', what: 'Loading the speech model', progress: null };
  const starting = { kind: 'preparing', what: 'Starting', progress: null };
  const failed = { kind: 'error', message: 'The speech model could not be downloaded: status code 404. Fenro will retry on the next start' };
  const GO_ON = 'You can go on: the download keeps going.';
  const GO_ON_LATER = 'You can go on: the speech model gets ready meanwhile.';
  const AGAIN = ' You can run the setup again in General → Set Up Fenro.';
  const SKIP_DOWNLOADING = 'Fenro keeps what is chosen so far, and the speech model keeps downloading.' + AGAIN;
  const SKIP_PREPARING = 'Fenro keeps what is chosen so far, and the speech model gets ready meanwhile.' + AGAIN;
  const SKIP_DONE = 'Fenro keeps what is chosen so far.' + AGAIN;
  const KEY_STEP = 'The key that starts and finishes a dictation.';
  const KEY_STEP_X11 = KEY_STEP + ' Right Ctrl suits most keyboards; you can change it later in Hotkeys.';
  const WELCOME_KEY = '.step[data-step="welcome"] .points li:first-child';
  const DONE_TRAY = '.step[data-step="done"] > p:last-of-type';
  const LOGIN = '.page[data-page="general"] .card > .row:first-child .row-detail';
  const TAP = 'Tap your dictation key in any app and speak, then tap it again: the text appears where your cursor is.';
  const HOLD = ' Or hold the key while you talk.';
  const PRESS = 'Press your dictation key in any app and speak, then press it again: the text appears where your cursor is.';
  const HOLD_ONLY = 'Hold your dictation key in any app while you speak, then let go: the text appears where your cursor is.';
  const TRAY = 'Fenro keeps running in the background. To open it again, click its icon in the top bar, or open Fenro from your apps.';
  const NO_TRAY = 'Fenro keeps running in the background. To open it again, open Fenro from your apps.';
  const LOGIN_TRAY = 'Fenro starts when you sign in and waits as an icon in the top bar.';
  const LOGIN_NO_TRAY = 'Fenro starts when you sign in and waits in the background.';
  const cases = [
    { name: 'downloading', s: { status: downloading }, read: '#home-model-card .model-goon', want: GO_ON },
    { name: 'loading', s: { status: loading }, read: '#home-model-card .model-goon', want: GO_ON_LATER },
    { name: 'starting', s: { status: starting }, read: '#home-model-card .model-goon', want: GO_ON_LATER },
    { name: 'skip while downloading', s: { status: downloading }, read: '#skip p', want: SKIP_DOWNLOADING },
    { name: 'skip while loading', s: { status: loading }, read: '#skip p', want: SKIP_PREPARING },
    { name: 'skip over a ready model', s: {}, read: '#skip p', want: SKIP_DONE },
    { name: 'skip over a failed model', s: { status: failed }, read: '#skip p', want: SKIP_DONE },
    { name: 'AltGr note, right Alt chosen', s: { settings: { hotkey: 'right-alt' } }, read: '.page[data-page="hotkeys"] .altgr-note',
      want: 'On your keyboard, right Alt is AltGr. As the dictation key it no longer types characters such as €, @ or accented letters: choose Right Ctrl or F9.' },
    { name: 'key step under X11', s: {}, read: '.step[data-step="key"] > p', want: KEY_STEP_X11 },
    { name: 'key step under the portal', base: 'wayland-portal', s: {}, read: '.step[data-step="key"] > p', want: KEY_STEP },
    { name: 'key step with a GNOME shortcut', base: 'gnome-shortcut', s: {}, read: '.step[data-step="key"] > p', want: KEY_STEP },
    { name: 'key step with a shortcut made by hand', base: 'manual', s: {}, read: '.step[data-step="key"] > p', want: KEY_STEP },
    // The welcome offers what the key does in the activation mode: holding
    // only where holding does something, tapping only where a tap does.
    { name: 'welcome under X11', s: {}, read: WELCOME_KEY, want: TAP + HOLD },
    { name: 'welcome under the portal', base: 'wayland-portal', s: {}, read: WELCOME_KEY, want: TAP + HOLD },
    { name: 'welcome with a GNOME shortcut', base: 'gnome-shortcut', s: {}, read: WELCOME_KEY, want: PRESS },
    { name: 'welcome with a shortcut made by hand', base: 'manual', s: {}, read: WELCOME_KEY, want: PRESS },
    { name: 'welcome with Press Only', s: { settings: { activation: 'on-press' } }, read: WELCOME_KEY, want: PRESS },
    { name: 'welcome with Hold Only', s: { settings: { activation: 'while-held' } }, read: WELCOME_KEY, want: HOLD_ONLY },
    { name: 'welcome with Hold Only under the portal', base: 'wayland-portal', s: { settings: { activation: 'while-held' } }, read: WELCOME_KEY, want: HOLD_ONLY },
    { name: 'welcome with Tap or Hold again', s: { settings: { activation: 'tap-or-hold' } }, read: WELCOME_KEY, want: TAP + HOLD },
    // A tray icon is promised only where the desktop shows one.
    { name: 'last step with a tray', s: {}, read: DONE_TRAY, want: TRAY },
    { name: 'last step without a tray', s: { linux: { tray: false } }, read: DONE_TRAY, want: NO_TRAY },
    { name: 'last step on GNOME', base: 'gnome-shortcut', s: {}, read: DONE_TRAY, want: NO_TRAY },
    { name: 'Start at Login with a tray', base: 'wayland-portal', s: {}, read: LOGIN, want: LOGIN_TRAY },
    { name: 'Start at Login without a tray', s: { linux: { tray: false } }, read: LOGIN, want: LOGIN_NO_TRAY },
    { name: 'Start at Login on GNOME', base: 'manual', s: {}, read: LOGIN, want: LOGIN_NO_TRAY },
  ];
  const problems = [];
  for (const c of cases) {
    await emit(page, 'state', merge(c.base || 'x11-altgr', c.s));
    let got;
    if (c.read === '#skip p') {
      await page.evaluate(() => document.getElementById('setup-again').click());
      await page.click('.step[data-step="welcome"] .step-skip');
      got = await text(page, c.read);
      await page.keyboard.press('Escape');
      await page.evaluate(() => document.getElementById('start-using').click());
    } else {
      got = await text(page, c.read);
    }
    if (got !== c.want) problems.push(`${c.name}: "${got}", not "${c.want}"`);
  }
  assert.deepEqual(problems, []);
  await suite.close(page);
});

test('error texts read as sentences wherever they are shown', async () => {
  const page = await openSettings(suite, 'x11-altgr', { answers: { save_settings: { error: 'Settings could not be saved: no space left on device (os error 28)' } } });
  await emit(page, 'state', merge('x11-altgr', { status: { kind: 'error', message: 'the downloaded model is damaged' }, backend: '' }));
  const DAMAGED = 'The downloaded model is damaged.';
  const places = [
    ['#status-text', DAMAGED],
    ['#home-model-card .model-state', DAMAGED],
    ['#engine-line', DAMAGED],
    ['#done-waiting', DAMAGED],
  ];
  const problems = [];
  for (const [selector, want] of places) {
    const got = await text(page, selector);
    if (got !== want) problems.push(`${selector}: "${got}"`);
  }
  const tip = await page.locator('#status').getAttribute('title');
  if (tip !== DAMAGED) problems.push(`the status tooltip: "${tip}"`);

  // The microphone test's error, from its event and from a refused call.
  await page.click('.nav-item[data-page="sound"]');
  await page.click('#test-mic');
  await emit(page, 'mic-test', { device: '', peak: 0, error: 'no microphone is connected', muted: false, volume: null });
  let got = await text(page, '#test-result');
  if (got !== 'No microphone is connected.') problems.push(`the test's error: "${got}"`);
  await page.evaluate(() => window.__test.setAnswer('test_microphone', { error: 'the test could not start: no threads' }));
  await page.click('#test-mic');
  await page.waitForFunction(() => document.getElementById('test-result').textContent !== 'Speak now…');
  got = await text(page, '#test-result');
  if (got !== 'The test could not start: no threads.') problems.push(`the refused test: "${got}"`);

  // A failed save.
  await page.click('.nav-item[data-page="general"]');
  await page.click('label:has(#login-switch)');
  await page.waitForFunction(() => !document.getElementById('error-line').hidden);
  got = await text(page, '#error-line');
  if (got !== 'Settings could not be saved: no space left on device (os error 28).') problems.push(`the save's error: "${got}"`);
  assert.deepEqual(problems, []);
  await suite.close(page);
});

test('look: the microphone menu shows its whole list, Home keeps its size when the first snapshot comes, Try It waits for it', async () => {
  // The usual list fits under the menu's cap: no entry is cut while there is room.
  let page = await openSettings(suite, 'x11-altgr');
  await page.click('.nav-item[data-page="sound"]');
  await page.click('#mic-control');
  const menu = await page.evaluate(() => {
    const list = document.getElementById('flyout-list');
    const box = document.getElementById('flyout').getBoundingClientRect();
    return { hidden: list.scrollHeight - list.clientHeight, below: innerHeight - box.bottom, height: Math.round(box.height) };
  });
  assert.ok(menu.below > 8, 'the menu has room below');
  const problems = [];
  if (menu.hidden !== 0) problems.push(`the microphone menu hides ${menu.hidden} px of its entries`);
  await suite.close(page);

  page = await suite.open('index.html', {
    size: { width: 760, height: 560 },
    answers: { get_state: { hold: true }, list_microphones: { value: fixture('mics-usual') } },
  });
  const cards = () => page.evaluate(() => Array.from(document.querySelectorAll('.page[data-page="home"] .card:not([hidden])'))
    .map((c) => c.querySelector('h2').textContent + ' ' + Math.round(c.getBoundingClientRect().height)));
  await page.waitForFunction(() => window.__test.names().includes('get_state'));
  // The answer is slow: after a moment the loading look shows.
  await page.locator('#try-mic').waitFor();
  const loading = await cards();
  // The button waits for the model's status like the rest of the page.
  await page.click('#try-mic', { force: true });
  if ((await calls(page, 'try_dictation')).length) problems.push('Try It started a dictation before the first snapshot');
  await page.evaluate((s) => window.__test.release('get_state', true, s), fixture('gpu-ready'));
  await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
  const loaded = await cards();
  if (loaded.join() !== loading.join()) problems.push(`the cards change from ${loading.join(', ')} to ${loaded.join(', ')}`);
  assert.deepEqual(problems, []);
  await page.click('#try-mic');
  assert.deepEqual((await calls(page, 'try_dictation')).map((c) => c.args).pop(), { start: true }, 'with the model ready it starts one');
  await suite.close(page);
});
