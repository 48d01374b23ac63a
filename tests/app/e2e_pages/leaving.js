// A page that still calls while it is being left, as an application saving
// its state on pagehide would: twelve calls that reach the native side only
// after the next document's load has started.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  if (!ipc) return;
  window.addEventListener('pagehide', function () {
    for (var i = 0; i < 12; i++) ipc.invoke('report', { name: 'late', ok: true, value: i }).catch(function () {});
  });
})();
