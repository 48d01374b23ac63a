// Test page: the test drives it through functions on window and reads the
// outcomes back through the granted `report` command.
(function () {
  'use strict';
  var ipc = window.__CORVANE_IPC__;
  if (!ipc) return;
  var unlisteners = {};

  function report(name, ok, value) {
    return ipc.invoke('report', { name: name, ok: ok, value: value === undefined ? null : value });
  }
  function settle(name, promise) {
    promise.then(function (value) { report(name, true, value); }, function (error) { report(name, false, error); });
  }

  window.testInvoke = function (name, cmd, args) { settle(name, ipc.invoke(cmd, args)); };
  window.testListen = function (name, event) {
    settle(name, ipc.listen(event, function (e) { report(name + ':event', true, e.payload); }).then(function (stop) {
      unlisteners[name] = stop;
      return null;
    }));
  };
  window.testUnlisten = function (name) { settle(name + ':unlisten', unlisteners[name]()); };
  window.testEmit = function (name, event, payload) { settle(name, ipc.emit(event, payload)); };
  window.testFetch = function (name, path) {
    settle(name, fetch(path).then(function (response) {
      return {
        status: response.status,
        csp: response.headers.get('content-security-policy'),
        type: response.headers.get('content-type')
      };
    }));
  };
  window.testHashThenInvoke = function (name, hash) {
    location.hash = hash;
    window.addEventListener('hashchange', function () { settle(name, ipc.invoke('echo', { hash: location.hash })); },
                            { once: true });
  };
  window.testOpen = function (name, url) {
    var opened = window.open(url);
    report(name, true, opened === null);
  };

  report('ready', true, location.pathname);
})();
