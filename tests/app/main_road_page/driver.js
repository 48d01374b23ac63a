// Stands in for the main page in the main-road test: it takes its steps from
// the test's fake platform and posts every outcome and event back there.
// A step is {"id": n, "command": name, "args": {...}} or {"id": n, "signIn": true}
// (the page API's own sign-in); an answer is {"id": n, "ok": bool, "value": …};
// an event is {"event": name, "message": …}; each load first posts {"ready": url}.
(function () {
  'use strict';
  var base = window.__CORVANE_API_BASE__;
  var ipc = window.__CORVANE_IPC__;
  var desktop = window.__CORVANE_DESKTOP__;
  if (!base || !ipc || !desktop) return;

  function post(message) {
    // A simple request: no preflight, and nothing to read back.
    return fetch(base + '/e2e/report', { method: 'POST', mode: 'no-cors', body: JSON.stringify(message) })
      .catch(function () {});
  }

  function run(step) {
    var outcome = step.signIn ? desktop.signIn() : ipc.invoke(step.command, step.args || {});
    Promise.resolve(outcome).then(function (value) {
      post({ id: step.id, ok: true, value: value === undefined ? null : value });
    }, function (error) {
      post({ id: step.id, ok: false, value: String(error) });
    });
  }

  function poll() {
    fetch(base + '/e2e/next', { cache: 'no-store' }).then(function (response) {
      if (!response.ok) throw new Error('no step yet');
      return response.json();
    }).then(function (step) {
      run(step);
      poll();
    }, function () {
      setTimeout(poll, 100);
    });
  }

  var events = ['agent:sessions', 'agent:session-changes', 'agent:update', 'agent:engines'];
  Promise.all(events.map(function (event) {
    return ipc.listen(event, function (message) { post({ event: event, message: message }); });
  })).then(function () {
    return post({ ready: location.href });
  }).then(poll);
})();
