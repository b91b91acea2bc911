// Test stand-in for the settings page: paints itself red under the probe and
// says it is ready.
(function () {
  'use strict';
  var probe = window.__FENRO_PROBE__ === undefined ? null : window.__FENRO_PROBE__;
  if (probe === 'paint') document.documentElement.style.background = 'rgb(255, 0, 0)';
  else document.documentElement.style.background = 'rgb(255, 255, 255)';
  window.addEventListener('load', function () {
    window.fenro.invoke('ready', { probe: probe, page: location.pathname });
  });
})();
