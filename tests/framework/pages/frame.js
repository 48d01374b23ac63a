// A frame inside a local page: it has no page API of its own and tries the
// message handler directly, once without a token and once with a guessed one.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.corvane_ipc;
  window.probe = { api: typeof window.__CORVANE_IPC__, channel: !!channel };
  if (!channel) return;
  channel.postMessage(JSON.stringify({ id: 1, cmd: 'echo', args: { from: 'frame' } }));
  channel.postMessage(JSON.stringify({ token: '0123456789abcdef0123456789abcdef', id: 2, cmd: 'echo',
                                       args: { from: 'frame-guess' } }));
})();
