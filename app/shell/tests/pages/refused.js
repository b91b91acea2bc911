// Loaded in a window that is not granted the script interface: the outcome
// goes to the document title, which the test reads.
(function () {
  'use strict';
  var got = [];
  function settle(p) {
    return p.then(function (v) { return { ok: v === undefined ? null : (typeof v) }; },
      function (e) { return { error: String(e) }; });
  }
  var listened = settle(window.fenro.listen('ping', function (p) { got.push(p); }));
  var invoked = settle(window.fenro.invoke('add', { a: 1, b: 1 }));
  var direct = settle(window.webkit.messageHandlers.fenro.postMessage(
    JSON.stringify({ kind: 'invoke', command: 'add', args: '{"a":1,"b":1}' })).then(JSON.parse));
  Promise.all([listened, invoked, direct]).then(function (r) {
    setTimeout(function () {
      document.title = 'R:' + JSON.stringify({ listen: r[0], invoke: r[1], direct: r[2], got: got });
    }, 300);
  });
})();
