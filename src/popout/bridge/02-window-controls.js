// Window controls of a frameless window: close, minimise and maximise
// buttons at the top-left and a thin drag strip along the top edge.
(function () {
  'use strict';
  if (window.top !== window || window.__mcWindowControls) return;
  Object.defineProperty(window, '__mcWindowControls', { value: true });
  if (window.__CORVANE_SHELL_FRAMELESS__ !== true) return;

  var DRAG_ATTRIBUTE = 'data-corvane-drag-region';
  var BOX = 'mc-shell-wc';
  var SVG = 'http://www.w3.org/2000/svg';
  var BUTTONS = [
    { action: 'close', label: 'Close', className: 'mc-shell-wc-close', glyph: 'M1.5 1.5l5 5M6.5 1.5l-5 5' },
    { action: 'minimize', label: 'Minimize', className: 'mc-shell-wc-min', glyph: 'M1.2 4h5.6' },
    { action: 'toggle_maximize', label: 'Maximize', className: 'mc-shell-wc-max', glyph: 'M4 1.2v5.6M1.2 4h5.6' }
  ];
  var RULES =
    '#' + BOX + '-strip{position:fixed;top:0;left:0;right:0;height:6px;z-index:2147482999}' +
    '#' + BOX + '{position:fixed;top:0;left:0;z-index:2147483000;display:flex;flex-direction:row;' +
    'align-items:center;gap:8px;height:38px;padding:0 10px 0 12px;box-sizing:border-box}' +
    '#' + BOX + ' button{width:12px;height:12px;border-radius:50%;border:0;padding:0;margin:0;cursor:pointer;' +
    'display:flex;align-items:center;justify-content:center;box-shadow:inset 0 0 0 .5px rgba(0,0,0,.25)}' +
    '#' + BOX + ' .mc-shell-wc-close{background:#ff5f57;color:#4d0000}' +
    '#' + BOX + ' .mc-shell-wc-min{background:#febc2e;color:#5a3a00}' +
    '#' + BOX + ' .mc-shell-wc-max{background:#28c840;color:#004d00}' +
    '#' + BOX + ' svg{width:8px;height:8px;opacity:0;transition:opacity .08s;pointer-events:none}' +
    '#' + BOX + ' path{fill:none;stroke:currentColor;stroke-width:1.2;stroke-linecap:round}' +
    '#' + BOX + ':hover svg,#' + BOX + ' button:focus-visible svg{opacity:.75}';

  function send(action) {
    try {
      var ipc = window.__CORVANE_IPC__;
      if (!ipc || typeof ipc.invoke !== 'function') return;
      Promise.resolve(ipc.invoke('window_control', { action: action })).catch(function () {});
    } catch (error) { /* an inert control is all a page without the API gets */ }
  }

  function button(spec) {
    var element = document.createElement('button');
    element.type = 'button';
    element.className = spec.className;
    element.title = spec.label;
    element.setAttribute('aria-label', spec.label);
    var svg = document.createElementNS(SVG, 'svg');
    svg.setAttribute('viewBox', '0 0 8 8');
    svg.setAttribute('aria-hidden', 'true');
    var path = document.createElementNS(SVG, 'path');
    path.setAttribute('d', spec.glyph);
    svg.appendChild(path);
    element.appendChild(svg);
    element.addEventListener('click', function () { send(spec.action); });
    return element;
  }

  function ensure() {
    var body = document.body;
    if (!body) return;
    if (!document.getElementById(BOX + '-style')) {
      var style = document.createElement('style');
      style.id = BOX + '-style';
      style.textContent = RULES;
      (document.head || document.documentElement).appendChild(style);
    }
    if (!document.getElementById(BOX + '-strip')) {
      var strip = document.createElement('div');
      strip.id = BOX + '-strip';
      strip.setAttribute(DRAG_ATTRIBUTE, '');
      body.appendChild(strip);
    }
    if (!document.getElementById(BOX)) {
      var box = document.createElement('div');
      box.id = BOX;
      for (var i = 0; i < BUTTONS.length; i++) box.appendChild(button(BUTTONS[i]));
      body.appendChild(box);
    }
  }

  // A replaced body, or controls a page removed, get them back at once.
  var watchedBody = null;
  var bodyWatch = new MutationObserver(ensure);
  function follow() {
    if (document.body !== watchedBody) {
      bodyWatch.disconnect();
      watchedBody = document.body;
      if (watchedBody) bodyWatch.observe(watchedBody, { childList: true });
    }
    ensure();
  }
  function start() {
    follow();
    if (document.documentElement) new MutationObserver(follow).observe(document.documentElement, { childList: true });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
  else start();
})();
