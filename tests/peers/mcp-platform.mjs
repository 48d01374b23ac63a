// The platform's MCP server for tests: the published everything server on
// the SDK's Streamable HTTP transport in its stateless form, as the
// platform serves a grant's tools (the everything server's own HTTP mode
// keeps sessions, and wants their headers). Every request gets a fresh
// server that knows the tools of a client without optional capabilities,
// and answers as an event stream and as plain JSON in turns.
//
// Usage: node mcp-platform.mjs <bearer token>
// Listens on 127.0.0.1 (a free port) and prints {"url": ".../mcp"} as its
// first line. A request without "Authorization: Bearer <token>" gets 401.

import { createServer as createHttpServer } from "node:http";
import { StreamableHTTPServerTransport } from "@modelcontextprotocol/sdk/server/streamableHttp.js";
import { createServer } from "@modelcontextprotocol/server-everything/dist/server/index.js";
import { registerConditionalTools } from "@modelcontextprotocol/server-everything/dist/tools/index.js";

const token = process.argv[2];
if (!token) {
  process.stderr.write("mcp-platform: no bearer token\n");
  process.exit(2);
}

let served = 0;
const http = createHttpServer(async (req, res) => {
  if (req.url !== "/mcp" || req.method !== "POST") {
    res.writeHead(405).end();
    return;
  }
  if (req.headers.authorization !== `Bearer ${token}`) {
    res.writeHead(401).end();
    return;
  }
  const chunks = [];
  for await (const chunk of req) chunks.push(chunk);
  let body;
  try {
    body = JSON.parse(Buffer.concat(chunks).toString("utf8"));
  } catch {
    res.writeHead(400).end();
    return;
  }
  const { server, cleanup } = createServer();
  // No session outlives this request, so the tools come now, not after an
  // initialized notification on some other request.
  server.server.oninitialized = undefined;
  registerConditionalTools(server);
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: undefined,
    enableJsonResponse: served++ % 2 === 1,
  });
  res.on("close", () => {
    transport.close();
    server.close();
    cleanup();
  });
  await server.connect(transport);
  await transport.handleRequest(req, res, body);
});
http.listen(0, "127.0.0.1", () => {
  const { port } = http.address();
  process.stdout.write(JSON.stringify({ url: `http://127.0.0.1:${port}/mcp` }) + "\n");
});
