// The framework side of the bench: the shared loop (window.benchLoop, put in
// by the bench as the window's initialization script) over the page API.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  window.benchRun = function (count, size) {
    window.benchLoop(count, size, function (args) { return ipc.invoke('echo', args); },
                     function () { ipc.invoke('bench_done', {}); });
  };
  ipc.invoke('bench_done', {});
})();
