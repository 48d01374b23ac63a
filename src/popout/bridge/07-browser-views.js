// The browser-view group exists only where the host facts report browser
// views; this program's facts never do, so nothing is installed here.
(function () {
  'use strict';
  if (window.top !== window) return;
  var shell = window.__CORVANE_SHELL__;
  if (!shell || shell.browserView !== 1) return;
})();
