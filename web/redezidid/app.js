// Asks the native side for the program version and shows it.
(function () {
  'use strict';
  var out = document.getElementById('version');
  var ipc = window.__CORVANE_IPC__;
  if (!ipc) {
    out.textContent = 'unavailable';
    return;
  }
  ipc.invoke('plugin:app|version').then(function (version) {
    out.textContent = String(version);
  }, function (error) {
    out.textContent = 'unavailable';
    console.error('[my-corvane] version failed:', error);
  });
})();
