// Reports every "agent:update" it receives, once its listener is in place.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  if (!ipc) return;
  function report(name, value) {
    return ipc.invoke('report', { name: name, value: value === undefined ? null : value });
  }
  ipc.listen('agent:update', function (e) { report('agent:update', e.payload); })
    .then(function () { report('ready'); });
})();
