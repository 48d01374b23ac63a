// Notifications and the badge.
(function () {
  'use strict';
  if (window.top !== window) return;
  var desktop = window.__CORVANE_DESKTOP__;
  var ipc = window.__CORVANE_IPC__;
  if (!desktop || typeof desktop.setBadge === 'function' || !ipc) return;

  var PREFIX = '[my-corvane] ';
  function call(command, args) {
    return new Promise(function (resolve) { resolve(ipc.invoke(command, args)); });
  }
  function attempt(thunk) {
    return new Promise(function (resolve) { resolve(thunk()); });
  }
  function text(value) { return value === undefined || value === null ? null : String(value); }
  function dispatch(topic, detail) {
    try { window.dispatchEvent(new CustomEvent('corvane-desktop:' + topic, { detail: detail })); } catch (error) {}
  }
  function on(event, handler) {
    try {
      Promise.resolve(ipc.listen(event, function (message) { handler(message ? message.payload : undefined); }))
        .catch(function () {});
    } catch (error) {}
  }

  desktop.setBadge = function (n) {
    return attempt(function () {
      var value = Math.floor(Number(n));
      return ipc.invoke('notify_badge', { count: value === value ? Math.max(0, value) : 0 });
    }).then(function () {}, function (error) {
      console.error(PREFIX + 'badge failed:', error);
    });
  };
  desktop.notify = function (o) {
    return attempt(function () {
      var source = o !== null && typeof o === 'object' ? o : {};
      return ipc.invoke('notify_show', {
        title: text(source.title) || '',
        body: text(source.body),
        route: text(source.route),
        elsewhere: !!source.elsewhere,
        target: text(source.target)
      });
    }).then(function (answer) { return !!answer; }, function (error) {
      console.error(PREFIX + 'notify failed:', error);
      return false;
    });
  };
  desktop.getNotifyStatus = function () { return call('notify_status'); };
  desktop.requestNotifications = function () { return call('notify_request'); };
  desktop.openNotificationSettings = function () { return call('notify_open_settings'); };

  on('notify:changed', function (payload) {
    if (payload !== null && typeof payload === 'object') dispatch('notify-changed', payload);
  });
  on('notify:clicked', function (payload) {
    var route = payload !== null && typeof payload === 'object' ? payload.route : null;
    if (typeof route === 'string' && route !== '') dispatch('notify-clicked', { route: route });
  });
})();
