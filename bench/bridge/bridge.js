// Runs `count` echo calls one after another, each waiting for its answer,
// then tells the native side the batch is done.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  window.benchRun = function (count, size) {
    var args = { payload: 'x'.repeat(size) };
    var left = count;
    function next() {
      if (left-- === 0) return ipc.invoke('bench_done', {});
      return ipc.invoke('echo', args).then(next);
    }
    next();
  };
  ipc.invoke('bench_done', {});
})();
