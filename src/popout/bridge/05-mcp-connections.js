// desktop.mcpConnections: the platform's MCP endpoint in the person's own
// command-line AI tools.
(function () {
  'use strict';
  if (window.top !== window) return;
  var desktop = window.__CORVANE_DESKTOP__;
  var ipc = window.__CORVANE_IPC__;
  if (!desktop || desktop.mcpConnections || !ipc) return;

  var TOOLS = ['claude-code', 'codex'];
  function call(command, args) {
    return new Promise(function (resolve) { resolve(ipc.invoke(command, args)); });
  }
  function list() { return call('mcp_connections_list', {}); }

  desktop.mcpConnections = {
    list: list,
    install: function (id) {
      if (TOOLS.indexOf(id) < 0) return Promise.reject('Unknown local AI tool.');
      return call('mcp_connection_install', { clientId: id });
    },
    ready: list().then(function () { return true; }, function () { return false; })
  };
})();
