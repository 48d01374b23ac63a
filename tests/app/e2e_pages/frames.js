// A frame of a local page in the main window posts straight to the message
// handler, as a script inside the frame could: once without a token and once
// with a guessed one. The frame is about:blank (the policy's frame-src allows
// no other local frame); its own handler object makes the post come from the
// frame, not from this top document.
(function () {
  'use strict';
  var frame = document.getElementById('probe').contentWindow;
  var handlers = frame.webkit && frame.webkit.messageHandlers;
  var channel = handlers && handlers.corvane_ipc;
  if (channel) {
    channel.postMessage(JSON.stringify({ id: 1, cmd: 'agent_session_list', args: {} }));
    channel.postMessage(JSON.stringify({ token: '0123456789abcdef0123456789abcdef', id: 2,
                                         cmd: 'agent_session_list', args: {} }));
  }
  window.__CORVANE_IPC__.invoke('report', { name: 'frame', ok: true,
                                            value: { api: typeof frame.__CORVANE_IPC__, channel: !!channel } });
})();
