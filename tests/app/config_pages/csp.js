// Reports which inline scripts the policy let run, and how a call of
// app_info fared, through auth_status (granted to main and call alike).
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  function report(outcome) {
    ipc.invoke('auth_status', {
      hashed: window.hashedRan === true,
      unhashed: window.unhashedRan === true,
      outcome: outcome
    });
  }
  ipc.invoke('app_info', {}).then(function () { report('allowed'); }, function (error) { report(String(error)); });
})();
