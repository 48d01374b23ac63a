// Shell marks: the kept host facts, the stamps on <html>, the full-screen
// hook and the drag regions.
(function () {
  'use strict';
  if (window.top !== window || window.__mcShellMarks) return;
  Object.defineProperty(window, '__mcShellMarks', { value: true });

  // The framework's window-drag handler starts a move from elements with
  // this attribute.
  var DRAG_ATTRIBUTE = 'data-corvane-drag-region';
  var raw = null;
  try { raw = window.__CORVANE_SHELL__; } catch (error) { raw = null; }

  function written(name) {
    try { return raw !== null && typeof raw === 'object' && raw[name] === 1; } catch (error) { return false; }
  }
  var platform = null;
  try {
    var word = raw !== null && typeof raw === 'object' ? raw.platform : null;
    if (typeof word === 'string' && /^[a-z0-9]{1,16}$/.test(word)) platform = word;
  } catch (error) { platform = null; }
  function on(platforms) { return platforms.indexOf(platform) >= 0; }
  function keep(name, condition) { return written(name) && condition ? 1 : 0; }

  var appleOrWindows = on(['macos', 'windows']);
  var facts = {
    platform: platform,
    voiceAudioVersion: keep('voiceAudioVersion', appleOrWindows),
    callsVersion: keep('callsVersion', on(['macos', 'windows', 'linux'])),
    callsWindow: keep('callsWindow', appleOrWindows),
    callsCamera: keep('callsCamera', appleOrWindows),
    callsScreen: keep('callsScreen', appleOrWindows),
    browserView: keep('browserView', on(['macos'])),
    assistant: keep('assistant', appleOrWindows),
    mockupWindow: keep('mockupWindow', platform !== null),
    frames: keep('frames', platform !== null),
    inspect: keep('inspect', true)
  };

  var frameless = window.__CORVANE_SHELL_FRAMELESS__ === true;
  var fullscreen = false;

  function stamp() {
    var root = document.documentElement;
    if (!root) return false;
    if (root.getAttribute('data-shell') !== 'my-corvane') root.setAttribute('data-shell', 'my-corvane');
    if (platform !== null && root.getAttribute('data-shell-platform') !== platform) {
      root.setAttribute('data-shell-platform', platform);
    }
    if (frameless && !root.hasAttribute('data-shell-frameless')) root.setAttribute('data-shell-frameless', '');
    applyFullscreen();
    return true;
  }
  function applyFullscreen() {
    var root = document.documentElement;
    if (!root) return;
    if (fullscreen) root.setAttribute('data-shell-fullscreen', '');
    else root.removeAttribute('data-shell-fullscreen');
  }

  facts.fullscreen = function (value) {
    fullscreen = !!value;
    applyFullscreen();
  };
  window.__CORVANE_SHELL__ = facts;

  if (!stamp()) {
    // At document start the root element may not exist yet.
    var rootWatch = new MutationObserver(function () {
      if (stamp()) rootWatch.disconnect();
    });
    rootWatch.observe(document, { childList: true });
  }

  var CLICKABLE_TAGS = ['A', 'BUTTON', 'INPUT', 'SELECT', 'TEXTAREA', 'LABEL', 'SUMMARY'];
  var CLICKABLE_ROLES = ['button', 'link', 'menuitem', 'tab', 'checkbox', 'radio', 'switch', 'option'];
  function clickable(element) {
    if (CLICKABLE_TAGS.indexOf(element.tagName) >= 0) return true;
    var editable = element.getAttribute('contenteditable');
    if (editable !== null && editable !== 'false') return true;
    var tabindex = element.getAttribute('tabindex');
    if (tabindex !== null && tabindex !== '-1') return true;
    return CLICKABLE_ROLES.indexOf(element.getAttribute('role')) >= 0;
  }

  function markDrag(element) {
    if (element.hasAttribute(DRAG_ATTRIBUTE)) return;
    if (clickable(element)) {
      if (element.__mcDragRefused) return;
      element.__mcDragRefused = true;
      console.warn('[my-corvane] data-shell-drag on a clickable element is refused (' + element.tagName +
        ': the window drag handler never starts a drag from a clickable element; declare an empty element ' +
        'as the drag surface instead)');
      return;
    }
    element.setAttribute(DRAG_ATTRIBUTE, '');
    element.style.userSelect = 'none';
    element.style.webkitUserSelect = 'none';
  }

  function markDragRegions() {
    var declared = document.querySelectorAll('[data-shell-drag]');
    if (declared.length === 0) {
      var standIn = document.getElementById('mc-top') || document.getElementById('topbar');
      if (standIn) markDrag(standIn);
      return;
    }
    for (var i = 0; i < declared.length; i++) markDrag(declared[i]);
  }

  function whenReady() {
    stamp();
    markDragRegions();
    new MutationObserver(markDragRegions).observe(document, { childList: true, subtree: true });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', whenReady, { once: true });
  else whenReady();
})();
