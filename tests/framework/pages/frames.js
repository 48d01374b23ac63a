// Reports what the probe frame could see once it has run.
(function () {
  'use strict';
  var frame = document.getElementById('probe');
  function send() {
    window.__CORVANE_IPC__.invoke('report', { name: 'frame', ok: true, value: frame.contentWindow.probe });
  }
  if (frame.contentWindow && frame.contentWindow.probe) send();
  else frame.addEventListener('load', send);
})();
