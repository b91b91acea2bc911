// Fetches each path the test names and reports the bytes (base64), its media
// type and the policy header, or the failure.
(function () {
  'use strict';
  function toBase64(buffer) {
    var bytes = new Uint8Array(buffer);
    var s = '';
    for (var i = 0; i < bytes.length; i++) s += String.fromCharCode(bytes[i]);
    return btoa(s);
  }
  function get(path) {
    return fetch(path).then(function (r) {
      var type = r.headers.get('Content-Type');
      var policy = r.headers.get('Content-Security-Policy');
      return r.arrayBuffer().then(function (b) {
        return { path: path, status: r.status, type: type, policy: policy, base64: toBase64(b) };
      });
    }, function (e) { return { path: path, failed: String(e) }; });
  }
  window.addEventListener('load', function () {
    window.fenro.invoke('paths', {}).then(function (paths) {
      return Promise.all(paths.map(get));
    }).then(function (results) {
      return window.fenro.invoke('report', { files: results });
    });
  });
})();
