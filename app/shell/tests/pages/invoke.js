// Command round trips and events, each outcome reported back.
(function () {
  'use strict';
  function settle(p) {
    return p.then(function (v) { return { ok: v }; }, function (e) { return { error: e }; });
  }
  var received = [];
  var hostile = null;
  var elementsAtLoad = -1;
  window.fenro.listen('seq', function (n) {
    received.push(n);
    if (received.length === 50) window.fenro.invoke('report_seq', { seq: received });
  });
  window.fenro.listen('hostile', function (payload) {
    hostile = payload;
    // Give any script that the payload might have smuggled in time to run.
    setTimeout(function () {
      window.fenro.invoke('report_hostile', {
        payload: hostile,
        pwned: typeof window.__pwned,
        addedElements: document.getElementsByTagName('*').length - elementsAtLoad
      });
    }, 100);
  });
  window.addEventListener('load', function () {
    elementsAtLoad = document.getElementsByTagName('*').length;
    Promise.all([
      settle(window.fenro.invoke('add', { a: 2, b: 3 })),
      settle(window.fenro.invoke('fail', {})),
      settle(window.fenro.invoke('late', { text: 'later \u2028 "q"' })),
      settle(window.fenro.invoke('drop', {})),
      settle(window.fenro.invoke('unknown')),
      settle(window.fenro.invoke('echo'))
    ]).then(function (r) {
      return window.fenro.invoke('report', { results: r });
    });
  });
})();
