// Reports every session event it receives, once both listeners are in place.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  if (!ipc) return;
  function report(name, value) {
    return ipc.invoke('report', { name: name, value: value === undefined ? null : value });
  }
  Promise.all(['agent:sessions', 'agent:session-changes'].map(function (event) {
    return ipc.listen(event, function (e) { report(event, e.payload); });
  })).then(function () { report('ready'); });
})();
