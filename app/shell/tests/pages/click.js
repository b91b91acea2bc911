// Reports every pointer press that reaches the page.
(function () {
  'use strict';
  document.addEventListener('mousedown', function () { window.fenro.invoke('pressed', {}); });
  window.addEventListener('load', function () { window.fenro.invoke('ready', {}); });
})();
