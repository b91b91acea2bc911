// The overlay page: follows every dictation through the "overlay" event and
// sends nothing back.
(function () {
  'use strict';

  // Shown for the `icon` field of a "message" state; anything else gets `info`.
  const RESULT_ICONS = {
    cancelled: 'cancelled',
    'no-speech': 'speakerOff',
    copied: 'clipboard',
    download: 'download',
    warning: 'warning',
  };
  const TAP_HINT_MS = 4000;
  const BLINK_MS = 500;
  // The microphone breathes in a 1.6 s cycle, eased in and out each way,
  // in 12 steps each way: one step a frame, drawn with the wave, since a
  // style animation would keep the page painting at the display's rate.
  const BREATH_MS = 1600;
  const BREATH_STEPS = 12;
  // The wave takes 30 new values a second and the page draws them two at a
  // time, 15 frames a second, not at the display's rate: the window's
  // every frame is painted by the processor and handed to the program, and
  // that work is what the overlay costs while the user speaks. The program
  // sends the levels about as often (see OverlayLevelPacer).
  const FRAME_MS = 1000 / 15;
  const WAVE_WIDTH = 198;
  const WAVE_HEIGHT = 40;

  const $ = (id) => document.getElementById(id);
  const capsule = $('capsule');
  const note = $('note');
  const mic = $('mic');
  const canvas = $('bars');
  const caret = $('caret');
  const fill = $('fill');
  const label = $('label');
  const result = $('result');
  const resultIcon = $('result-icon');
  const resultText = $('result-text');
  const keys = $('keys');
  const stopKey = $('stop-key');
  const escKey = keys.querySelector('.secondary');

  let mode = 'hidden';
  let noteShown = '';
  let noteTimer = 0;
  let progress = 0;
  let startedAt = 0;
  let frame = 0;
  let fillShown = 0;
  let glowShown = 0;
  let breathFrom = 0;
  const feed = new WaveFeed();
  // What the canvas shows: each bar's height and opacity (two numbers a
  // bar) and the pixel ratio it was last drawn with. A frame that would draw the same bars draws
  // nothing, and the page writes nothing that is already there, so the
  // overlay repaints only what moves.
  const drawn = { bars: new Float64Array(CaretHistory.count * 2), ratio: 0 };

  function setText(el, text) {
    if (el.textContent !== text) el.textContent = text;
  }

  function setHidden(el, hidden) {
    if (el.hidden !== hidden) el.hidden = hidden;
  }

  function reduced() {
    return reduceMotion();
  }

  function elapsedText(ms) {
    const total = Math.max(0, Math.floor(ms / 1000));
    const minutes = Math.floor(total / 60);
    const seconds = total % 60;
    return minutes + ':' + (seconds < 10 ? '0' : '') + seconds;
  }

  function keyCap(text) {
    const cap = document.createElement('span');
    cap.className = 'key';
    cap.textContent = text;
    return cap;
  }

  function words(text) {
    const span = document.createElement('span');
    span.textContent = text;
    return span;
  }

  function forgetNote() {
    noteShown = '';
    if (noteTimer) clearTimeout(noteTimer);
    noteTimer = 0;
    note.hidden = true;
    note.classList.remove('fading', 'warning');
    note.replaceChildren();
  }

  function updateNote(s) {
    const text = typeof s.note === 'string' ? s.note : '';
    const key = typeof s.key === 'string' ? s.key : '';
    let identity = '';
    if (text !== '') identity = 'warning:' + text;
    else if (s.latched === true) identity = 'tap:' + key;
    if (identity === noteShown) return;
    noteShown = identity;
    if (noteTimer) clearTimeout(noteTimer);
    noteTimer = 0;
    note.classList.remove('fading');
    if (identity === '') {
      note.hidden = true;
      note.replaceChildren();
      return;
    }
    note.classList.toggle('warning', text !== '');
    if (text !== '') {
      const t = words(text);
      t.className = 'note-text';
      note.replaceChildren(t);
    } else {
      const verb = s.key_verb ? s.key_verb : 'Tap';
      const name = s.key_name ? s.key_name : key;
      const parts = [words(verb + ' '), keyCap(name), words(' again to finish')];
      if (s.escape !== false) parts.push(words(' · '), keyCap('Esc'), words(' cancels'));
      note.replaceChildren(...parts);
      noteTimer = setTimeout(() => {
        noteTimer = 0;
        note.classList.add('fading');
      }, TAP_HINT_MS);
    }
    note.hidden = false;
  }

  function showRecordingLayout() {
    capsule.classList.remove('message');
    setHidden(mic, false);
    setHidden(canvas, false);
    setHidden(caret, false);
    setHidden(label, false);
    setHidden(keys, false);
    setHidden(result, true);
  }

  function drawWave() {
    const ratio = window.devicePixelRatio || 1;
    // The wave fades in twentieths of the progress: a finer fade would
    // repaint the wave with every percent for no visible change.
    const p = mode === 'finishing' ? Math.floor(shownFraction(progress) * 20 + 1e-6) / 20 : 0;
    const bars = CaretHistory.bars(feed.caret.values, p, 30, 0.8, (v) => feed.range.amount(v));
    // A frame that would paint the same bars paints nothing: a quiet room
    // keeps every bar a dot while the values beneath still move.
    let same = drawn.ratio === ratio;
    for (let i = 0; i < bars.length; i++) {
      const h = Math.min(Math.max(bars[i].height, 3), WAVE_HEIGHT);
      const a = bars[i].opacity;
      if (same && (drawn.bars[2 * i] !== h || drawn.bars[2 * i + 1] !== a)) same = false;
      drawn.bars[2 * i] = h;
      drawn.bars[2 * i + 1] = a;
    }
    if (same) return;
    drawn.ratio = ratio;
    const pw = Math.round(WAVE_WIDTH * ratio);
    if (canvas.width !== pw) {
      canvas.width = pw;
      canvas.height = Math.round(WAVE_HEIGHT * ratio);
    }
    const ctx = canvas.getContext('2d');
    ctx.setTransform(ratio, 0, 0, ratio, 0, 0);
    ctx.clearRect(0, 0, WAVE_WIDTH, WAVE_HEIGHT);
    ctx.fillStyle = '#fff';
    for (let i = 0; i < bars.length; i++) {
      const h = drawn.bars[2 * i];
      ctx.globalAlpha = drawn.bars[2 * i + 1];
      ctx.beginPath();
      roundedRect(ctx, 5 * i, (WAVE_HEIGHT - h) / 2, 3, h, 2);
      ctx.fill();
    }
    ctx.globalAlpha = 1;
  }

  // How far into its breath the glow is at `now`: 0 at rest, 1 at mid-cycle.
  function breath(now) {
    const t = ((now - breathFrom) % BREATH_MS) / BREATH_MS;
    const half = t < 0.5 ? t * 2 : 2 - t * 2;
    const eased = 0.5 - 0.5 * Math.cos(Math.PI * half);
    return Math.round(eased * BREATH_STEPS) / BREATH_STEPS;
  }

  // The glow at `value` (0..1), as overlay.css draws it from --glow. It is
  // set on the circle itself: a custom property would be inherited by the
  // icon inside, whose style would then be worked out again every step.
  function glowShadow(value) {
    const c = (from, to) => Math.round(from + (to - from) * value);
    return 'inset 0 0 0 1px rgba(255, 255, 255, ' + (0.35 + 0.15 * value) + '), 0 0 ' + (6 + 8 * value) +
      'px rgba(' + c(237, 255) + ', ' + c(56, 84) + ', ' + c(107, 158) + ', ' + (0.5 + 0.4 * value) + ')';
  }

  function setGlow(value) {
    if (glowShown === value) return;
    glowShown = value;
    if (value === 0) mic.style.removeProperty('box-shadow');
    else mic.style.boxShadow = glowShadow(value);
  }

  function onFrame(now) {
    frame = 0;
    if (mode !== 'recording') return;
    feed.advance(now);
    drawWave();
    setText(label, elapsedText(Date.now() - startedAt));
    const still = reduced();
    const dim = !still && Math.floor(now / BLINK_MS) % 2 === 1;
    if (caret.classList.contains('dim') !== dim) caret.classList.toggle('dim', dim);
    setGlow(still ? 0 : breath(now));
    frame = nextFrame();
  }

  function nextFrame() {
    return setTimeout(() => onFrame(performance.now()), FRAME_MS);
  }

  function cancelFrame() {
    if (frame) clearTimeout(frame);
    frame = 0;
  }

  function bringBack() {
    capsule.hidden = false;
    if (capsule.classList.contains('leaving')) {
      // Only the exit is animated: the capsule returns at once.
      capsule.classList.add('no-transition');
      capsule.classList.remove('leaving');
      void capsule.offsetWidth;
      capsule.classList.remove('no-transition');
    }
  }

  function onRecording(s) {
    if (mode !== 'recording') {
      feed.reset();
      startedAt = Date.now();
      breathFrom = performance.now();
      setGlow(0);
      progress = 0;
      // The canvas still holds the last dictation's wave: the new one is
      // drawn as dots before the canvas is shown, in the same turn.
      mode = 'recording';
      drawWave();
      showRecordingLayout();
      mic.classList.add('live');
      caret.classList.remove('processing');
      fill.style.height = '0%';
      fillShown = 0;
      setText(label, elapsedText(0));
    }
    const key = typeof s.key === 'string' ? s.key : '';
    setText(stopKey, key);
    setHidden(stopKey, key === '');
    setHidden(escKey, s.escape === false);
    updateNote(s);
    if (Array.isArray(s.steps)) feed.push(s.steps);
    mode = 'recording';
    if (!frame) frame = nextFrame();
  }

  // The page shows whole percents; a tenth under reduced motion. A small
  // allowance keeps floating-point products such as 0.3 * 10 = 2.9999... from
  // falling to the step below. The caret's fill and the wave's fade follow
  // what is shown, so the page paints only when the number changes.
  function shownFraction(p) {
    if (!reduced()) return Math.round(p * 100) / 100;
    return Math.floor(p * 10 + 1e-6) / 10;
  }

  function onFinishing(s) {
    if (mode !== 'finishing') {
      showRecordingLayout();
      mic.classList.remove('live');
      setGlow(0);
      caret.classList.add('processing');
      caret.classList.remove('dim');
    }
    forgetNote();
    mode = 'finishing';
    cancelFrame();
    const p = typeof s.progress === 'number' && isFinite(s.progress) ? s.progress : 0;
    progress = Math.max(progress, Math.min(Math.max(p, 0), 1));
    const shown = shownFraction(progress);
    setText(label, Math.round(shown * 100) + '%');
    if (fillShown !== shown) fill.style.height = shown * 100 + '%';
    fillShown = shown;
    drawWave();
  }

  function onMessage(s) {
    forgetNote();
    mode = 'message';
    cancelFrame();
    capsule.classList.add('message');
    mic.hidden = true;
    canvas.hidden = true;
    caret.hidden = true;
    label.hidden = true;
    keys.hidden = true;
    mic.classList.remove('live');
    setGlow(0);
    result.hidden = false;
    result.classList.toggle('problem', s.problem === true);
    const symbol = Object.prototype.hasOwnProperty.call(RESULT_ICONS, s.icon) ? RESULT_ICONS[s.icon] : 'info';
    resultIcon.innerHTML = icon(symbol);
    resultText.textContent = typeof s.text === 'string' ? s.text : '';
  }

  function onHidden() {
    if (mode !== 'hidden') capsule.classList.add('leaving');
    forgetNote();
    mode = 'hidden';
    cancelFrame();
  }

  function onOverlay(s) {
    if (!s || typeof s !== 'object') return;
    if (s.mode === 'hidden') {
      onHidden();
      return;
    }
    if (s.mode !== 'recording' && s.mode !== 'finishing' && s.mode !== 'message') return;
    bringBack();
    if (s.mode === 'recording') onRecording(s);
    else if (s.mode === 'finishing') onFinishing(s);
    else onMessage(s);
  }

  placeIcons();
  window.fenro.listen('overlay', onOverlay);
})();
