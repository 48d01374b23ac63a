// The agents group of the page API, desktop.agents.
// TODO(#4): sessions, prompts, engines, accounts, bindings and lanes.
(function () {
  'use strict';
  if (window.top !== window) return;
})();
