// Test harness for pages under the page bridge: records console warnings
// and errors, reports every "corvane-desktop:" event as it happens, and lets
// the test read values back through the granted `report` command.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  window.__logs = [];
  ['warn', 'error'].forEach(function (level) {
    var original = console[level];
    console[level] = function () {
      var parts = [];
      for (var i = 0; i < arguments.length; i++) parts.push(String(arguments[i]));
      window.__logs.push(level + ': ' + parts.join(' '));
      return original.apply(console, arguments);
    };
  });
  window.report = function (name, value) {
    return ipc.invoke('report', { name: name, value: value === undefined ? null : value });
  };
  window.settle = function (name, promise) {
    Promise.resolve(promise).then(function (value) {
      report(name, { ok: true, value: value === undefined ? null : value });
    }, function (error) {
      report(name, { ok: false, value: String(error) });
    });
  };
  ['auth-changed', 'machine-changed', 'update-changed', 'text-size-changed', 'notify-changed', 'notify-clicked',
   'leaving'].forEach(function (topic) {
    window.addEventListener('corvane-desktop:' + topic, function (event) {
      report('event:' + topic, event.detail === undefined ? null : event.detail);
    });
  });
  report('ready', location.pathname);
})();
