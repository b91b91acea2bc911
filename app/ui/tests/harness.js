'use strict';
// Shared set-up of the browser tests: Debian's chromium driven by
// playwright-core against the loopback server, with a stub of the shell's
// script interface installed before the pages' own scripts (as the shell's
// initialization script is). The stub records every invoke, answers from
// fixtures and can push events; every page is checked for security-policy
// violations, console errors and uncaught exceptions.
const fs = require('node:fs');
const os = require('node:os');
const path = require('node:path');
const assert = require('node:assert/strict');
const { chromium } = require('playwright-core');
const { startServer } = require('./server');

const FIXTURES = path.join(__dirname, 'fixtures');
const CHROMIUM = process.env.FENRO_CHROMIUM || '/usr/bin/chromium';

function fixture(name) {
  return JSON.parse(fs.readFileSync(path.join(FIXTURES, name + '.json'), 'utf8'));
}

function shotDir() {
  const dir = process.env.FENRO_UI_SHOTS || path.join(os.tmpdir(), 'fenro-ui-shots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

// Runs in the page before any of its scripts.
function installStub(config) {
  const calls = [];
  const handlers = {};
  const violations = [];
  const held = [];
  const answers = config.answers || {};
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(e.violatedDirective + ' ' + e.blockedURI);
  });
  const copy = (v) => (v === undefined ? null : JSON.parse(JSON.stringify(v)));
  window.__test = {
    calls,
    violations,
    held,
    handlers,
    emit(name, payload) {
      for (const h of handlers[name] || []) h(copy(payload));
    },
    setAnswer(command, answer) {
      answers[command] = answer;
    },
    // Answers the oldest held call of a command.
    release(command, ok, value) {
      const i = held.findIndex((h) => h.command === command);
      if (i < 0) throw new Error('no held call of ' + command);
      const [h] = held.splice(i, 1);
      if (ok) h.resolve(copy(value));
      else h.reject(value);
    },
    names() {
      return calls.map((c) => c.command);
    },
  };
  window.fenro = {
    invoke(command, args) {
      calls.push({ command, args: copy(args) });
      const a = answers[command];
      if (a && a.hold) return new Promise((resolve, reject) => held.push({ command, resolve, reject }));
      if (a && 'error' in a) return Promise.reject(a.error);
      return Promise.resolve(a && 'value' in a ? copy(a.value) : null);
    },
    listen(name, handler) {
      (handlers[name] = handlers[name] || []).push(handler);
    },
  };
}

// The fonts the browser may use: only files the test packages install
// (deps/apt/test/ui.txt), under a font configuration of the suite's own, so
// that what else the machine has (or gains while the tests run) never
// changes a measurement. Each set names the family that `system-ui` and the
// other generic names become; DejaVu stays in every set for the monospace
// text and as the fallback for signs the main family lacks.
const FONT_SETS = {
  dejavu: { family: 'DejaVu Sans', files: ['dejavu/DejaVuSans*.ttf'] },
  noto: { family: 'Noto Sans', files: ['noto/NotoSans-*.ttf', 'dejavu/DejaVuSans*.ttf'] },
};
const FONT_ROOT = '/usr/share/fonts/truetype';
const GENERIC_FAMILIES = ['system-ui', 'sans-serif', 'sans', 'serif', 'Arial', 'Helvetica', 'Times New Roman'];

function matching(dir, pattern) {
  const re = new RegExp('^' + pattern.replace(/[.]/g, '\\.').replace(/\*/g, '.*') + '$');
  return fs.existsSync(dir) ? fs.readdirSync(dir).filter((f) => re.test(f)) : [];
}

// Writes a font configuration naming only the set's files (linked into a
// folder of the profile's) and returns its path.
function fontConfig(profile, setName) {
  const set = FONT_SETS[setName];
  if (!set) throw new Error('no font set ' + setName);
  const dir = path.join(profile, 'fonts');
  fs.mkdirSync(dir, { recursive: true });
  for (const spec of set.files) {
    const [sub, pattern] = spec.split('/');
    const found = matching(path.join(FONT_ROOT, sub), pattern);
    if (!found.length) throw new Error(`font set ${setName}: no ${spec} in ${FONT_ROOT} (scripts/setup.sh --test installs it)`);
    for (const f of found) fs.symlinkSync(path.join(FONT_ROOT, sub, f), path.join(dir, f));
  }
  const prefer = (family, to) =>
    `  <alias binding="same"><family>${family}</family><prefer><family>${to}</family></prefer></alias>`;
  const conf = [
    '<?xml version="1.0"?>',
    '<!DOCTYPE fontconfig SYSTEM "urn:fontconfig:fonts.dtd">',
    '<fontconfig>',
    `  <dir>${dir}</dir>`,
    `  <cachedir>${path.join(profile, 'font-cache')}</cachedir>`,
    ...GENERIC_FAMILIES.map((f) => prefer(f, set.family)),
    prefer('monospace', 'DejaVu Sans Mono'),
    // A query without a family (the browser's own default, which becomes
    // `system-ui`) ends at the set's family too.
    `  <match target="pattern"><edit name="family" mode="append_last"><string>${set.family}</string></edit></match>`,
    '  <match target="font">',
    '    <edit name="antialias" mode="assign"><bool>true</bool></edit>',
    '    <edit name="hinting" mode="assign"><bool>true</bool></edit>',
    '    <edit name="hintstyle" mode="assign"><const>hintslight</const></edit>',
    '    <edit name="rgba" mode="assign"><const>none</const></edit>',
    '  </match>',
    '</fontconfig>',
    '',
  ].join('\n');
  const file = path.join(profile, 'fonts.conf');
  fs.writeFileSync(file, conf);
  return file;
}

// One browser for a whole file, and its tabs used again: a closed page goes
// back to a pool and the next open loads its document in the same tab. A
// new tab costs a renderer process and a cold load each time, which on a
// busy two-processor machine made up most of a case's time. Each open
// starts a new document with its own stub, size and media, so nothing of an
// earlier case survives but the tab; pages with the fake clock (which
// cannot be taken out again) or with their own start-up script are not
// used again.
class Suite {
  // options.fonts: the font set (FONT_SETS) the browser measures with;
  // FENRO_UI_FONTS names it for the suites that do not choose.
  async start(options = {}) {
    this.fonts = options.fonts || process.env.FENRO_UI_FONTS || 'dejavu';
    this.server = await startServer();
    this.profile = fs.mkdtempSync(path.join(os.tmpdir(), 'fenro-ui-profile-'));
    const env = Object.assign({}, process.env, { FONTCONFIG_FILE: fontConfig(this.profile, this.fonts) });
    delete env.FONTCONFIG_PATH;
    delete env.FONTCONFIG_SYSFILE;
    this.context = await chromium.launchPersistentContext(path.join(this.profile, 'browser'), {
      executablePath: CHROMIUM,
      env,
      headless: true,
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
        '--disable-component-update', '--disable-sync'],
      viewport: { width: 980, height: 700 },
    });
    // The persistent context opens one blank page; it is not used.
    for (const p of this.context.pages()) await p.close();
    this.idle = [];
    return this;
  }

  async newPage() {
    const page = await this.context.newPage();
    page.fenroProblems = [];
    page.on('console', (msg) => {
      if (msg.type() === 'error') page.fenroProblems.push('console: ' + msg.text());
    });
    page.on('pageerror', (err) => page.fenroProblems.push('exception: ' + err.message));
    return page;
  }

  // Opens a page with the stub. options: answers ({command: {value}|{error}|{hold:true}}),
  // size, colorScheme, reducedMotion, contrast, clock (install the fake clock), init, query.
  async open(file, options = {}) {
    // A fake clock is the whole context's, and its pause below fast-forwards
    // every document in it: the idle tabs' old pages go first.
    if (options.clock) for (const idle of this.idle.splice(0)) await idle.close();
    const page = this.idle.pop() || (await this.newPage());
    page.fenroProblems.length = 0;
    page.fenroReusable = !options.clock && !options.init;
    page.fenroScripts = [];
    await page.setViewportSize(options.size || { width: 980, height: 700 });
    await page.emulateMedia({
      colorScheme: options.colorScheme || 'light',
      reducedMotion: options.reducedMotion || 'no-preference',
      contrast: options.contrast || 'no-preference',
    });
    if (options.clock) {
      // The fake clock stands still: only the test moves it. It runs from
      // install until the pause, which a busy machine can make long, so the
      // pause lies well ahead (it must not be in the clock's past).
      await page.clock.install({ time: 1_000_000 });
      await page.clock.pauseAt(1_000_000 + 60_000);
    }
    if (options.init) page.fenroScripts.push(await page.addInitScript(options.init));
    page.fenroScripts.push(await page.addInitScript(installStub, { answers: options.answers || {} }));
    await page.goto(this.server.url + file + (options.query || ''));
    return page;
  }

  // Every page must have run without a policy violation, console error or exception.
  async check(page) {
    const violations = await page.evaluate(() => window.__test.violations);
    assert.deepEqual(violations, [], 'security-policy violations');
    assert.deepEqual(page.fenroProblems, [], 'console errors or exceptions');
  }

  async close(page) {
    await this.check(page);
    if (!page.fenroReusable) {
      await page.close();
      return;
    }
    for (const script of page.fenroScripts) await script.dispose();
    // The next document starts where a new tab's would: no pointer over it.
    await page.mouse.move(0, 0);
    this.idle.push(page);
  }

  async stop() {
    if (this.context) await this.context.close();
    if (this.server) await this.server.close();
    if (this.profile) fs.rmSync(this.profile, { recursive: true, force: true });
  }
}

// Settings page opened on a snapshot and a microphone list.
async function openSettings(suite, snapshot, options = {}) {
  const answers = Object.assign({
    get_state: { value: typeof snapshot === 'string' ? fixture(snapshot) : snapshot },
    list_microphones: { value: fixture(options.mics || 'mics-usual') },
  }, options.answers || {});
  const page = await suite.open('index.html', Object.assign({}, options, { answers }));
  if (answers.get_state && answers.get_state.value) {
    await page.waitForFunction(() => window.__test.names().includes('list_microphones'));
  }
  return page;
}

async function calls(page, command) {
  return page.evaluate((c) => window.__test.calls.filter((x) => !c || x.command === c), command);
}

async function emit(page, name, payload) {
  await page.evaluate(([n, p]) => window.__test.emit(n, p), [name, payload]);
}

function merge(snapshot, changes) {
  const s = JSON.parse(JSON.stringify(typeof snapshot === 'string' ? fixture(snapshot) : snapshot));
  for (const [k, v] of Object.entries(changes)) {
    if (v && typeof v === 'object' && !Array.isArray(v) && s[k] && typeof s[k] === 'object') Object.assign(s[k], v);
    else s[k] = v;
  }
  return s;
}

// Visible text of the first element that matches, or null when it is hidden.
async function shown(page, selector) {
  const loc = page.locator(selector).first();
  if (!(await loc.isVisible())) return null;
  return (await loc.innerText()).replace(/\s+/g, ' ').trim();
}

// The loading look as the user sees it while the program is slow to answer:
// get_state held, and the page's clock (which stands still) run past the
// page's wait for its first state.
async function openLoading(suite, options) {
  const page = await suite.open('index.html', Object.assign({
    clock: true,
    answers: { get_state: { hold: true }, list_microphones: { value: fixture('mics-usual') } },
  }, options));
  await page.waitForFunction(() => window.__test.names().includes('get_state'));
  await page.clock.runFor(2000);
  return page;
}

module.exports = { Suite, FONT_SETS, openLoading, fixture, shotDir, openSettings, calls, emit, merge, shown };
