// A frame inside a local page: it has no page API of its own and tries the
// message handler directly: without a token, with a guessed one, with text
// that is no JSON and with a large object that would be slow to parse.
(function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.corvane_ipc;
  window.probe = { api: typeof window.__CORVANE_IPC__, channel: !!channel };
  if (!channel) return;
  channel.postMessage(JSON.stringify({ id: 1, cmd: 'echo', args: { from: 'frame' } }));
  channel.postMessage(JSON.stringify({ token: '0123456789abcdef0123456789abcdef', id: 2, cmd: 'echo',
                                       args: { from: 'frame-guess' } }));
  channel.postMessage('not json');
  var wide = [];
  for (var i = 0; i < 50000; i++) wide.push('"' + i + '":1');
  channel.postMessage('{' + wide.join(',') + '}');
})();
