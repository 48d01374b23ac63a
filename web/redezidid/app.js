// The stand-in pages: the program's version, the route a pop-out was opened
// with, the sign-in state and a button that begins sign-in.
(function () {
  'use strict';
  var version = document.getElementById('version');
  var route = document.getElementById('route');
  var state = document.getElementById('sign-in-state');
  var button = document.getElementById('sign-in');
  var ipc = window.__CORVANE_IPC__;
  var desktop = window.__CORVANE_DESKTOP__;

  route.textContent = location.hash ? location.hash.slice(1) : '';
  if (!ipc) {
    version.textContent = 'unavailable';
    state.textContent = 'Sign-in is not available here';
    return;
  }
  ipc.invoke('plugin:app|version').then(function (text) {
    version.textContent = String(text);
  }, function (error) {
    version.textContent = 'unavailable';
    console.error('[my-corvane] version failed:', error);
  });
  if (!desktop) return;

  function show() {
    var signedIn = desktop.getToken() !== null;
    state.textContent = signedIn ? 'Signed in' : 'Signed out';
    button.hidden = signedIn;
  }
  desktop.ready.then(show);
  window.addEventListener('corvane-desktop:auth-changed', show);
  button.addEventListener('click', function () {
    button.disabled = true;
    desktop.signIn().then(function (outcome) {
      button.disabled = false;
      if (outcome === 'offline') state.textContent = 'Offline: sign-in needs the network';
      else if (outcome === 'failed') state.textContent = 'Sign-in failed';
    });
  });
})();
