// The exit hooks the native side evaluates while the program quits or a
// call window closes, with the waiting card and the shutdown dialog. Every
// document gets them, with or without the page API.
(function () {
  'use strict';
  if (window.top !== window || window.__mcExitHooks) return;
  Object.defineProperty(window, '__mcExitHooks', { value: true });

  var CARD = 'mc-shutdown-waiting';
  var DIALOG = 'mc-shutdown';
  var RULES =
    '#' + CARD + '{position:fixed;bottom:20px;left:50%;transform:translateX(-50%);max-width:calc(100vw - 32px);' +
    'box-sizing:border-box;padding:10px 16px;border:1px solid #303947;border-radius:12px;background:#111820;' +
    'color:#edf2f7;font:13px/1.5 system-ui,sans-serif;box-shadow:0 12px 40px #0006;z-index:2147483647;' +
    'pointer-events:none}' +
    '#' + DIALOG + '{width:min(420px,calc(100vw - 48px));box-sizing:border-box;padding:36px 32px;' +
    'border:1px solid #303947;border-radius:18px;background:#111820;color:#edf2f7;' +
    'font:15px/1.6 system-ui,sans-serif;text-align:center;box-shadow:0 24px 80px #0008}' +
    '#' + DIALOG + '::backdrop{background:#080c12b8;backdrop-filter:blur(5px);-webkit-backdrop-filter:blur(5px)}' +
    '#' + DIALOG + ' h2{margin:20px 0 8px;font-size:22px;font-weight:600;letter-spacing:-0.4px}' +
    '#' + DIALOG + ' p{margin:0;color:#aebcca}' +
    '.mc-shutdown-mark{display:flex;justify-content:center;align-items:center;gap:5px;height:32px}' +
    '.mc-shutdown-mark span{display:block;width:5px;border-radius:5px;background:#729eff;' +
    'animation:mc-shutdown-pulse 1.2s ease-in-out infinite}' +
    '.mc-shutdown-mark span:nth-child(1){height:18px;animation-delay:0s}' +
    '.mc-shutdown-mark span:nth-child(2){height:30px;animation-delay:.15s}' +
    '.mc-shutdown-mark span:nth-child(3){height:24px;animation-delay:.3s}' +
    '.mc-shutdown-mark span:nth-child(4){height:14px;animation-delay:.45s}' +
    '@keyframes mc-shutdown-pulse{50%{opacity:.35;transform:scaleY(.65)}}' +
    '@media (prefers-reduced-motion:reduce){.mc-shutdown-mark span{animation:none}}';

  function ensureStyle() {
    if (document.getElementById('mc-shutdown-style')) return;
    var style = document.createElement('style');
    style.id = 'mc-shutdown-style';
    style.textContent = RULES;
    (document.head || document.documentElement).appendChild(style);
  }

  var left = false;
  window.__CORVANE_LEAVING__ = function () {
    if (left) return;
    left = true;
    // The native side waits on its own clock; a failing handler only ends it sooner.
    try { window.dispatchEvent(new Event('corvane-desktop:leaving')); } catch (error) {}
  };

  function removeCard() {
    var card = document.getElementById(CARD);
    if (card) card.remove();
  }
  function count(value) { return typeof value === 'number' && value > 0 ? Math.floor(value) : 0; }
  function part(n, word) { return n === 1 ? '1 ' + word : n + ' ' + word + 's'; }

  window.__CORVANE_SHUTDOWN_WAITING__ = function (agents, sessions) {
    if (!document.body) return;
    var a = count(agents);
    var s = count(sessions);
    if (a + s === 0) return removeCard();
    var parts = [];
    if (a > 0) parts.push(part(a, 'agent'));
    if (s > 0) parts.push(part(s, 'session'));
    var card = document.getElementById(CARD);
    if (!card) {
      ensureStyle();
      card = document.createElement('div');
      card.id = CARD;
      card.setAttribute('role', 'status');
      document.body.appendChild(card);
    }
    card.textContent = 'Quitting when ' + parts.join(' and ') + ' finish' + (a + s === 1 ? 'es' : '') +
      '. Quit again to quit now or cancel.';
  };

  var shutdownRequested = false;
  var dialogShown = false;
  function showDialog() {
    if (!shutdownRequested || dialogShown || !document.body) return;
    dialogShown = true;
    ensureStyle();
    var dialog = document.createElement('dialog');
    dialog.id = DIALOG;
    dialog.setAttribute('aria-labelledby', 'mc-shutdown-title');
    dialog.setAttribute('aria-describedby', 'mc-shutdown-detail');
    var mark = document.createElement('div');
    mark.className = 'mc-shutdown-mark';
    mark.setAttribute('aria-hidden', 'true');
    for (var i = 0; i < 4; i++) mark.appendChild(document.createElement('span'));
    var title = document.createElement('h2');
    title.id = 'mc-shutdown-title';
    title.textContent = 'Shutting down\u2026';
    var detail = document.createElement('p');
    detail.id = 'mc-shutdown-detail';
    detail.textContent = 'Give us a moment to close your agents and sync their status. ' +
      'This window will close automatically.';
    dialog.appendChild(mark);
    dialog.appendChild(title);
    dialog.appendChild(detail);
    // Escape would dismiss a modal dialog; the quit is already under way.
    dialog.addEventListener('cancel', function (event) { event.preventDefault(); });
    document.body.appendChild(dialog);
    try { dialog.showModal(); } catch (error) { dialog.setAttribute('open', ''); }
  }

  window.__CORVANE_SHUTDOWN__ = function () {
    window.__CORVANE_LEAVING__();
    removeCard();
    shutdownRequested = true;
    if (document.body) showDialog();
    else document.addEventListener('DOMContentLoaded', showDialog, { once: true });
  };
})();
