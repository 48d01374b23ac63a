// Reports every "agent:update" and "agent:session-changes" it receives,
// once its listeners are in place.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  if (!ipc) return;
  function report(name, value) {
    return ipc.invoke('report', { name: name, value: value === undefined ? null : value });
  }
  function relay(name) {
    return ipc.listen(name, function (e) { report(name, e.payload); });
  }
  Promise.all([relay('agent:update'), relay('agent:session-changes')])
    .then(function () { report('ready'); });
})();
