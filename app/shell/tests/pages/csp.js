// Reports what the page's policy let through.
(function () {
  'use strict';
  function imageState(img) {
    return new Promise(function (resolve) {
      if (img.complete) { resolve(img.naturalWidth > 0); return; }
      img.addEventListener('load', function () { resolve(img.naturalWidth > 0); });
      img.addEventListener('error', function () { resolve(false); });
    });
  }
  function loadFrom(url) {
    var img = document.createElement('img');
    img.alt = '';
    img.src = url;
    document.body.appendChild(img);
    return imageState(img);
  }
  window.addEventListener('load', function () {
    window.fenro.invoke('port', {}).then(function (port) {
      var base = 'http://127.0.0.1:' + port;
      var fetched = fetch(base + '/data.json').then(function () { return true; },
        function () { return false; });
      document.getElementById('btn').click();
      var evalRan = false;
      try { evalRan = eval('true'); } catch (e) { evalRan = false; }
      return Promise.all([imageState(document.getElementById('data')),
        imageState(document.getElementById('own')), loadFrom(base + '/pixel.png'), fetched])
        .then(function (r) {
          return window.fenro.invoke('report', {
            inlineScript: window.__inlineRan === true,
            inlineHandler: window.__handlerRan === true,
            evalRan: evalRan,
            inlineStyle: getComputedStyle(document.getElementById('styled')).color,
            sheetStyle: getComputedStyle(document.getElementById('sheet')).color,
            dataImage: r[0],
            ownImage: r[1],
            loopbackImage: r[2],
            loopbackFetch: r[3],
            secure: window.isSecureContext
          });
        });
    });
  });
})();
