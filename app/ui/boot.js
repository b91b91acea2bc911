// The settings page's early script: it runs in the head, before the style
// sheet and the first paint.
//
// Contract with the native shell. Before any script of either page runs, the
// shell installs one global object:
//
//   window.fenro.invoke(command, argsObject) -> Promise
//       Calls one of the program's named commands with a JSON object of
//       arguments ({} when the command takes none). Resolves with the
//       command's JSON result (null for commands with nothing to return);
//       rejects with the error text as a plain string.
//   window.fenro.listen(eventName, handler)
//       Registers handler for a named event; the handler receives the event's
//       JSON payload as an already parsed value.
//
// The pages use nothing else of the shell. The shell may also set
// window.__FENRO_PROBE__ = 'paint' (paints the page red) and
// window.__FENRO_BACKDROP__ = 'mica' (transparent page background).
(function () {
  'use strict';
  const rootElement = document.documentElement;
  if (window.__FENRO_PROBE__ === 'paint') rootElement.classList.add('probe');
  let backdrop = window.__FENRO_BACKDROP__ === 'mica';
  try {
    if (new URLSearchParams(window.location.search).get('backdrop') === 'mica') backdrop = true;
  } catch (e) {
    // An address without a readable query leaves the opaque background.
  }
  if (backdrop) rootElement.classList.add('mica');
})();
