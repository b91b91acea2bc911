// Tries to leave the program's pages and to open windows, then reports
// that it is still here.
(function () {
  'use strict';
  window.addEventListener('load', function () {
    var opened = window.open('nav.html');
    var openedRemote = window.open('http://127.0.0.1:9/');
    document.getElementById('away').click();
    document.getElementById('blank').click();
    var frame = document.createElement('iframe');
    frame.src = 'http://127.0.0.1:9/frame';
    document.body.appendChild(frame);
    setTimeout(function () { window.location.href = 'http://127.0.0.1:9/'; }, 50);
    setTimeout(function () { window.location.href = 'data:text/html,<p>x</p>'; }, 100);
    setTimeout(function () {
      window.fenro.invoke('report', {
        href: window.location.href,
        opened: opened !== null,
        openedRemote: openedRemote !== null
      });
    }, 700);
  });
})();
