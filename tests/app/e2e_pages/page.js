// The test drives this page through window.testCalls and reads every outcome
// back through the test-only `report` command.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  if (!ipc) return;

  function report(name, ok, value) {
    return ipc.invoke('report', { name: name, ok: ok, value: value === undefined ? null : value });
  }

  // calls: [[command, args], ...]; each outcome is reported under its command's name.
  window.testCalls = function (calls) {
    calls.forEach(function (call) {
      ipc.invoke(call[0], call[1]).then(function (value) { report(call[0], true, value); },
                                        function (error) { report(call[0], false, error); });
    });
  };

  // Reports 'listen:<event>' once subscribed (or refused), then every
  // delivery as 'event:<event>'.
  window.testListen = function (event) {
    ipc.listen(event, function (payload) { report('event:' + event, true, payload); })
      .then(function () { report('listen:' + event, true, null); },
            function (error) { report('listen:' + event, false, error); });
  };

  report('ready', true, location.href);
})();
