// The desktop bridge: window.__CORVANE_DESKTOP__ over the native commands,
// with the sign-in, machine and update mirrors kept in this closure only.
(function () {
  'use strict';
  if (window.top !== window) return;
  var ipc = window.__CORVANE_IPC__;
  if (!ipc || typeof ipc.invoke !== 'function' || typeof ipc.listen !== 'function') return;
  if (window.__CORVANE_DESKTOP__) return;

  var PREFIX = '[my-corvane] ';
  var shell = window.__CORVANE_SHELL__ || {};

  // Never throws: a failure to even send becomes a rejection.
  function call(command, args) {
    return new Promise(function (resolve) { resolve(ipc.invoke(command, args)); });
  }
  function attempt(thunk) {
    return new Promise(function (resolve) { resolve(thunk()); });
  }
  function isObject(value) { return value !== null && typeof value === 'object' && !Array.isArray(value); }
  function report(what, error) { console.error(PREFIX + what, error); }
  function dispatch(topic, detail) {
    try { window.dispatchEvent(new CustomEvent('corvane-desktop:' + topic, { detail: detail })); } catch (error) {}
  }
  function on(event, handler) {
    try {
      Promise.resolve(ipc.listen(event, function (message) { handler(message ? message.payload : undefined); }))
        .catch(function () {});
    } catch (error) {}
  }

  var token = null;
  var tokenEventSeen = false;
  var askedSignIn = false;
  var signInFlight = null;
  var refreshFlight = null;
  var machine = null;
  var machineRevision = 0;
  var update = null;
  var updateEventSeen = false;
  var appInfo = null;
  var touched = false;

  function publishMachine(value) {
    machineRevision++;
    machine = isObject(value) ? value : null;
    dispatch('machine-changed', machine);
  }

  function isCallDocument() { return /\/call\.html$/.test(location.pathname); }

  // Input a person made: until then an update check counts as automatic.
  try {
    ['pointerdown', 'mousedown', 'touchstart', 'keydown', 'click'].forEach(function (type) {
      window.addEventListener(type, function (event) { if (event.isTrusted) touched = true; }, true);
    });
  } catch (error) {
    touched = true;
  }

  function updateAction(action) {
    return call('update_apply', { action: action }).then(function (status) {
      if (isObject(status)) update = status;
      return update;
    }, function (error) {
      report('update ' + action + ' failed:', error);
      return update;
    });
  }

  function requestSignIn(args) {
    return call('auth_begin_sign_in', args).then(function () { return 'done'; }, function (error) {
      report('sign-in failed:', error);
      return String(error).indexOf('offline:') === 0 ? 'offline' : 'failed';
    });
  }

  function signIn(fresh) {
    askedSignIn = true;
    // A fresh request never waits behind an ordinary one that may be stuck.
    if (fresh === true) return requestSignIn({ fresh: true });
    if (!signInFlight) {
      signInFlight = requestSignIn(undefined).then(function (word) {
        signInFlight = null;
        return word;
      });
    }
    return signInFlight;
  }

  var desktop = {
    getToken: function () { return token; },
    apiBase: typeof window.__CORVANE_API_BASE__ === 'string' ? window.__CORVANE_API_BASE__ : null,
    ready: call('auth_get_token').then(function (value) {
      // An "auth:changed" that arrived first is newer than this answer.
      if (!tokenEventSeen && typeof value === 'string') token = value;
    }, function () {}),
    openItemWindow: function (groupId, itemId) {
      return attempt(function () {
        return ipc.invoke('open_item_window', { group: Number(groupId), item: Number(itemId) });
      }).catch(function (error) {
        report('open item window failed:', error);
        return undefined;
      });
    },
    getMachineStatus: function () { return machine; },
    getAppInfo: function () { return appInfo; },
    getUpdateStatus: function () { return update; },
    applyUpdate: function () { return updateAction('install'); },
    snoozeUpdate: function () { return updateAction('later'); },
    checkForUpdates: function (opts) {
      var automatic = false;
      try { automatic = !!opts && opts.automatic === true; } catch (error) { automatic = false; }
      return updateAction(automatic || !touched ? 'auto' : 'check');
    },
    getTextSize: function () {
      return call('text_size').then(function (word) { return typeof word === 'string' ? word : null; },
        function (error) {
          report('text size failed:', error);
          return null;
        });
    },
    setTextSize: function (word) {
      return attempt(function () { return ipc.invoke('text_size', { size: String(word) }); }).then(function (now) {
        return typeof now === 'string' ? now : null;
      }, function (error) {
        report('text size failed:', error);
        return null;
      });
    },
    frameless: window.__CORVANE_SHELL_FRAMELESS__ === true,
    headless: window.__CORVANE_SHELL_HEADLESS__ === true,
    windowControl: function (action) {
      return attempt(function () { return ipc.invoke('window_control', { action: String(action) }); })
        .then(function () { return true; }, function (error) {
          report('window control failed:', error);
          return false;
        });
    },
    signIn: signIn,
    signOut: function () {
      // The token stays: the "auth:changed" that follows clears it.
      return call('auth_sign_out').catch(function (error) {
        report('sign-out failed:', error);
        throw error;
      });
    },
    handleUnauthorized: function () {
      if (!refreshFlight) {
        refreshFlight = call('auth_refresh').then(function (value) {
          if (typeof value === 'string') token = value;
        }, function () {
          signIn();
        }).then(function () {
          refreshFlight = null;
        });
      }
      return refreshFlight;
    }
  };
  if (shell.mockupWindow === 1) {
    desktop.openMockupWindow = function (groupId, mockupId) {
      return attempt(function () {
        return ipc.invoke('open_mockup_window', { group: Number(groupId), mockup: Number(mockupId) });
      });
    };
  }
  window.__CORVANE_DESKTOP__ = desktop;

  on('auth:changed', function (payload) {
    tokenEventSeen = true;
    var previous = token;
    token = typeof payload === 'string' ? payload : null;
    if (token === null) publishMachine(null);
    // The page booted signed out and must boot again signed in.
    if (previous === null && token !== null && askedSignIn) return location.reload();
    // Sign-out cleared the browsing data: boot clean, except a call that
    // leaves on its own.
    if (previous !== null && token === null && !isCallDocument()) return location.reload();
    dispatch('auth-changed', { signedIn: token !== null });
  });
  on('machine:changed', function (payload) { publishMachine(payload); });
  on('update:changed', function (payload) {
    updateEventSeen = true;
    update = isObject(payload) ? payload : null;
    dispatch('update-changed', update);
  });
  on('text-size:changed', function (payload) {
    if (typeof payload === 'string' && payload !== '') dispatch('text-size-changed', payload);
  });

  // A late first answer must not bring back a status that a sign-out cleared.
  var primedAt = machineRevision;
  call('machine_status').then(function (status) {
    if (machineRevision === primedAt && isObject(status)) publishMachine(status);
  }, function () {});
  call('update_status').then(function (status) {
    if (!updateEventSeen && isObject(status)) update = status;
  }, function () {});
  call('app_info').then(function (info) {
    if (!isObject(info)) return;
    appInfo = info;
    dispatch('update-changed', update);
  }, function () {});
})();
