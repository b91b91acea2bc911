// The settings page: renders the program's state snapshot, sends every
// change of a setting as the whole settings record, and runs the first-run
// setup. It reaches the program only through window.fenro (see boot.js).
//
// Outside text (device names, error texts, notes, shortcut texts) is always
// set as text (textContent, title), never as markup; the only markup the page
// writes is the constant icon drawings of icons.js.
(function () {
  'use strict';

  // ---------------------------------------------------------------- texts

  const TEXT = {
    starting: 'Starting…',
    ready: 'Ready',
    modelReady: 'Model ready',
    versionLine: (v) => 'Fenro ' + v,
    aboutLinux: (v) => 'Fenro ' + v + ' for Linux',
    aboutOther: (v) => 'Fenro ' + v + ' for Windows',
    // Languages
    anyLanguage: 'Any language',
    mainTip: 'Your main language. Change it.',
    otherTip: 'Change this language.',
    removeTip: (name) => 'Remove ' + name,
    addLanguage: (ordinal) => 'Add a ' + ordinal + ' language',
    main: 'main',
    groupSystem: "Your system's languages",
    groupPopular: 'Popular',
    groupAll: 'All languages',
    // The model lines say that the model is on this PC only once it is ready.
    modelLine: {
      ready: (names) => 'The speech model ' + (names ? 'for ' + names + ' ' : '') + 'is on this PC. ',
      preparing: (names) => 'The speech model ' + (names ? 'for ' + names + ' ' : '') + 'is being prepared. ',
      error: (names) => 'The speech model ' + (names ? 'for ' + names + ' ' : '') + 'is not ready. ',
    },
    defaultModel: 'Whisper large-v3-turbo',
    // Keys
    // The keys it names are the other two drawn choices (F9 in Caps Lock's place on Linux).
    altgrChosen: (first, third) => 'On your keyboard, right Alt is AltGr. As the dictation key it no longer types characters such as €, @ or accented letters: choose ' + first + ' or ' + third + '.',
    altgrOther: 'On your keyboard, right Alt is AltGr: it types characters such as €, @ or accented letters, so it is not a good dictation key.',
    capsLockOwn: 'As the dictation key, Caps Lock no longer switches to capital letters.',
    ownKey: (label) => 'Your own: ' + label,
    yourShortcut: 'your shortcut',
    // Where the desktop shows no tray icons (GNOME without an extension),
    // nothing promises one.
    loginDetail: {
      tray: 'Fenro starts when you sign in and waits as an icon in the top bar.',
      none: 'Fenro starts when you sign in and waits in the background.',
    },
    // The welcome's first point says what the key does in the activation
    // mode: a short tap does nothing while held only, and every press starts
    // or finishes in on-press.
    welcomeKey: {
      'tap-or-hold': 'Tap your dictation key in any app and speak, then tap it again: the text appears where your cursor is. Or hold the key while you talk.',
      'on-press': 'Press your dictation key in any app and speak, then press it again: the text appears where your cursor is.',
      'while-held': 'Hold your dictation key in any app while you speak, then let go: the text appears where your cursor is.',
    },
    trayLine: {
      tray: 'Fenro keeps running in the background. To open it again, click its icon in the top bar, or open Fenro from your apps.',
      none: 'Fenro keeps running in the background. To open it again, open Fenro from your apps.',
    },
    groupCommand: 'sudo usermod -aG input $USER',
    escCancels: ' Esc cancels.',
    // Model
    modelFor: (spoken) => 'Speech model for ' + spoken,
    modelPlain: 'Speech model',
    reasonLanguages: (spoken) => 'Recognizes ' + spoken + ' well, among the 100 languages it knows.',
    reasonAnyLanguage: 'Recognizes the 100 languages it knows.',
    reasonGpu: (gpu) => 'Runs on your graphics card (' + gpu + '): a sentence in about a tenth of a second.',
    reasonCpu: "Runs on the processor: a third of the full model's download.",
    // The full model, on the processor after the graphics card failed to start it.
    reasonFellBack: (gpu) => 'Runs on the processor: it could not start on your graphics card (' + gpu + ').',
    // Beside an error nothing runs, on the card or anywhere.
    reasonNotReady: 'Not running: the speech model is not ready.',
    reasonOffline: 'Works offline: your speech never leaves this PC.',
    chosenFor: 'Chosen for your languages and this PC.',
    goOn: 'You can go on: the download keeps going.',
    goOnPreparing: 'You can go on: the speech model gets ready meanwhile.',
    modelDetail: {
      ready: (size) => (size ? size + ', on this PC.' : 'On this PC.'),
      preparing: (size) => (size ? size + ', being prepared.' : 'Being prepared.'),
      error: (size) => (size ? size + ', not ready.' : 'Not ready.'),
    },
    // Graphics card
    processor: 'Processor',
    noCard: 'No graphics card Fenro can use was found',
    cpuOnly: (cpu) => 'Here a dictation\'s text is ready in about ' + cpu + '.',
    cardName: (name) => 'Graphics card: ' + name,
    cardNameIntegrated: (name) => 'Graphics card: ' + name + ' (integrated)',
    inUse: 'In use',
    loadingOnto: 'Loading the model onto it…',
    couldNotStart: 'Could not start on it: the processor recognizes speech',
    // After a failed download or load nothing recognizes speech.
    modelNotReady: 'Not in use: the speech model is not ready',
    off: 'Off: the processor recognizes speech',
    textWith: (gpu) => 'Text in about ' + gpu + ' with it',
    tenth: 'A sentence in about a tenth of a second',
    onProcessor: (cpu) => 'about ' + cpu + ' on the processor',
    severalSeconds: 'several seconds on the processor',
    onCard: (gpu) => 'about ' + gpu + ' on the graphics card',
    on: 'On',
    offWord: 'Off',
    // Try It
    startRecording: 'Start Recording',
    stopRecording: 'Stop Recording',
    // The field's prompt and the button's tooltip say what the key does in
    // the activation mode: a tap does nothing while held only, and every
    // press starts or finishes in on-press.
    tryPlaceholder: {
      'tap-or-hold': 'Click the microphone or tap your dictation key, then speak…',
      'on-press': 'Click the microphone or press your dictation key, then speak…',
      'while-held': 'Click the microphone or hold your dictation key while you speak…',
    },
    tipAtLoad: {
      'tap-or-hold': 'Speak, and the text appears in this field. In any other app, tap or hold your dictation key.',
      'on-press': 'Speak, and the text appears in this field. In any other app, press your dictation key.',
      'while-held': 'Speak, and the text appears in this field. In any other app, hold your dictation key.',
    },
    tipRecording: 'Stop and put the text in the field.',
    tipAfter: {
      'tap-or-hold': 'Speak, and the text appears in this field. In any other app, hold your dictation key.',
      'on-press': 'Speak, and the text appears in this field. In any other app, press your dictation key.',
      'while-held': 'Speak, and the text appears in this field. In any other app, hold your dictation key.',
    },
    // Text insertion
    pasteDetail: 'Instant; your clipboard is put back afterwards.',
    typeDetail: 'Letter by letter, for fields that refuse a paste.',
    // Without leave to press keys (Wayland, refused or impossible) every
    // dictation is left on the clipboard, whichever way is chosen.
    copyDetail: 'Each dictation is copied for you to paste with Ctrl+V; your clipboard is not put back.',
    typeOption: 'Typing',
    typeOptionRefused: 'Typing (not possible here)',
    // Setup
    ready2: "You're ready",
    almostReady: 'Almost ready',
    waiting: (status) => status + '. Dictation works as soon as this is done.',
    noLanguageMatches: 'No language matches.',
    stepLabel: (n, total) => 'Step ' + n + ' of ' + total,
    // The skip dialog says what goes on only while something does.
    skipKeeps: {
      downloading: 'Fenro keeps what is chosen so far, and the speech model keeps downloading.',
      preparing: 'Fenro keeps what is chosen so far, and the speech model gets ready meanwhile.',
      done: 'Fenro keeps what is chosen so far.',
    },
    // Sound
    automatic: 'Automatic',
    automaticLabel: (label) => 'Automatic: ' + label,
    notConnectedLabel: (label) => label + ' (not connected)',
    noMicWarning: (label) => 'No microphone found. Plug one in and Fenro uses it at once; until then it listens to ' + label + '.',
    nowLabel: (label) => 'Now ' + label,
    noMicNow: (label) => 'No microphone found · now ' + label,
    noInput: 'No input connected',
    systemDefault: (word) => word + ' · System default',
    groupMicrophones: 'Microphones',
    groupOtherInputs: 'Other inputs',
    groupNotConnected: 'Not connected',
    backAgain: 'Used again when it is back',
    testPrompt: 'Test it: speak for four seconds.',
    speakNow: 'Speak now…',
    noSound: (d) => 'No sound from ' + d + '. Choose another microphone, or check that it is not muted in Settings → Sound.',
    almostNothing: (d) => 'Heard almost nothing from ' + d + '. Speak while the test runs; if your voice still barely shows, raise its input level in Settings → Sound.',
    works: (d) => 'Works: ' + d + '.',
    muted: (d) => d + ' is muted. Switch it on in the sound settings.',
  };

  const MAXIMUM_LANGUAGES = 3;
  const ORDINALS = ['', 'second', 'third'];

  const LANGUAGE_NAMES = {
    en: 'English', zh: 'Chinese', de: 'German', es: 'Spanish', ru: 'Russian', ko: 'Korean', fr: 'French',
    ja: 'Japanese', pt: 'Portuguese', tr: 'Turkish', pl: 'Polish', ca: 'Catalan', nl: 'Dutch', ar: 'Arabic',
    sv: 'Swedish', it: 'Italian', id: 'Indonesian', hi: 'Hindi', fi: 'Finnish', vi: 'Vietnamese', he: 'Hebrew',
    uk: 'Ukrainian', el: 'Greek', ms: 'Malay', cs: 'Czech', ro: 'Romanian', da: 'Danish', hu: 'Hungarian',
    ta: 'Tamil', no: 'Norwegian', th: 'Thai', ur: 'Urdu', hr: 'Croatian', bg: 'Bulgarian', lt: 'Lithuanian',
    la: 'Latin', mi: 'Maori', ml: 'Malayalam', cy: 'Welsh', sk: 'Slovak', te: 'Telugu', fa: 'Persian',
    lv: 'Latvian', bn: 'Bengali', sr: 'Serbian', az: 'Azerbaijani', sl: 'Slovenian', kn: 'Kannada',
    et: 'Estonian', mk: 'Macedonian', br: 'Breton', eu: 'Basque', is: 'Icelandic', hy: 'Armenian',
    ne: 'Nepali', mn: 'Mongolian', bs: 'Bosnian', kk: 'Kazakh', sq: 'Albanian', sw: 'Swahili', gl: 'Galician',
    mr: 'Marathi', pa: 'Punjabi', si: 'Sinhala', km: 'Khmer', sn: 'Shona', yo: 'Yoruba', so: 'Somali',
    af: 'Afrikaans', oc: 'Occitan', ka: 'Georgian', be: 'Belarusian', tg: 'Tajik', sd: 'Sindhi', gu: 'Gujarati',
    am: 'Amharic', yi: 'Yiddish', lo: 'Lao', uz: 'Uzbek', fo: 'Faroese', ht: 'Haitian Creole', ps: 'Pashto',
    tk: 'Turkmen', nn: 'Norwegian Nynorsk', mt: 'Maltese', sa: 'Sanskrit', lb: 'Luxembourgish', my: 'Burmese',
    bo: 'Tibetan', tl: 'Tagalog', mg: 'Malagasy', as: 'Assamese', tt: 'Tatar', haw: 'Hawaiian', ln: 'Lingala',
    ha: 'Hausa', ba: 'Bashkir', jw: 'Javanese', su: 'Sundanese', yue: 'Cantonese',
  };

  // The drawn key choices: a dimmed neighbour, then the key itself.
  const KEY_CHOICES = [
    { id: 'right-ctrl', keys: [['Alt', true], ['Ctrl', false]] },
    { id: 'right-alt', keys: [['Space', true, 'wide'], ['Alt', false]] },
    { id: 'caps-lock', keys: [['Tab', true], ['Caps Lock', false, 'wide']] },
  ];
  // On Linux Caps Lock still switches the letters' case, so F9 stands in.
  const LINUX_THIRD = { id: 'f9', keys: [['F8', true], ['F9', false]] };

  const SHORTCUT_KEYS = ['f8', 'f9', 'f10', 'f11', 'f12', 'insert', 'pause', 'scroll-lock'];

  const SHORTCUT_TEXT = {
    portal: {
      detail: 'Your desktop runs it for Fenro in every app.',
      guide: "To change it, open your desktop's keyboard settings: Shortcuts, then Fenro.",
    },
    'gnome-shortcut': {
      detail: 'A custom shortcut in Settings → Keyboard. Press it to start and press it again to finish.',
      guide: 'To hold the key while you talk, or to use right Ctrl, Fenro needs to read the keyboard itself. To let it, run this in a terminal, then sign out and back in (any app you run can then read the keyboard, as on X11):',
    },
    manual: {
      detail: 'This desktop does not let Fenro set a shortcut itself.',
      guide: "Add one in your desktop's keyboard settings (a custom shortcut, any key you like) that runs:",
    },
  };

  const ACTIVATIONS = [
    ['tap-or-hold', 'Tap or Hold'],
    ['on-press', 'Press Only'],
    ['while-held', 'Hold Only'],
  ];

  const HOW_TO = {
    'tap-or-hold': 'Tap {key} to start and tap it again to finish · or hold it while you talk and let go. Esc cancels.',
    'on-press': 'Press {key} once to start and once more to finish, however long you hold it. Esc cancels.',
    'while-held': 'Hold {key} while you talk and let go to finish; a short tap does nothing. Esc cancels.',
  };

  const TYPING_TEXT = {
    'not-asked': 'Your desktop asks once whether Fenro may press Ctrl+V for you: turn on Allow Remote Interaction, then press Share.',
    allowed: 'Allowed. The text goes straight into the app you are in.',
    denied: 'Not allowed: each dictation is copied, and you press Ctrl+V.',
    unavailable: 'This desktop does not let apps press keys: each dictation is copied, and you press Ctrl+V.',
  };

  const KIND = {
    microphone: { icon: 'mic', word: 'Microphone' },
    headset: { icon: 'headset', word: 'Headset' },
    line: { icon: 'line', word: 'Line in' },
    other: { icon: 'other', word: 'Other' },
  };

  const KIND_WORDS = [
    'microphone', 'microphone array', 'mic', 'mic in', 'headset', 'headset microphone', 'headphone',
    'headphones', 'line', 'line in', 'line input', 'external mic', 'external microphone', 'internal mic',
    'internal microphone',
  ];

  const STEPS = ['welcome', 'languages', 'model', 'key', 'done'];

  const EMPTY_INPUTS = { devices: [], automatic: null, no_microphone: false };

  // How long the page waits, unseen, for its first state before it shows its
  // loading look. The program answers get_state at once, so the page
  // normally appears whole with its first render; only a program that is slow
  // to answer shows the loading look meanwhile.
  const FIRST_STATE_WAIT_MS = 1000;

  // ---------------------------------------------------------------- page variables

  let state = null;
  let current = null;
  let page = 'home';
  // Changes the user made whose save has not answered yet: field -> the
  // number of the change. A "state" event built before such a save landed
  // must not take them back, or the next save would drop them.
  const unsaved = new Map();
  let changeCount = 0;
  let flyoutSource = null;
  let flyoutChoose = null;
  let flyoutAnchor = null;
  let flyoutKind = '';
  let flyoutWide = false;
  // The side the open flyout was placed on: "below", "above" or "" before placing.
  let flyoutSide = '';
  // Whether the open menu has a search field; its active entry ({ value }) and
  // the search text its list was last built for.
  let flyoutSearching = false;
  let flyoutActive = null;
  let flyoutLastQuery = '';
  // The opener of the menu whose entry is being chosen: the control of that change.
  let choosingFrom = null;
  let recording = false;
  let recordedOnce = false;
  const tryFeed = new WaveFeed(80);
  let tryFrame = 0;
  let inputs = EMPTY_INPUTS;
  let step = 'welcome';
  let setupOpened = false;
  let gpuSwitchedOn = false;
  let engineWasOn = undefined;
  let effectTimer = 0;
  let lastPressDetail = 1;
  let firstStateTimer = 0;

  // ---------------------------------------------------------------- helpers

  const $ = (id) => document.getElementById(id);
  const all = (selector, scope) => Array.from((scope || document).querySelectorAll(selector));

  function el(tag, className, text) {
    const node = document.createElement(tag);
    if (className) node.className = className;
    if (text !== undefined && text !== null) node.textContent = text;
    return node;
  }

  function iconEl(name, className) {
    const holder = el('span', 'icon-slot' + (className ? ' ' + className : ''));
    holder.innerHTML = icon(name);
    return holder;
  }

  function show(node, visible) {
    node.hidden = !visible;
  }

  // ---------------------------------------------------------------- focus

  // A control can hold the focus while it is in the page, shown, enabled and
  // not behind a modal layer. The web view drops the focus onto the body when
  // the focused control goes away, and from there its Tab stops working: every
  // change that hides, disables or rebuilds a control hands the focus on.
  function canFocus(node) {
    return !!node && node.isConnected && !node.disabled && node.getClientRects().length > 0
      && !(node.closest && node.closest('[inert]'));
  }

  function tabStops(scope) {
    return all('button, input, select, textarea, [tabindex]', scope).filter((n) => n.tabIndex >= 0 && canFocus(n));
  }

  function focusLost() {
    const focused = document.activeElement;
    return !focused || focused === document.body || focused === document.documentElement || !canFocus(focused);
  }

  // The block around a control whose other controls are its sensible
  // neighbours: a card, a setup step, a page.
  function focusPlace(node) {
    return node.closest('.card, .step, .page, .setup, .frame') || document.body;
  }

  // Taken before a render: where the keyboard is, and the controls around it.
  function focusMark() {
    let node = document.activeElement;
    if (!node || node === document.body || node === document.documentElement) return null;
    // In an open menu the keyboard's place on the page is the menu's opener.
    if ($('flyout').contains(node)) node = flyoutAnchor;
    if (!node || !node.isConnected) return null;
    const place = focusPlace(node);
    const stops = tabStops(place);
    const at = stops.indexOf(node);
    return { node, place, after: at < 0 ? [] : stops.slice(at + 1), before: at < 0 ? [] : stops.slice(0, at).reverse() };
  }

  // After a render: a focus that fell off its control goes to the next control
  // of the same block, else the one before it, else the heading of the page or
  // step shown.
  function keepFocus(mark) {
    if (!mark || !focusLost()) return;
    if (!$('flyout').hidden && $('flyout').contains(document.activeElement)) return;
    const next = mark.after.find(canFocus) || mark.before.find(canFocus)
      || (mark.place.isConnected ? tabStops(mark.place)[0] : null);
    if (next) next.focus({ preventScroll: false });
    else focusHeading();
  }

  // The heading of what is shown: the setup's step (or its title on the
  // first step), else the page. Headings take the focus from the program only.
  function focusHeading() {
    let heading;
    if (!$('setup').hidden) {
      const section = document.querySelector('.step[data-step="' + step + '"]');
      heading = (section && section.querySelector('h3')) || document.querySelector('.setup-title');
    } else {
      heading = document.querySelector('.page[data-page="' + page + '"] h1');
    }
    if (!heading) return;
    // Focusable only while it holds the focus: a click on a heading must not
    // take the focus from the controls.
    heading.tabIndex = -1;
    heading.addEventListener('blur', () => heading.removeAttribute('tabindex'), { once: true });
    heading.focus({ preventScroll: true });
  }

  function invoke(command, args) {
    try {
      return Promise.resolve(window.fenro.invoke(command, args || {}));
    } catch (e) {
      return Promise.reject(String(e));
    }
  }

  function ignore(promise) {
    promise.catch(() => {});
  }

  function onLinux() {
    return !!state && state.platform === 'linux';
  }

  function linuxInfo() {
    return (state && state.linux) || {};
  }

  function trayShown() {
    return !onLinux() || linuxInfo().tray === true;
  }

  function seesKeys() {
    if (!onLinux()) return true;
    const source = linuxInfo().key_source;
    return source === 'x11' || source === 'keyboard' || source === 'none';
  }

  function isWayland() {
    return onLinux() && linuxInfo().wayland === true;
  }

  // ---------------------------------------------------------------- status and numbers

  // Whole percents, rounded down. 0.29 * 100 is 28.999999999999996 in
  // floating point; the allowance keeps it at 29, as the tray shows it.
  function percent(p) {
    return Math.floor(p * 100 + 1e-5);
  }

  function statusLine(status) {
    const s = status || { kind: 'ready' };
    if (s.kind === 'ready') return TEXT.ready;
    if (s.kind === 'error') return String(s.message);
    let text = String(s.what);
    if (typeof s.progress === 'number') text += ' — ' + percent(s.progress) + '%';
    return text;
  }

  // The program's error texts are sentence parts ("no microphone is
  // connected"); shown on their own they read as a sentence: a capital
  // first letter and a closing full stop, the words unchanged.
  function asSentence(text) {
    const t = String(text).trim();
    if (!t) return t;
    const first = t[0].toUpperCase() + t.slice(1);
    return /[.!?…]$/.test(first) ? first : first + '.';
  }

  // The status as the page shows it: an error as a sentence.
  function shownStatus(status) {
    const line = statusLine(status);
    return status && status.kind === 'error' ? asSentence(line) : line;
  }

  // A model that downloads reports its progress; loading and starting do not.
  function downloading() {
    const s = state && state.status;
    return !!s && s.kind === 'preparing' && typeof s.progress === 'number';
  }

  function seconds(value) {
    if (typeof value !== 'number' || !isFinite(value)) return null;
    let digits;
    if (value < 1) digits = value < 0.2 ? 2 : 1;
    else digits = value < 10 ? 1 : 0;
    const f = Math.pow(10, digits);
    return (Math.floor(value * f + 0.5 + 1e-9) / f).toFixed(digits) + ' s';
  }

  // Where the model stands, for the lines that speak of it: "ready",
  // "preparing" (downloading or loading) or "error".
  function modelWhere() {
    const kind = state && state.status ? state.status.kind : 'ready';
    return kind === 'ready' || kind === 'error' ? kind : 'preparing';
  }

  function isReady() {
    return !!state && state.status && state.status.kind === 'ready';
  }

  function languageName(code) {
    return Object.prototype.hasOwnProperty.call(LANGUAGE_NAMES, code) ? LANGUAGE_NAMES[code] : code;
  }

  function byName(a, b) {
    return languageName(a).localeCompare(languageName(b));
  }

  function hotkeyLabel(id) {
    const entry = ((state && state.hotkeys) || []).find((h) => h.id === id);
    return entry ? entry.label : null;
  }

  function keyName() {
    if (seesKeys()) return hotkeyLabel(current.hotkey) || 'Right Ctrl';
    const shortcut = linuxInfo().shortcut;
    return shortcut ? shortcut : TEXT.yourShortcut;
  }

  // ---------------------------------------------------------------- saving

  // control: the element the user changed (else the opener of the menu being
  // chosen from); a failed save's text goes next to it.
  function saveWith(changes, control) {
    if (!state || !current) return;
    current = Object.assign({}, current, changes);
    const number = ++changeCount;
    for (const field of Object.keys(changes)) unsaved.set(field, { number, value: changes[field] });
    const record = Object.assign({}, current);
    const place = changePlace();
    const block = controlBlock(place, control || choosingFrom);
    invoke('save_settings', { settings: record }).then(
      () => {
        // This save carried every change up to its number: those fields are
        // the program's now, and its snapshots may take them over again.
        for (const [field, change] of Array.from(unsaved)) if (change.number <= number) unsaved.delete(field);
        $('error-line').hidden = true;
        for (const line of all('.save-error')) line.hidden = true;
      },
      (error) => {
        // Nothing of this save took effect: its changes are dropped, so the
        // controls show the stored record again and no later save sends a
        // change the user no longer sees.
        for (const [field, change] of Array.from(unsaved)) if (change.number <= number) unsaved.delete(field);
        showSaveError(place, block, asSentence(error));
        render(state);
      },
    );
  }

  // Where a change is made: the setup's step while the setup is open, else
  // the page shown.
  function changePlace() {
    if (!$('setup').hidden) return document.querySelector('.step[data-step="' + step + '"]');
    return document.querySelector('.page[data-page="' + page + '"]');
  }

  // The part of a card (or of a setup step) that holds the control: a row, a
  // chip row, the key picker, the activation choice. Taken when the change is
  // made, since a render may rebuild the control itself before the answer.
  function controlBlock(place, control) {
    if (!place || !control || !control.isConnected || !place.contains(control)) return null;
    let node = control;
    while (node.parentElement && node.parentElement !== place
      && !node.parentElement.classList.contains('card') && !node.parentElement.classList.contains('shortcut-block')) {
      node = node.parentElement;
    }
    return node.parentElement ? node : null;
  }

  // The error goes to the Diagnostics page's line and to the place of the
  // change: right under the block of the control that was changed, else
  // above a setup step's buttons.
  function showSaveError(place, block, text) {
    const line = $('error-line');
    line.textContent = text;
    line.hidden = false;
    if (!place || place.contains(line)) return;
    let local = place.querySelector('.save-error');
    if (!local) {
      local = el('p', 'error-line save-error');
      local.setAttribute('role', 'alert');
    }
    if (block && block.isConnected && place.contains(block)) block.after(local);
    else place.insertBefore(local, place.querySelector(':scope > .step-buttons'));
    local.textContent = text;
    local.hidden = false;
  }

  // ---------------------------------------------------------------- render

  function render(snapshot) {
    if (!snapshot || typeof snapshot !== 'object' || !snapshot.settings) return;
    const mark = focusMark();
    state = snapshot;
    document.body.classList.remove('loading');
    stopWaiting();
    current = Object.assign({}, snapshot.settings);
    for (const [field, change] of unsaved) current[field] = change.value;
    renderMicrophone();
    renderLanguages();
    renderKeys();
    renderModelBlocks();
    renderStatus();
    renderRows();
    renderSetupTexts();
    applyTryDisabled();
    if (!current.setup_done && !setupOpened) openSetup();
    if (!$('flyout').hidden) {
      // A menu whose opener this render hid goes with it.
      if (flyoutAnchor && flyoutAnchor.isConnected && flyoutAnchor.getClientRects().length) renderFlyout();
      else closeFlyout(false);
    }
    renderNotice(snapshot.notice);
    sayComputer();
    keepFocus(mark);
  }

  // A message the program says once (the settings file it could not read and
  // where it kept it): only one snapshot carries it, so it stays on screen for
  // the page's life, above the pages and above the setup's steps.
  function renderNotice(text) {
    if (typeof text !== 'string' || !text) return;
    for (const line of all('.notice-line')) {
      line.textContent = text;
      line.hidden = false;
    }
  }

  // ---------------------------------------------------------------- languages

  function renderLanguages() {
    const list = Array.isArray(current.languages) ? current.languages : [];
    for (const row of all('.chips')) {
      // A rebuild must not drop the keyboard's place: the focus goes to the
      // chip at the same position, or the last one left.
      const focused = row.contains(document.activeElement) ? Array.from(row.children).indexOf(document.activeElement) : -1;
      // An open language menu stays with the chip at its opener's place.
      const opener = flyoutAnchor && row.contains(flyoutAnchor) ? Array.from(row.children).indexOf(flyoutAnchor) : -1;
      row.replaceChildren(...languageChips(list));
      if (focused >= 0 && row.children.length) row.children[Math.min(focused, row.children.length - 1)].focus();
      if (opener >= 0 && row.children.length) {
        flyoutAnchor = row.children[Math.min(opener, row.children.length - 1)];
        flyoutAnchor.setAttribute('aria-expanded', 'true');
      }
    }
    const modelName = (state.model && state.model.name) || TEXT.defaultModel;
    const names = list.map(languageName).join(' + ');
    const line = $('home-model-line');
    line.replaceChildren(document.createTextNode(TEXT.modelLine[modelWhere()](names)), el('span', 'model-name', modelName));
  }

  // One row of chips for the list: "Any language" for an empty list, else a
  // chip per language and the add chip while there is room.
  function languageChips(list) {
    const chips = [];
    if (list.length === 0) return [languageChip(TEXT.anyLanguage, TEXT.mainTip, 0, false)];
    list.forEach((code, index) => {
      const chip = languageChip(languageName(code), index === 0 ? TEXT.mainTip : TEXT.otherTip, index, index === 0 && list.length >= 2);
      if (index > 0) {
        // The x inside the chip is for the mouse; the keyboard removes the
        // focused chip with Delete or Backspace, which the chip announces.
        const remove = el('span', 'chip-remove');
        remove.innerHTML = icon('x');
        remove.title = TEXT.removeTip(languageName(code));
        remove.setAttribute('aria-hidden', 'true');
        remove.addEventListener('click', (e) => {
          e.stopPropagation();
          removeLanguage(code, chip);
        });
        chip.append(remove);
        chip.setAttribute('aria-keyshortcuts', 'Delete Backspace');
        chip.setAttribute('aria-description', TEXT.removeTip(languageName(code)));
        chip.addEventListener('keydown', (e) => {
          if (e.key !== 'Delete' && e.key !== 'Backspace') return;
          e.preventDefault();
          removeLanguage(code, chip);
        });
      }
      chips.push(chip);
    });
    if (list.length < MAXIMUM_LANGUAGES) {
      const add = el('button', 'chip add');
      add.type = 'button';
      add.setAttribute('data-flyout', '');
      add.setAttribute('aria-haspopup', 'listbox');
      add.setAttribute('aria-expanded', 'false');
      add.append(iconEl('plus'), el('span', '', TEXT.addLanguage(ORDINALS[list.length])));
      add.addEventListener('click', () => pickLanguage(add, list.length));
      chips.push(add);
    }
    return chips;
  }

  function removeLanguage(code, chip) {
    // The list may have changed since this chip was drawn: remove the
    // language it shows from the list as it stands now.
    const now = Array.isArray(current.languages) ? current.languages : [];
    saveWith({ languages: now.filter((c) => c !== code) }, chip);
    // The chip row shows the change at once, as a switch does.
    if (!state) return;
    renderLanguages();
    sayComputer();
  }

  function languageChip(name, tip, index, isMain) {
    const chip = el('button', 'chip');
    chip.type = 'button';
    chip.title = tip;
    chip.setAttribute('data-flyout', '');
    chip.setAttribute('aria-haspopup', 'listbox');
    chip.setAttribute('aria-expanded', 'false');
    chip.append(iconEl('globe'), el('span', 'chip-name', name));
    if (isMain) chip.append(el('span', 'chip-main', TEXT.main));
    chip.append(iconEl('chevron', 'chip-chevron'));
    chip.addEventListener('click', () => pickLanguage(chip, index));
    return chip;
  }

  function languageGroups(exclude, chosen, query) {
    const entry = (code) => ({ value: code, label: languageName(code), chosen: code === chosen });
    const allCodes = state.all_languages || [];
    if (query) {
      const codes = allCodes
        .filter((c) => !exclude.includes(c) && languageName(c).toLowerCase().includes(query))
        .sort(byName);
      return [{ heading: '', entries: codes.map(entry) }];
    }
    const listed = new Set(exclude);
    const group = (heading, codes) => {
      const out = [];
      for (const c of codes) {
        if (listed.has(c)) continue;
        listed.add(c);
        out.push(entry(c));
      }
      return { heading, entries: out };
    };
    return [
      group(TEXT.groupSystem, state.suggested_languages || []),
      group(TEXT.groupPopular, state.popular_languages || []),
      group(TEXT.groupAll, allCodes.slice().sort(byName)),
    ];
  }

  function pickLanguage(anchor, index) {
    if (!state) return;
    const list = () => (Array.isArray(current.languages) ? current.languages : []);
    openFlyout({
      anchor,
      search: true,
      kind: 'language',
      source: (query) => {
        const l = list();
        const exclude = l.filter((_, i) => i !== index);
        return languageGroups(exclude, l[index], query);
      },
      choose: (code) => {
        const next = list().slice();
        if (index >= next.length) next.push(code);
        else next[index] = code;
        saveWith({ languages: next });
        // The chip row shows the choice at once, with the focus on its chip
        // (the focus went back to the opener, at the same place in the row).
        if (!state) return;
        renderLanguages();
        sayComputer();
      },
    });
  }

  // ---------------------------------------------------------------- keys

  function keyChoices() {
    return onLinux() ? [KEY_CHOICES[0], KEY_CHOICES[1], LINUX_THIRD] : KEY_CHOICES;
  }

  function drawKey(name, dim, wide) {
    const k = el('span', 'drawn-key' + (dim ? ' dim' : '') + (wide ? ' wide' : ''), name);
    return k;
  }

  function renderKeys() {
    const sees = seesKeys();
    const chosen = current.hotkey;
    const choices = keyChoices();
    const altgr = state.altgr === true;
    for (const picker of all('.key-picker')) {
      show(picker, sees);
      // The rebuilt button of the same key keeps the keyboard's place.
      const focusedKey = picker.contains(document.activeElement) ? document.activeElement.getAttribute('data-key') : null;
      picker.replaceChildren();
      for (const choice of choices) {
        const label = hotkeyLabel(choice.id) || choice.id;
        const button = el('button', 'key-choice');
        button.type = 'button';
        button.title = label;
        // The drawing repeats the keycaps of the key and its neighbour: the
        // button's accessible name is the key's name alone.
        const drawing = el('span', 'key-drawing');
        drawing.setAttribute('aria-hidden', 'true');
        for (const [name, dim, wide] of choice.keys) drawing.append(drawKey(name, dim, wide));
        button.append(drawing, el('span', 'key-label', label));
        const isChosen = choice.id === chosen;
        button.classList.toggle('chosen', isChosen);
        button.setAttribute('aria-pressed', isChosen ? 'true' : 'false');
        button.classList.toggle('unsuited', choice.id === 'right-alt' && altgr);
        button.setAttribute('data-key', choice.id);
        button.addEventListener('click', () => saveWith({ hotkey: choice.id }, button));
        picker.append(button);
        if (choice.id === focusedKey && sees) button.focus({ preventScroll: true });
      }
    }
    for (const note of all('.altgr-note')) {
      show(note, altgr && sees);
      note.textContent = chosen === 'right-alt'
        ? TEXT.altgrChosen(hotkeyLabel(choices[0].id) || choices[0].id, hotkeyLabel(choices[2].id) || choices[2].id)
        : TEXT.altgrOther;
    }
    const drawn = choices.some((c) => c.id === chosen);
    let own = '';
    if (sees) {
      if (chosen === 'caps-lock') own = TEXT.capsLockOwn;
      else if (!drawn) own = TEXT.ownKey(hotkeyLabel(chosen) || chosen);
    }
    for (const line of all('.own-key')) line.textContent = own;
    for (const button of all('.other-options')) show(button, sees);
    const name = keyName();
    const capShown = sees || !!linuxInfo().shortcut;
    for (const cap of all('.way-key')) {
      cap.textContent = name;
      show(cap, capShown);
    }
    for (const row of all('[data-escape]')) show(row, sees);
    renderShortcut();
    renderActivation();
  }

  function otherOptions(anchor) {
    if (!state) return;
    openFlyout({
      anchor,
      search: false,
      kind: 'key',
      source: () => [{
        heading: '',
        entries: (state.hotkeys || [])
          .filter((h) => !(onLinux() && h.id === 'caps-lock'))
          .map((h) => ({ value: h.id, label: h.label, chosen: h.id === current.hotkey })),
      }],
      choose: (id) => saveWith({ hotkey: id }),
    });
  }

  function changeShortcut(anchor) {
    if (!state) return;
    openFlyout({
      anchor,
      search: false,
      kind: 'shortcut',
      source: () => [{
        heading: '',
        entries: (state.hotkeys || [])
          .filter((h) => SHORTCUT_KEYS.includes(h.id))
          .map((h) => ({ value: h.id, label: h.label, chosen: h.label === linuxInfo().shortcut })),
      }],
      choose: (id) => saveWith({ hotkey: id }),
    });
  }

  function renderShortcut() {
    const info = linuxInfo();
    const source = onLinux() ? info.key_source : undefined;
    const texts = Object.prototype.hasOwnProperty.call(SHORTCUT_TEXT, source) ? SHORTCUT_TEXT[source] : null;
    for (const block of all('.shortcut-block')) {
      show(block, !!texts);
      if (!texts) continue;
      const cap = block.querySelector('.shortcut-cap');
      cap.textContent = info.shortcut || '';
      show(cap, !!info.shortcut);
      block.querySelector('.shortcut-detail').textContent = texts.detail;
      block.querySelector('.shortcut-guide').textContent = texts.guide;
      show(block.querySelector('.shortcut-change'), source === 'gnome-shortcut');
      const command = block.querySelector('.command-box');
      show(command, source !== 'portal');
      command.textContent = source === 'manual' ? String(info.toggle_command || '') : TEXT.groupCommand;
    }
  }

  // Under Wayland keys reach other apps only with the desktop's leave; where
  // it was refused or cannot be given, the program copies and the user pastes.
  function keysRefused() {
    const typing = linuxInfo().typing;
    return isWayland() && (typing === 'denied' || typing === 'unavailable');
  }

  function activationMode() {
    // Before the first snapshot: the mode most settings have.
    if (!current) return { mode: 'tap-or-hold', forced: false };
    const source = onLinux() ? linuxInfo().key_source : '';
    if (source === 'gnome-shortcut' || source === 'manual') return { mode: 'on-press', forced: true };
    return { mode: current.activation || 'tap-or-hold', forced: false };
  }

  function renderActivation() {
    const { mode, forced } = activationMode();
    for (const group of all('.activation')) {
      show(group, !forced);
      for (const button of all('button', group)) {
        const on = button.getAttribute('data-value') === mode;
        button.classList.toggle('chosen', on);
        button.setAttribute('aria-checked', on ? 'true' : 'false');
        // One Tab stop for the group: its chosen button; arrows move in it.
        button.tabIndex = on ? 0 : -1;
      }
    }
    for (const title of all('.activation-title')) show(title, !forced);
    let how = (HOW_TO[mode] || HOW_TO['tap-or-hold']).replace('{key}', keyName());
    if (!seesKeys() && how.endsWith(TEXT.escCancels)) how = how.slice(0, -TEXT.escCancels.length);
    for (const line of all('.how-to-text')) line.textContent = how;
    $('try-field').placeholder = TEXT.tryPlaceholder[mode] || TEXT.tryPlaceholder['tap-or-hold'];
    if (!recording) $('try-mic').title = tryTip();
    for (const node of all('[data-modes]')) {
      show(node, node.getAttribute('data-modes').split(' ').includes(mode));
    }
    // A dividing line stands only between two shown rows.
    for (const list of all('.ways-rows')) {
      let rowBefore = false;
      for (const node of Array.from(list.children)) {
        if (node.hidden) continue;
        if (node.classList.contains('row')) {
          rowBefore = true;
          continue;
        }
        let next = node.nextElementSibling;
        while (next && next.hidden) next = next.nextElementSibling;
        if (!rowBefore || !next || !next.classList.contains('row')) node.hidden = true;
      }
    }
  }

  // ---------------------------------------------------------------- model and graphics card

  function spokenNames() {
    const list = Array.isArray(current.languages) ? current.languages : [];
    return list.map(languageName).join(' and ');
  }

  function statusIcon(kind) {
    if (kind === 'ready') return 'checkCircleFill';
    if (kind === 'error') return 'warning';
    return 'download';
  }

  function renderModelBlocks() {
    const s = state.status || { kind: 'ready' };
    const model = state.model || {};
    const spoken = spokenNames();
    const line = shownStatus(s);
    for (const block of all('.model-block')) {
      block.querySelector('.model-title').textContent = spoken ? TEXT.modelFor(spoken) : TEXT.modelPlain;
      const name = model.name || TEXT.defaultModel;
      block.querySelector('.model-meta').textContent = model.size ? name + ' · ' + model.size : name;
      block.querySelector('.reason-languages').textContent = spoken ? TEXT.reasonLanguages(spoken) : TEXT.reasonAnyLanguage;
      block.querySelector('.reason-device').textContent = deviceReason();
      const stateLine = block.querySelector('.model-state');
      stateLine.className = 'model-state ' + (s.kind === 'ready' ? 'ok' : s.kind === 'error' ? 'bad' : '');
      stateLine.title = line;
      stateLine.replaceChildren(iconEl(s.kind === 'ready' ? 'checkCircle' : statusIcon(s.kind)), el('span', '', line));
      const bar = block.querySelector('.progress');
      const hasProgress = s.kind === 'preparing' && typeof s.progress === 'number';
      show(bar, hasProgress);
      if (hasProgress) bar.firstElementChild.style.width = Math.max(1, s.progress * 100) + '%';
      const goOn = block.querySelector('.model-goon');
      show(goOn, s.kind === 'preparing');
      goOn.textContent = downloading() ? TEXT.goOn : TEXT.goOnPreparing;
    }
    show($('home-model-card'), s.kind !== 'ready');
    $('model-row-detail').textContent = TEXT.modelDetail[modelWhere()](model.size || '');
    $('model-row-name').textContent = model.name || TEXT.defaultModel;
  }

  // Where the model runs. While it is prepared or failed: where it is meant
  // to run. Once loaded (ready, with the backend that runs it): where it
  // does, and a model meant for the graphics card that came up on the
  // processor says so.
  function deviceReason() {
    const model = state.model || {};
    const card = state.graphics_card;
    if (modelWhere() === 'error') return TEXT.reasonNotReady;
    if (!isReady() || !state.backend) return model.gpu ? TEXT.reasonGpu(model.gpu) : TEXT.reasonCpu;
    if (state.gpu_active === true) {
      const name = model.gpu || (card && card.name);
      return name ? TEXT.reasonGpu(name) : TEXT.reasonCpu;
    }
    // The graphics-card model could not be had: the program says why the
    // processor's model runs (the card was never tried).
    if (fallbackWord()) return asSentence(fallbackWord());
    const meant = model.gpu || (current.use_gpu === true && card ? card.name : null);
    return meant ? TEXT.reasonFellBack(meant) : TEXT.reasonCpu;
  }

  // Why the processor's model runs in place of the graphics-card model that
  // could not be downloaded or loaded; null when none is said.
  function fallbackWord() {
    const word = (state.model || {}).fallback;
    return typeof word === 'string' && word ? word : null;
  }

  function renderStatus() {
    const s = state.status || { kind: 'ready' };
    const status = $('status');
    status.className = 'status ' + (s.kind === 'ready' ? 'ok' : s.kind === 'error' ? 'bad' : '');
    status.title = shownStatus(s);
    $('status-icon').innerHTML = icon(statusIcon(s.kind));
    $('status-text').textContent = s.kind === 'ready' ? TEXT.modelReady : shownStatus(s);
    $('version').textContent = TEXT.versionLine(state.version);
    $('engine-line').textContent = state.backend ? state.backend : shownStatus(s);
    renderEngine();
  }

  function renderEngine() {
    const card = state.graphics_card;
    const s = state.status || { kind: 'ready' };
    const useGpu = current.use_gpu === true;
    const on = state.gpu_active === true && useGpu;
    const waiting = useGpu && !!card && state.gpu_active !== true;
    // A failed download or load leaves no backend, and loads nothing. Nor is
    // anything loaded onto the card while the processor's model is prepared
    // in place of the card's, whose failure the model details then give.
    const preparingInstead = s.kind === 'preparing' && !!fallbackWord();
    const loading = waiting && s.kind !== 'error' && !preparingInstead && (s.kind === 'preparing' || !state.backend);
    const failed = waiting && !loading && s.kind !== 'error';
    const speed = state.speed || {};
    const gpuTime = seconds(speed.gpu);
    const cpuTime = seconds(speed.cpu);
    const box = $('gpu-card');
    box.classList.toggle('on', on);
    box.classList.toggle('cpu', !card);
    $('gpu-tile').innerHTML = icon(card ? 'gpu' : 'chip');
    const toggle = $('gpu-switch');
    toggle.disabled = !card;
    toggle.checked = !!card && useGpu;
    $('gpu-word').textContent = toggle.checked ? TEXT.on : TEXT.offWord;
    let name;
    let stateText;
    const parts = [];
    if (!card) {
      name = TEXT.processor;
      stateText = TEXT.noCard;
      if (cpuTime) parts.push(TEXT.cpuOnly(cpuTime));
    } else {
      name = card.integrated ? TEXT.cardNameIntegrated(card.name) : TEXT.cardName(card.name);
      if (on) stateText = TEXT.inUse;
      else if (loading) stateText = TEXT.loadingOnto;
      else if (failed) stateText = fallbackWord() ? asSentence(fallbackWord()) : TEXT.couldNotStart;
      else if (s.kind === 'error') stateText = TEXT.modelNotReady;
      else stateText = TEXT.off;
      if (on) parts.push(gpuTime ? TEXT.textWith(gpuTime) : TEXT.tenth);
      else if (gpuTime) parts.push(TEXT.onCard(gpuTime));
      if (cpuTime) parts.push(TEXT.onProcessor(cpuTime));
      else if (on) parts.push(TEXT.severalSeconds);
    }
    $('gpu-name').textContent = name;
    $('gpu-state').textContent = stateText;
    $('gpu-speed').textContent = parts.join(' · ');
    if (on && engineWasOn === false && gpuSwitchedOn && card && !card.integrated) {
      gpuSwitchedOn = false;
      if (!reduceMotion()) {
        box.classList.remove('effect');
        void box.offsetWidth;
        box.classList.add('effect');
        if (effectTimer) clearTimeout(effectTimer);
        effectTimer = setTimeout(() => {
          effectTimer = 0;
          box.classList.remove('effect');
        }, 700);
      }
    }
    if (engineWasOn !== undefined || s.kind === 'ready') engineWasOn = on;
  }

  // ---------------------------------------------------------------- rows

  function renderRows() {
    const method = current.insert_method;
    const refused = keysRefused();
    const typeOption = $('insert-method').querySelector('option[value="type"]');
    typeOption.disabled = refused;
    typeOption.textContent = refused ? TEXT.typeOptionRefused : TEXT.typeOption;
    $('insert-method').value = method === 'type' ? 'type' : 'paste';
    $('insert-detail').textContent = refused ? TEXT.copyDetail : method === 'paste' ? TEXT.pasteDetail : TEXT.typeDetail;
    const typing = linuxInfo().typing;
    const typingShown = isWayland() && Object.prototype.hasOwnProperty.call(TYPING_TEXT, typing);
    for (const node of all('.typing-row')) show(node, typingShown);
    if (typingShown) {
      $('typing-detail').textContent = TYPING_TEXT[typing];
      show($('allow-typing'), typing !== 'allowed' && typing !== 'unavailable');
    }
    $('login-switch').checked = current.launch_at_login === true;
    $('login-detail').textContent = trayShown() ? TEXT.loginDetail.tray : TEXT.loginDetail.none;
    for (const node of all('.quit-row')) show(node, onLinux());
    $('about-line').textContent = onLinux() ? TEXT.aboutLinux(state.version) : TEXT.aboutOther(state.version);
    const crash = state.crash_reports === true;
    for (const node of all('.help-row')) show(node, crash);
    $('help-switch').checked = current.help_improve === true;
    for (const node of all('.privacy-plain')) show(node, !crash);
    for (const node of all('.privacy-crash')) show(node, crash);
    $('copy-last').disabled = state.has_last !== true;
  }

  // ---------------------------------------------------------------- setup

  function renderSetupTexts() {
    const ready = isReady();
    $('done-heading').textContent = ready ? TEXT.ready2 : TEXT.almostReady;
    // While the model is prepared, what it waits for; after a failure the
    // error itself, as an error: nothing is being done then.
    const failed = modelWhere() === 'error';
    const waiting = $('done-waiting');
    show(waiting, !ready);
    waiting.classList.toggle('bad', failed);
    show(waiting.querySelector('.done-waiting-icon'), failed);
    waiting.querySelector('.done-waiting-text').textContent = failed ? shownStatus(state.status) : TEXT.waiting(statusLine(state.status));
    show($('done-typing'), isWayland() && linuxInfo().typing === 'not-asked');
    $('done-tray').textContent = trayShown() ? TEXT.trayLine.tray : TEXT.trayLine.none;
    // A key that is only pressed (a desktop shortcut that runs the program
    // again, or Press Only) does nothing while held; one held only does
    // nothing when tapped.
    const welcome = TEXT.welcomeKey[activationMode().mode] || TEXT.welcomeKey['tap-or-hold'];
    $('welcome-key').textContent = welcome;
    // Only a key the program reads can be Right Ctrl or be changed in Hotkeys.
    show($('key-step-hint'), seesKeys());
    renderSkipText();
  }

  function renderSkipText() {
    let keeps = TEXT.skipKeeps.done;
    if (downloading()) keeps = TEXT.skipKeeps.downloading;
    else if (modelWhere() === 'preparing') keeps = TEXT.skipKeeps.preparing;
    $('skip-keeps').textContent = keeps;
  }

  function openSetup() {
    setupOpened = true;
    closeFlyout(false);
    show($('setup'), true);
    show($('frame'), false);
    // The control that opened the setup is hidden now: the focus goes to the
    // first step, so that Tab and Enter work there at once.
    showStep('welcome', true);
  }

  function closeSetup() {
    hideSkip(false);
    show($('setup'), false);
    show($('frame'), true);
    showPage('home');
    focusHeading();
    // The setup is done only once that is saved: a refusal is said under the
    // heading of the page the setup gave way to (and on Diagnostics), or the
    // user would learn of it only when the setup comes back at the next start.
    const place = changePlace();
    invoke('finish_setup').catch((error) => {
      showSaveError(place, place && place.querySelector(':scope > h1'), asSentence(error));
    });
  }

  // moveFocus: the step's heading takes the focus (the button that showed
  // the step is hidden with the step before it).
  function showStep(name, moveFocus) {
    step = STEPS.includes(name) ? name : 'welcome';
    for (const section of all('[data-step]')) show(section, section.getAttribute('data-step') === step);
    const index = STEPS.indexOf(step);
    const dots = $('setup-dots');
    dots.replaceChildren();
    STEPS.forEach((_, i) => dots.append(el('span', 'dot' + (i === index ? ' current' : ''))));
    dots.setAttribute('aria-label', TEXT.stepLabel(index + 1, STEPS.length));
    if (moveFocus) focusHeading();
  }

  function moveStep(delta) {
    const index = STEPS.indexOf(step) + delta;
    if (index >= 0 && index < STEPS.length) showStep(STEPS[index], true);
  }

  function startUsing() {
    closeSetup();
    if (isWayland() && linuxInfo().typing === 'not-asked') ignore(invoke('allow_typing'));
  }

  // While the dialog is open nothing behind it can be reached: the setup and
  // everything else are inert, and Tab cycles through the dialog's buttons.
  function showSkip() {
    for (const id of ['setup', 'frame', 'flyout']) $(id).inert = true;
    show($('skip'), true);
    $('skip-yes').focus();
  }

  // returnFocus: back to "Skip Setup" of the step shown (Cancel, Escape).
  function hideSkip(returnFocus) {
    if ($('skip').hidden) return;
    show($('skip'), false);
    for (const id of ['setup', 'frame', 'flyout']) $(id).inert = false;
    if (!returnFocus) return;
    const section = document.querySelector('.step[data-step="' + step + '"]');
    const opener = section && section.querySelector('.step-skip');
    if (canFocus(opener)) opener.focus();
    else focusHeading();
  }

  // WebKitGTK names Shift+Tab's key "Unidentified" (the keysym is
  // ISO_Left_Tab); the key's place on the keyboard is Tab in every engine.
  function isTab(e) {
    return e.code === 'Tab' || e.key === 'Tab' || e.key === 'ISO_Left_Tab';
  }

  function onSkipKey(e) {
    if (!isTab(e)) return;
    const stops = tabStops($('skip'));
    if (!stops.length) return;
    const at = stops.indexOf(document.activeElement);
    const next = e.shiftKey ? (at <= 0 ? stops.length - 1 : at - 1) : (at < 0 || at === stops.length - 1 ? 0 : at + 1);
    e.preventDefault();
    stops[next].focus();
  }

  // ---------------------------------------------------------------- pages and wording

  function showPage(name) {
    page = name;
    for (const item of all('.nav-item')) {
      const active = item.getAttribute('data-page') === name;
      item.classList.toggle('active', active);
      if (active) item.setAttribute('aria-current', 'page');
      else item.removeAttribute('aria-current');
    }
    for (const section of all('.page')) show(section, section.getAttribute('data-page') === name);
    $('content').scrollTop = 0;
    if (name === 'home') {
      fitTryField();
      // A resize while another page was shown drew on a canvas without size.
      if (!recording) drawTryOnce();
    }
  }

  // "this PC" / "your PC" read "computer" on Linux.
  // Before the first snapshot the page speaks as on Linux, as its loading
  // look is this program's (the Quit row shows, the crash-report row does
  // not): the first render then changes no text's length, and no card grows.
  // A snapshot of another platform puts the words it changed back.
  const saidComputer = new Map();

  function sayComputer() {
    if (state && !onLinux()) {
      for (const [node, text] of saidComputer) if (node.isConnected) node.nodeValue = text;
      saidComputer.clear();
      return;
    }
    // Only the page's own texts, changed before a snapshot said Linux, need
    // keeping; the renders write theirs anew.
    if (state) saidComputer.clear();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    const pattern = /\b(this|your) PC\b/g;
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      const text = node.nodeValue;
      if (text.indexOf('PC') < 0) continue;
      const next = text.replace(pattern, '$1 computer');
      if (next === text) continue;
      if (!state && !saidComputer.has(node)) saidComputer.set(node, text);
      node.nodeValue = next;
    }
  }

  // ---------------------------------------------------------------- flyout

  // Two kinds of menu, each worked the usual way from the keyboard: a menu
  // without a search field takes the focus onto its entries (a menu of radio
  // items); one with a search field keeps the focus in the field and marks an
  // active entry of its list (a combo box with a list box). Up and Down move
  // through the entries, Enter chooses, Escape closes, and Tab closes the menu
  // and goes on from its opener, so nothing behind an open menu takes the focus.
  function openFlyout(options) {
    const flyout = $('flyout');
    // Another menu open: its opener is no longer expanded.
    if (!flyout.hidden) closeFlyout(false);
    flyoutAnchor = options.anchor;
    flyoutSource = options.source;
    flyoutChoose = options.choose;
    flyoutKind = options.kind || '';
    flyoutWide = !!options.wide;
    flyoutSearching = !!options.search;
    flyoutActive = null;
    flyoutLastQuery = '';
    flyout.classList.toggle('wide', flyoutWide);
    flyout.setAttribute('data-kind', flyoutKind);
    flyoutSide = '';
    const search = $('flyout-search');
    show(search, flyoutSearching);
    search.value = '';
    search.removeAttribute('aria-activedescendant');
    const list = $('flyout-list');
    list.setAttribute('role', flyoutSearching ? 'listbox' : 'menu');
    list.setAttribute('aria-label', openerName(flyoutAnchor));
    if (flyoutAnchor) flyoutAnchor.setAttribute('aria-expanded', 'true');
    show(flyout, true);
    renderFlyout();
    if (flyoutSearching) {
      search.focus();
    } else {
      const rows = flyoutRows();
      focusRow(rows.find((r) => r.getAttribute('aria-checked') === 'true') || rows[0]);
    }
  }

  function openerName(anchor) {
    if (!anchor) return '';
    const label = anchor.getAttribute('aria-label');
    return label || anchor.textContent.replace(/\s+/g, ' ').trim();
  }

  function flyoutQuery() {
    const search = $('flyout-search');
    return search.hidden ? '' : search.value.trim().toLowerCase();
  }

  function flyoutRows() {
    return all('#flyout-list .flyout-item');
  }

  // A menu without a search field: the entry itself holds the focus, and
  // with no entries the list does, so that the keys still reach the menu.
  function focusRow(row) {
    (row || $('flyout-list')).focus({ preventScroll: true });
    if (row) row.scrollIntoView({ block: 'nearest' });
  }

  // A menu with a search field: the active entry is marked for the eye and,
  // through the field, for assistive tools.
  function setActive(row) {
    const search = $('flyout-search');
    for (const r of flyoutRows()) {
      const on = r === row;
      r.classList.toggle('active', on);
      r.setAttribute('aria-selected', on ? 'true' : 'false');
    }
    flyoutActive = row ? { value: row.fenroValue } : null;
    if (row) {
      search.setAttribute('aria-activedescendant', row.id);
      row.scrollIntoView({ block: 'nearest' });
    } else {
      search.removeAttribute('aria-activedescendant');
    }
  }

  function activeRow() {
    if (flyoutSearching) return flyoutRows().find((r) => r.classList.contains('active')) || null;
    const focused = document.activeElement;
    return focused && focused.classList && focused.classList.contains('flyout-item') ? focused : null;
  }

  function moveActive(step) {
    const rows = flyoutRows();
    if (!rows.length) return;
    const at = rows.indexOf(activeRow());
    let next;
    if (step === 'first') next = 0;
    else if (step === 'last') next = rows.length - 1;
    else if (at < 0) next = step > 0 ? 0 : rows.length - 1;
    else next = (at + step + rows.length) % rows.length;
    if (flyoutSearching) setActive(rows[next]);
    else focusRow(rows[next]);
  }

  function onFlyoutKey(e) {
    if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
      e.preventDefault();
      moveActive(e.key === 'ArrowDown' ? 1 : -1);
    } else if ((e.key === 'Home' || e.key === 'End') && !flyoutSearching) {
      e.preventDefault();
      moveActive(e.key === 'Home' ? 'first' : 'last');
    } else if (e.key === 'Enter' && flyoutSearching) {
      // A focused entry of the other menus is a button: Enter presses it.
      e.preventDefault();
      e.stopPropagation();
      const row = activeRow();
      if (row) chooseEntry(row.fenroValue);
    } else if (isTab(e)) {
      // The focus goes back to the opener, and the Tab moves on from there.
      closeFlyout(true);
    }
  }

  function renderFlyout() {
    if (!flyoutSource) return;
    const list = $('flyout-list');
    const query = flyoutQuery();
    // A rebuild (a new snapshot, a new microphone list) keeps the entry the
    // keyboard is on; typing starts again at the first entry.
    const focusedRow = activeRow();
    let keep = null;
    if (flyoutSearching) keep = query === flyoutLastQuery ? flyoutActive : null;
    else if (focusedRow) keep = { value: focusedRow.fenroValue };
    const keepIndex = focusedRow ? flyoutRows().indexOf(focusedRow) : -1;
    const listHadFocus = list.contains(document.activeElement);
    flyoutLastQuery = query;
    list.replaceChildren();
    const groups = flyoutSource(query) || [];
    let count = 0;
    for (const group of groups) {
      if (!group.entries || group.entries.length === 0) continue;
      const box = el('div', 'flyout-group');
      if (group.heading) {
        const heading = el('div', 'flyout-heading', group.heading);
        heading.id = 'flyout-heading-' + count;
        heading.setAttribute('role', 'presentation');
        box.setAttribute('role', 'group');
        box.setAttribute('aria-labelledby', heading.id);
        box.append(heading);
      } else {
        box.setAttribute('role', 'none');
      }
      for (const entry of group.entries) box.append(flyoutRow(entry, count++));
      list.append(box);
    }
    const rows = flyoutRows();
    const empty = $('flyout-empty');
    empty.textContent = flyoutSearching && query && rows.length === 0 ? TEXT.noLanguageMatches : '';
    if (flyoutSearching) {
      setActive((keep && rows.find((r) => r.fenroValue === keep.value)) || rows[0] || null);
    } else if (listHadFocus) {
      const again = keep ? rows.find((r) => r.fenroValue === keep.value) : null;
      focusRow(again || rows[Math.min(Math.max(keepIndex, 0), rows.length - 1)]);
    }
    // A filtered or rebuilt list has another height: placed only once, a menu
    // that opened above its anchor would float away from it.
    placeFlyout();
  }

  function flyoutRow(entry, number) {
    const row = el('button', 'flyout-item' + (entry.detail ? ' two-line' : '') + (entry.dim ? ' dim' : ''));
    row.type = 'button';
    row.id = 'flyout-item-' + number;
    row.tabIndex = -1;
    row.setAttribute('role', flyoutSearching ? 'option' : 'menuitemradio');
    row.setAttribute('aria-checked', entry.chosen ? 'true' : 'false');
    row.title = entry.tooltip || entry.label;
    if (entry.icon) row.append(iconEl(entry.icon, 'device-icon'));
    const texts = el('span', 'flyout-texts');
    texts.append(el('span', 'flyout-label', entry.label));
    if (entry.detail) texts.append(el('span', 'flyout-detail', entry.detail));
    row.append(texts);
    if (entry.chosen) row.append(iconEl('check', 'flyout-check'));
    row.addEventListener('click', () => chooseEntry(entry.value));
    row.fenroValue = entry.value;
    return row;
  }

  function chooseEntry(value) {
    const choose = flyoutChoose;
    const anchor = flyoutAnchor;
    closeFlyout(true);
    if (!choose) return;
    choosingFrom = anchor;
    try {
      choose(value);
    } finally {
      choosingFrom = null;
    }
  }

  // The scrolling column that holds an element (the content column, a setup
  // step), else none.
  function scroller(node) {
    for (let n = node.parentElement; n && n !== document.body; n = n.parentElement) {
      const overflow = getComputedStyle(n).overflowY;
      if (overflow === 'auto' || overflow === 'scroll') return n;
    }
    return null;
  }

  // The open menu follows its opener while the page scrolls (or the window
  // changes its size), and closes once the opener has left the view.
  function followAnchor() {
    const flyout = $('flyout');
    const anchor = flyoutAnchor;
    if (flyout.hidden || !anchor || !anchor.isConnected) return;
    const box = anchor.getBoundingClientRect();
    const column = scroller(anchor);
    const view = column ? column.getBoundingClientRect() : { top: 0, bottom: window.innerHeight };
    if (box.bottom <= Math.max(0, view.top) || box.top >= Math.min(window.innerHeight, view.bottom)) {
      closeFlyout(true);
      return;
    }
    placeFlyout();
  }

  function placeFlyout() {
    const flyout = $('flyout');
    const anchor = flyoutAnchor;
    // A render may have replaced the anchor (chips are rebuilt): the menu then
    // stays where it is rather than jumping to the window's corner.
    if (!anchor || !anchor.isConnected) return;
    const box = anchor.getBoundingClientRect();
    const winW = window.innerWidth;
    const winH = window.innerHeight;
    const below = winH - box.bottom - 12;
    const above = box.top - 12;
    // The 360 px cap is for the menu's content (eleven 32 px rows with the
    // padding); the padding and border come on top of it. A shorter room
    // bounds the whole box.
    const style = getComputedStyle(flyout);
    const frame = ['paddingTop', 'paddingBottom', 'borderTopWidth', 'borderBottomWidth']
      .reduce((sum, k) => sum + (parseFloat(style[k]) || 0), 0);
    flyout.style.maxHeight = Math.min(360 + frame, Math.max(below, above)) + 'px';
    flyout.style.left = '0px';
    flyout.style.top = '0px';
    const size = flyout.getBoundingClientRect();
    // Once placed, the menu keeps its side while its rows change (the user is
    // typing in it), unless it no longer fits there.
    let side = size.height <= below || below >= above ? 'below' : 'above';
    if (flyoutSide && size.height <= (flyoutSide === 'below' ? below : above)) side = flyoutSide;
    flyoutSide = side;
    const top = side === 'below' ? box.bottom + 4 : box.top - 4 - size.height;
    let left = box.left + size.width <= winW - 8 ? box.left : box.right - size.width;
    left = Math.max(8, left);
    flyout.style.left = left + 'px';
    flyout.style.top = top + 'px';
  }

  // returnFocus: the focus goes back to the menu's opener (choosing,
  // Escape, Tab, the window's focus lost), not when something else takes it.
  function closeFlyout(returnFocus) {
    const flyout = $('flyout');
    if (flyout.hidden) return;
    const anchor = flyoutAnchor;
    flyout.hidden = true;
    flyoutSource = null;
    flyoutChoose = null;
    flyoutAnchor = null;
    flyoutKind = '';
    flyoutSide = '';
    flyoutActive = null;
    $('flyout-list').replaceChildren();
    $('flyout-empty').textContent = '';
    $('flyout-search').removeAttribute('aria-activedescendant');
    if (anchor) anchor.setAttribute('aria-expanded', 'false');
    if (returnFocus === true) focusOpener(anchor);
  }

  // An opener that is gone (a step or page moved on under the menu) leaves
  // the focus at the heading of what is shown, never on the page's body.
  function focusOpener(anchor) {
    if (anchor && canFocus(anchor)) anchor.focus({ preventScroll: true });
    else focusHeading();
  }

  // ---------------------------------------------------------------- Try It

  function setRecording(on) {
    if (on === recording) return;
    recording = on;
    const button = $('try-mic');
    button.querySelector('.try-icon').innerHTML = icon(on ? 'stopFill' : 'micFill');
    button.setAttribute('aria-label', on ? TEXT.stopRecording : TEXT.startRecording);
    if (on) {
      button.title = TEXT.tipRecording;
      recordedOnce = true;
      tryFeed.reset();
      if (!tryFrame) tryFrame = requestAnimationFrame(drawTry);
    } else {
      button.title = tryTip();
    }
    applyTryDisabled();
  }

  function tryTip() {
    const tips = recordedOnce ? TEXT.tipAfter : TEXT.tipAtLoad;
    return tips[activationMode().mode] || tips['tap-or-hold'];
  }

  // Before the first snapshot the model's status is not known: the button
  // waits, as it does for a model that is not ready.
  function applyTryDisabled() {
    $('try-mic').disabled = !recording && !isReady();
  }

  function tryColor() {
    if (recording) return 'rgb(255, 158, 209)';
    const dark = typeof window.matchMedia === 'function' && window.matchMedia('(prefers-color-scheme: dark)').matches;
    return dark ? 'rgba(255,255,255,0.85)' : 'rgba(28,28,36,0.8)';
  }

  function drawTry(now) {
    tryFrame = 0;
    tryFeed.advance(typeof now === 'number' ? now : performance.now());
    drawEnvelope($('try-wave'), tryFeed, tryColor());
    if (recording) tryFrame = requestAnimationFrame(drawTry);
  }

  function drawTryOnce() {
    if (!tryFrame) tryFrame = requestAnimationFrame(drawTry);
  }

  function onOverlay(payload) {
    if (!payload || typeof payload !== 'object') return;
    if (payload.mode === 'recording') {
      setRecording(true);
      if (Array.isArray(payload.steps)) tryFeed.push(payload.steps);
    } else {
      setRecording(false);
      drawTryOnce();
    }
  }

  function updateClear() {
    show($('try-clear'), $('try-field').value !== '');
    fitTryField();
  }

  // The field follows its text between its least and greatest height, then
  // scrolls; text arriving at the end stays in view.
  function fitTryField() {
    const field = $('try-field');
    // A hidden field has no size to measure; showing Home fits it again.
    if (!field.offsetParent) return;
    const atEnd = field.selectionEnd === field.value.length;
    field.style.height = '';
    const style = getComputedStyle(field);
    const least = parseFloat(style.minHeight) || 0;
    const most = parseFloat(style.maxHeight) || Infinity;
    const borders = (parseFloat(style.borderTopWidth) || 0) + (parseFloat(style.borderBottomWidth) || 0);
    const height = Math.min(most, Math.max(least, field.scrollHeight + borders));
    field.style.height = height + 'px';
    if (atEnd) field.scrollTop = field.scrollHeight;
  }

  // ---------------------------------------------------------------- Sound

  function microphoneLabel(name) {
    const text = String(name);
    const open = text.indexOf('(');
    if (open >= 2 && text[open - 1] === ' ' && text.endsWith(')')) {
      const first = text.slice(0, open - 1);
      const device = text.slice(open + 1, -1);
      if (KIND_WORDS.includes(first.trim().toLowerCase())) return device;
      return device + ' · ' + first;
    }
    return text;
  }

  function kindOf(device) {
    return device && Object.prototype.hasOwnProperty.call(KIND, device.kind) ? KIND[device.kind] : KIND.other;
  }

  function isVoice(device) {
    return device.kind === 'microphone' || device.kind === 'headset';
  }

  const naturalOrder = new Intl.Collator(undefined, { numeric: true, sensitivity: 'base' });

  function sortDevices(devices) {
    return devices.slice().sort((a, b) => {
      if (!!a.is_default !== !!b.is_default) return a.is_default ? -1 : 1;
      return naturalOrder.compare(microphoneLabel(a.name), microphoneLabel(b.name));
    });
  }

  function deviceEntry(device, chosen) {
    const kind = kindOf(device);
    return {
      value: device.name,
      label: microphoneLabel(device.name),
      tooltip: device.name,
      icon: kind.icon,
      detail: device.is_default ? TEXT.systemDefault(kind.word) : kind.word,
      dim: !isVoice(device),
      chosen: device.name === chosen,
    };
  }

  function chosenMicrophone() {
    return current && typeof current.microphone === 'string' ? current.microphone : null;
  }

  function renderMicrophone() {
    const chosen = chosenMicrophone();
    const devices = inputs.devices || [];
    const listed = chosen !== null ? devices.find((d) => d.name === chosen) : undefined;
    const device = chosen !== null ? listed : inputs.automatic;
    const control = $('mic-control');
    control.querySelector('.mic-icon').innerHTML = icon(device ? kindOf(device).icon : 'mic');
    let label;
    let tip;
    if (chosen !== null) {
      label = listed ? microphoneLabel(chosen) : TEXT.notConnectedLabel(microphoneLabel(chosen));
      tip = chosen;
    } else if (inputs.automatic) {
      label = TEXT.automaticLabel(microphoneLabel(inputs.automatic.name));
      tip = TEXT.automaticLabel(inputs.automatic.name);
    } else {
      label = TEXT.automatic;
      tip = TEXT.automatic;
    }
    control.querySelector('.mic-label').textContent = label;
    control.title = tip;
    const warning = $('mic-warning');
    const warn = chosen === null && inputs.no_microphone === true && !!inputs.automatic;
    show(warning, warn);
    if (warn) warning.querySelector('.warning-text').textContent = TEXT.noMicWarning(microphoneLabel(inputs.automatic.name));
  }

  function microphoneGroups() {
    const chosen = chosenMicrophone();
    const devices = inputs.devices || [];
    const auto = inputs.automatic;
    let autoDetail;
    if (!auto) autoDetail = TEXT.noInput;
    else if (inputs.no_microphone) autoDetail = TEXT.noMicNow(microphoneLabel(auto.name));
    else autoDetail = TEXT.nowLabel(microphoneLabel(auto.name));
    const groups = [
      { heading: '', entries: [{ value: null, label: TEXT.automatic, icon: 'sparkle', detail: autoDetail, chosen: chosen === null }] },
      { heading: TEXT.groupMicrophones, entries: sortDevices(devices.filter(isVoice)).map((d) => deviceEntry(d, chosen)) },
      { heading: TEXT.groupOtherInputs, entries: sortDevices(devices.filter((d) => !isVoice(d))).map((d) => deviceEntry(d, chosen)) },
    ];
    if (chosen !== null && !devices.some((d) => d.name === chosen)) {
      groups.push({
        heading: TEXT.groupNotConnected,
        entries: [{ value: chosen, label: microphoneLabel(chosen), tooltip: chosen, icon: 'mic', detail: TEXT.backAgain, dim: true, chosen: true }],
      });
    }
    return groups;
  }

  function pickMicrophone(anchor) {
    if (!state) return;
    openFlyout({
      anchor,
      search: false,
      wide: true,
      kind: 'microphone',
      source: microphoneGroups,
      choose: (name) => saveWith({ microphone: name }),
    });
  }

  function loadMicrophones() {
    return invoke('list_microphones')
      .then((answer) => (answer && Array.isArray(answer.devices) ? answer : EMPTY_INPUTS), () => EMPTY_INPUTS)
      .then((list) => {
        inputs = list;
        if (current) renderMicrophone();
        if (!$('flyout').hidden && flyoutKind === 'microphone') renderFlyout();
      });
  }

  // The Test button stays focusable while a test runs (a disabled button
  // would drop the keyboard's focus): it is marked disabled and ignores presses.
  function endTest() {
    $('test-mic').removeAttribute('aria-disabled');
    $('meter-fill').style.width = '0%';
  }

  function startTest() {
    const button = $('test-mic');
    if (button.getAttribute('aria-disabled') === 'true') return;
    button.setAttribute('aria-disabled', 'true');
    $('test-result').textContent = TEXT.speakNow;
    invoke('test_microphone', { name: chosenMicrophone() }).catch((error) => {
      // No "mic-test" event follows a rejected call: without this the button
      // would stay disabled on "Speak now…".
      endTest();
      $('test-result').textContent = asSentence(error);
    });
  }

  function onMicLevel(level) {
    const v = typeof level === 'number' && level > 0 ? level : 0;
    $('meter-fill').style.width = Math.min(100, Math.sqrt(v) * 120) + '%';
  }

  function onMicTest(result) {
    endTest();
    const r = result || {};
    const device = microphoneLabel(r.device === undefined || r.device === null ? '' : r.device);
    let text;
    if (r.error) text = asSentence(r.error);
    else if (!onLinux() && r.muted === true) text = TEXT.muted(device);
    else if (r.peak === 0) text = TEXT.noSound(device);
    else if (typeof r.peak === 'number' && r.peak < 0.03) text = TEXT.almostNothing(device);
    else text = TEXT.works(device);
    $('test-result').textContent = text;
  }

  function chooseActivation(button) {
    saveWith({ activation: button.getAttribute('data-value') }, button);
  }

  function selectText(node) {
    const selection = window.getSelection();
    if (selection) selection.selectAllChildren(node);
  }

  // ---------------------------------------------------------------- wiring

  function wire() {
    for (const item of all('.nav-item')) item.addEventListener('click', () => showPage(item.getAttribute('data-page')));
    for (const link of all('[data-go]')) {
      link.addEventListener('click', () => {
        showPage(link.getAttribute('data-go'));
        // The button went with its page: the new page's heading takes the focus.
        focusHeading();
      });
    }
    for (const button of all('.other-options')) button.addEventListener('click', () => otherOptions(button));
    for (const button of all('.shortcut-change')) button.addEventListener('click', () => changeShortcut(button));
    for (const group of all('.activation')) {
      const buttons = all('button', group);
      for (const button of buttons) {
        button.addEventListener('click', () => chooseActivation(button));
      }
      // A radio group: the arrows move to the next choice and choose it.
      group.addEventListener('keydown', (e) => {
        const moves = { ArrowRight: 1, ArrowDown: 1, ArrowLeft: -1, ArrowUp: -1 };
        let index = buttons.indexOf(document.activeElement);
        if (index < 0) return;
        if (e.key in moves) index = (index + moves[e.key] + buttons.length) % buttons.length;
        else if (e.key === 'Home') index = 0;
        else if (e.key === 'End') index = buttons.length - 1;
        else return;
        e.preventDefault();
        buttons[index].focus();
        chooseActivation(buttons[index]);
      });
    }
    // The command boxes: a Tab stop whose whole text is selected on arrival
    // (and by Ctrl+A), ready to be copied.
    for (const box of all('.command-box')) {
      box.addEventListener('focus', () => selectText(box));
      box.addEventListener('keydown', (e) => {
        if ((e.ctrlKey || e.metaKey) && !e.altKey && e.key.toLowerCase() === 'a') {
          e.preventDefault();
          selectText(box);
        }
      });
    }
    $('gpu-switch').addEventListener('change', (e) => {
      gpuSwitchedOn = e.target.checked;
      saveWith({ use_gpu: e.target.checked }, e.target);
    });
    $('insert-method').addEventListener('change', (e) => saveWith({ insert_method: e.target.value }, e.target));
    $('login-switch').addEventListener('change', (e) => saveWith({ launch_at_login: e.target.checked }, e.target));
    $('help-switch').addEventListener('change', (e) => saveWith({ help_improve: e.target.checked }, e.target));
    $('allow-typing').addEventListener('click', () => ignore(invoke('allow_typing')));
    $('setup-again').addEventListener('click', () => {
      ignore(invoke('start_setup'));
      openSetup();
    });
    $('quit').addEventListener('click', () => ignore(invoke('quit')));
    $('open-logs').addEventListener('click', () => ignore(invoke('open_logs')));
    $('copy-last').addEventListener('click', () => ignore(invoke('copy_last')));

    // Try It
    const mic = $('try-mic');
    mic.addEventListener('mousedown', (e) => e.preventDefault());
    mic.addEventListener('click', () => {
      $('try-field').focus();
      ignore(invoke('try_dictation', { start: !recording }));
    });
    $('try-field').addEventListener('input', updateClear);
    $('try-clear').addEventListener('click', () => {
      $('try-field').value = '';
      updateClear();
      // "Clear" hides itself: the emptied field is where the keyboard goes on.
      $('try-field').focus();
    });
    window.addEventListener('resize', () => {
      if (!recording) drawTryOnce();
      fitTryField();
    });

    // Sound
    $('mic-control').addEventListener('click', () => pickMicrophone($('mic-control')));
    $('test-mic').addEventListener('click', startTest);
    window.addEventListener('focus', () => {
      loadMicrophones();
    });
    setInterval(() => {
      if (document.visibilityState === 'visible') loadMicrophones();
    }, 10000);

    // Setup
    for (const section of all('[data-step]')) {
      const main = section.querySelector('.step-main');
      const back = section.querySelector('.step-back');
      const skip = section.querySelector('.step-skip');
      if (back) back.addEventListener('click', () => moveStep(-1));
      if (skip) skip.addEventListener('click', showSkip);
      if (main && section.getAttribute('data-step') !== 'done') main.addEventListener('click', () => moveStep(1));
    }
    $('start-using').addEventListener('click', startUsing);
    $('skip-yes').addEventListener('click', closeSetup);
    $('skip-cancel').addEventListener('click', () => hideSkip(true));
    $('skip').addEventListener('keydown', onSkipKey);

    // Flyout
    $('flyout-search').addEventListener('input', renderFlyout);
    $('flyout').addEventListener('keydown', onFlyoutKey);
    document.addEventListener('mousedown', (e) => {
      const flyout = $('flyout');
      if (flyout.hidden || flyout.contains(e.target)) return;
      if (e.target.closest && e.target.closest('[data-flyout]')) return;
      const anchor = flyoutAnchor;
      closeFlyout(false);
      // The press gives the focus to what it lands on; where that takes none,
      // the focus goes back to the menu's opener instead of to nothing.
      setTimeout(() => {
        const focused = document.activeElement;
        if (!focused || focused === document.body || focused === document.documentElement) focusOpener(anchor);
      }, 0);
    }, true);
    window.addEventListener('blur', () => closeFlyout(true));
    // Scroll events do not bubble: caught on the way down, from any column.
    document.addEventListener('scroll', (e) => {
      if (!$('flyout').contains(e.target)) followAnchor();
    }, true);
    window.addEventListener('resize', followAnchor);
    document.addEventListener('keydown', (e) => {
      if (e.key === 'Escape') {
        if (!$('flyout').hidden) closeFlyout(true);
        else if (!$('skip').hidden) hideSkip(true);
        return;
      }
      if (e.key === 'Enter' && !$('setup').hidden && $('skip').hidden && $('flyout').hidden) {
        if (e.target && e.target.closest && e.target.closest('button')) return;
        const section = document.querySelector('[data-step="' + step + '"]');
        const main = section && section.querySelector('.step-main');
        if (main) {
          e.preventDefault();
          main.click();
        }
      }
    });

    // Focus rings are for the keyboard. The engine's own choice is not enough:
    // WebKitGTK shows the ring on a native selection picked with the mouse.
    const root = document.documentElement;
    document.addEventListener('pointerdown', () => root.classList.add('pointer'), true);
    document.addEventListener('keydown', (e) => {
      if (!['Shift', 'Control', 'Alt', 'Meta'].includes(e.key)) root.classList.remove('pointer');
    }, true);

    // A click that no mouse made (keyboard, assistive tools) may leave the
    // web view unpainted on some desktops: ask the window for a repaint.
    document.addEventListener('mousedown', (e) => {
      lastPressDetail = e.detail;
    }, true);
    document.addEventListener('click', (e) => {
      const byMouse = e.detail > 0 && lastPressDetail > 0;
      lastPressDetail = 1;
      if (!byMouse) setTimeout(() => ignore(invoke('repaint_window')), 120);
    }, true);
  }

  // Until the first state is rendered the window shows only its ground. What
  // the first state fills in (the languages and so the Languages card's
  // height, the Speech Model card, the key's source) is unknown before it:
  // painted early, the page would change and move under the user's eyes.
  // The page shows when the first state is rendered, when get_state fails,
  // or, for a slow answer, after a moment: then the loading look stands in.
  function stopWaiting() {
    clearTimeout(firstStateTimer);
    document.body.classList.remove('waiting');
  }

  // The loading look holds the usual texts (the first run's key, language
  // and model; a card's usual speeds) unseen under its shapes, so that they wrap and size as the
  // real ones do in whatever font the desktop gives: a shape of a fixed
  // height would fit one font's wrapping only. The first render writes them
  // anew.
  function sayUsual() {
    const key = 'Right Ctrl';
    // An inline box of its own, so that each line of it is a shape.
    const usual = (...nodes) => {
      const span = el('span', 'usual');
      span.append(...nodes);
      return span;
    };
    for (const line of all('.how-to-text')) line.replaceChildren(usual(HOW_TO['tap-or-hold'].replace('{key}', key)));
    for (const cap of all('.way-key')) cap.textContent = key;
    $('home-model-line').replaceChildren(
      usual(TEXT.modelLine.ready(languageName('en')), el('span', 'model-name', TEXT.defaultModel)));
    // A graphics card in use, both speeds measured.
    $('gpu-speed').replaceChildren(usual(TEXT.textWith(seconds(0.12)) + ' · ' + TEXT.onProcessor(seconds(2.4))));
    // Whether the desktop shows a tray icon is not known yet: the texts that
    // say where Fenro waits take the room of the usual desktop's, unread.
    $('login-detail').replaceChildren(usual(TEXT.loginDetail.tray));
    $('done-tray').replaceChildren(usual(TEXT.trayLine.tray));
  }

  function start() {
    firstStateTimer = setTimeout(stopWaiting, FIRST_STATE_WAIT_MS);
    placeIcons();
    wire();
    sayUsual();
    sayComputer();
    applyTryDisabled();
    showPage('home');
    drawTryOnce();
    window.fenro.listen('overlay', onOverlay);
    window.fenro.listen('mic-level', onMicLevel);
    window.fenro.listen('mic-test', onMicTest);
    window.fenro.listen('microphones-changed', () => {
      loadMicrophones();
    });
    window.fenro.listen('state', render);
    invoke('get_state').then(
      (snapshot) => {
        render(snapshot);
        if (state) loadMicrophones();
      },
      // No state is coming with this answer: the loading look shows until a
      // "state" event brings one.
      () => stopWaiting(),
    );
  }

  // For the page's tests: the pure helpers, read-only.
  window.fenroPage = Object.freeze({ microphoneLabel, statusLine, seconds, percent, languageGroups, sortDevices });

  start();
})();
