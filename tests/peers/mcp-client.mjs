// An MCP client for tests on the published SDK: its Client over its stdio
// transport starts each server entry (the program's broker client, as an
// engine would), lets the SDK do its handshake, then sends the scenario's
// requests in order. Our servers are tested against a client we did not
// write.
//
// Scenario (JSON; its path is argv[2]): a list of connections, served one
// after the other:
// [ { "command": "/abs/my-corvane", "args": [...], "env": { "NAME": "value" },
//     "requests": [ { "method": "...", "params": {...} }, ... ] }, ... ]
// A request without "params" is sent without them.
//
// Standard output, one JSON line each: per connection first
// {"server": <serverInfo of the handshake>}, then per request
// {"result": ...} or {"error": {"code": ..., "message": ...}}, and last
// {"closed": true} once the connection ended.

import { readFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { getDefaultEnvironment, StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { McpError, ResultSchema } from "@modelcontextprotocol/sdk/types.js";

const print = (value) => process.stdout.write(JSON.stringify(value) + "\n");

const connections = JSON.parse(readFileSync(process.argv[2], "utf8"));
for (const entry of connections) {
  const transport = new StdioClientTransport({
    command: entry.command,
    args: entry.args ?? [],
    env: { ...getDefaultEnvironment(), ...(entry.env ?? {}) },
    stderr: "inherit",
  });
  const client = new Client({ name: "corvane-test-client", version: "1.0.0" });
  await client.connect(transport);
  print({ server: client.getServerVersion() });
  for (const request of entry.requests ?? []) {
    const sent = request.params === undefined ? { method: request.method } : { method: request.method, params: request.params };
    try {
      print({ result: await client.request(sent, ResultSchema) });
    } catch (error) {
      if (!(error instanceof McpError)) throw error;
      // The SDK prefixes its own words; the server's message follows them.
      print({ error: { code: error.code, message: error.message.replace(/^MCP error -?\d+: /, "") } });
    }
  }
  await client.close();
  print({ closed: true });
}
