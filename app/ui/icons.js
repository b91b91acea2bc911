// The icon set of both pages: outline symbols on a 24-unit grid, drawn as
// inline SVG in the current text colour. The markup comes only from the
// constant drawings below, never from outside text.
(function (root) {
  'use strict';

  // The gear of "general": eight teeth around a circular hole, computed once.
  function gearPath() {
    const w = Math.PI / 8;
    const pts = [];
    for (let i = 0; i < 8; i++) {
      const a = (i * 2 * Math.PI) / 8;
      const spots = [[a - 0.62 * w, 7], [a - 0.38 * w, 9.3], [a + 0.38 * w, 9.3], [a + 0.62 * w, 7]];
      for (const [angle, r] of spots) {
        pts.push((12 + r * Math.cos(angle)).toFixed(2) + ' ' + (12 + r * Math.sin(angle)).toFixed(2));
      }
    }
    return '<path d="M' + pts.join(' L') + ' Z"/><circle cx="12" cy="12" r="3"/>';
  }

  const ICON_PATHS = {
    home: '<path d="M3.5 11 12 4l8.5 7"/><path d="M5.5 9.5V20h5v-5.5h3V20h5V9.5"/>',
    dictation: '<path d="M4 5.5h16a1.5 1.5 0 0 1 1.5 1.5v9a1.5 1.5 0 0 1-1.5 1.5h-9l-4.5 3.5v-3.5H4A1.5 1.5 0 0 1 2.5 16V7A1.5 1.5 0 0 1 4 5.5Z"/><path d="M7 10h10M7 13.5h6.5"/>',
    hotkeys: '<rect x="2.5" y="6" width="19" height="12" rx="2"/><path d="M6 9.5h1M9.5 9.5h1M13 9.5h1M16.5 9.5h1M6 12h1M17 12h1M9.5 12h4.5M7.5 15h9"/>',
    sound: '<path d="M4 9.5h3.5L12 5.5v13l-4.5-4H4Z"/><path d="M15.5 9.5a3.5 3.5 0 0 1 0 5"/><path d="M18 7a7 7 0 0 1 0 10"/>',
    general: gearPath(),
    diagnostics: '<path d="M2.5 12h4l2.5-6 4 12 3-8 1.5 2h4"/>',
    mic: '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0"/><path d="M12 17.5V21M8.5 21h7"/>',
    headset: '<path d="M4.5 14v-2a7.5 7.5 0 0 1 15 0v2"/><rect x="3.5" y="13" width="4" height="6" rx="1.5"/><rect x="16.5" y="13" width="4" height="6" rx="1.5"/><path d="M18.5 19c0 1.5-2 2.5-5 2.5H12"/>',
    line: '<path d="M8 3v4M14 3v4"/><path d="M6 7h10v4a5 5 0 0 1-10 0Z"/><path d="M11 16v2.5a2.5 2.5 0 0 0 2.5 2.5H20"/>',
    other: '<circle cx="12" cy="12" r="9"/><path d="M9.5 9.5a2.5 2.5 0 1 1 3.5 2.3c-.7.3-1 .8-1 1.5v.7"/><path d="M12 17h.01"/>',
    micFill: '<rect x="9" y="3" width="6" height="11" rx="3" fill="currentColor"/><path d="M5.5 11a6.5 6.5 0 0 0 13 0"/><path d="M12 17.5V21M8.5 21h7"/>',
    stopFill: '<rect x="6" y="6" width="12" height="12" rx="2.5" fill="currentColor"/>',
    globe: '<circle cx="12" cy="12" r="9"/><path d="M3 12h18"/><path d="M12 3c2.5 2.6 3.7 5.6 3.7 9s-1.2 6.4-3.7 9c-2.5-2.6-3.7-5.6-3.7-9S9.5 5.6 12 3Z"/>',
    chevron: '<path d="m6 9.5 6 6 6-6"/>',
    plus: '<path d="M12 5v14M5 12h14"/>',
    x: '<path d="M6.5 6.5l11 11M17.5 6.5l-11 11"/>',
    check: '<path d="m5 12.5 4.5 4.5L19 7.5"/>',
    checkCircle: '<circle cx="12" cy="12" r="9"/><path d="m8 12.3 2.8 2.8L16.2 9.6"/>',
    checkCircleFill: '<circle cx="12" cy="12" r="9.5" fill="currentColor"/><path d="m8 12.3 2.8 2.8L16.2 9.6" style="stroke: var(--on-status, #fff)"/>',
    warning: '<path d="M10.3 4.3 2.8 17.5A2 2 0 0 0 4.5 20.5h15a2 2 0 0 0 1.7-3L13.7 4.3a2 2 0 0 0-3.4 0Z"/><path d="M12 9.5v4.5M12 17h.01"/>',
    download: '<circle cx="12" cy="12" r="9"/><path d="M12 7.5v8M8.5 12l3.5 3.5 3.5-3.5"/>',
    sparkle: '<path d="M10 3.5c.6 3.6 2.4 5.4 6 6-3.6.6-5.4 2.4-6 6-.6-3.6-2.4-5.4-6-6 3.6-.6 5.4-2.4 6-6Z"/><path d="M18 14.5c.3 1.6 1 2.3 2.5 2.5-1.5.3-2.2 1-2.5 2.5-.3-1.5-1-2.2-2.5-2.5 1.5-.2 2.2-.9 2.5-2.5Z"/>',
    info: '<circle cx="12" cy="12" r="9"/><path d="M12 11v5.5M12 7.8h.01"/>',
    shield: '<path d="M12 3 5 5.8v5.5c0 4.4 2.9 7.9 7 9.7 4.1-1.8 7-5.3 7-9.7V5.8Z"/><path d="m9 12 2.2 2.2L15.2 10"/>',
    chip: '<rect x="6.5" y="6.5" width="11" height="11" rx="1.5"/><rect x="9.5" y="9.5" width="5" height="5" rx=".5"/><path d="M9.5 3.5v3M14.5 3.5v3M9.5 17.5v3M14.5 17.5v3M3.5 9.5h3M3.5 14.5h3M17.5 9.5h3M17.5 14.5h3"/>',
    wave: '<path d="M4 10v4M7.2 7v10M10.4 4.5v15M13.6 8v8M16.8 6v12M20 10.5v3"/>',
    gpu: '<rect x="2.5" y="6.5" width="19" height="11" rx="1.5"/><circle cx="9" cy="12" r="3"/><path d="M9 9v6M6 12h6"/><path d="M15.5 10h3M15.5 14h3M5 17.5v2.5M9 17.5v2.5M13 17.5v2.5"/>',
    cancelled: '<circle cx="12" cy="12" r="9"/><path d="m9 9 6 6M15 9l-6 6"/>',
    speakerOff: '<path d="M3.5 9.5H7L11.5 5.5v13L7 14.5H3.5Z"/><path d="m15.5 9.5 5 5M20.5 9.5l-5 5"/>',
    clipboard: '<rect x="5" y="4.5" width="14" height="16.5" rx="2"/><rect x="9" y="2.5" width="6" height="4" rx="1"/><path d="M8.5 11h7M8.5 14.5h7M8.5 18h4"/>',
  };

  function icon(name, cls) {
    const drawing = Object.prototype.hasOwnProperty.call(ICON_PATHS, name) ? ICON_PATHS[name] : '';
    const klass = cls || 'icon';
    return '<svg class="' + klass + '" viewBox="0 0 24 24" fill="none" stroke="currentColor" ' +
      'stroke-width="1.6" stroke-linecap="round" stroke-linejoin="round" aria-hidden="true">' +
      drawing + '</svg>';
  }

  // Fills every empty <i data-icon="..."> under root with its symbol, keeping
  // the element's own classes beside "icon".
  function placeIcons(rootElement) {
    const scope = rootElement || document;
    for (const slot of scope.querySelectorAll('i[data-icon]')) {
      if (slot.childNodes.length > 0) continue;
      const classes = ['icon'];
      for (const c of slot.classList) if (c !== 'icon') classes.push(c);
      slot.innerHTML = icon(slot.getAttribute('data-icon'), classes.join(' '));
    }
  }

  root.ICON_PATHS = ICON_PATHS;
  root.icon = icon;
  root.placeIcons = placeIcons;
  if (typeof module !== 'undefined' && module.exports) {
    module.exports = { ICON_PATHS, icon, placeIcons };
  }
})(typeof globalThis !== 'undefined' ? globalThis : this);
