// Context-menu handling belongs to other platforms' web views; here the
// web view's own menu stays.
(function () {
  'use strict';
  if (window.top !== window) return;
  var shell = window.__CORVANE_SHELL__;
  if (!shell || (shell.platform !== 'macos' && shell.platform !== 'windows')) return;
})();
