// The assistant group and its pointer hook exist only where the host facts
// report the assistant window; this program's facts never do.
(function () {
  'use strict';
  if (window.top !== window) return;
  var shell = window.__CORVANE_SHELL__;
  if (!shell || shell.assistant !== 1) return;
})();
