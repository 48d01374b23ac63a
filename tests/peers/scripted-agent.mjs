// A scripted engine adapter for tests: an Agent Client Protocol agent on the
// published SDK, speaking newline-delimited JSON-RPC on stdin/stdout, whose
// every answer comes from a scenario file. Our client is tested against a
// protocol implementation we did not write; the scenario only decides what
// this agent says.
//
// Scenario (JSON; its path is argv[2] or CORVANE_ACP_SCENARIO):
// {
//   "transcript": "/abs/transcript.jsonl",     where to record what arrived
//   "initialize": { "agentCapabilities": {...}, "authMethods": [...], "agentInfo": {...} }
//                 (a "protocolVersion" here replaces the SDK's own)
//              or { "error": { "code": -32603, "message": "..." } },
//   "sessions": ["id-1", ...],                  ids handed out by session/new, in order
//   "sessionNew": [ { "steps": [...], "result": {...} }, ... ],
//                                               one per session/new, in arrival order: steps
//                                               played before answering (the new session's
//                                               id in their updates), members added to the answer
//   "prompts": [ { "steps": [...], "stopReason": "end_turn", "meta": {...} }, ... ],
//                                               one per session/prompt, in arrival order;
//                                               "meta" is the answer's _meta
//   "commands": [ {"name": ..., "description": ...}, ... ] or null
//                                               the available_commands_update that session/new
//                                               sends before its steps, as engines announce
//                                               their commands with the conversation (default
//                                               []; null sends none)
//   "mcp": true,                                session/new first starts every stdio MCP server
//                                               it was given with the MCP SDK's client, as an
//                                               engine does, and lists its tools (recorded)
//   "requests": { "<method>": { "result": ... } or { "error": {...} } or { "hang": true } }
//                                               answers to other requests (extensions, authenticate);
//                                               "hang" never answers (a silent engine); "steps"
//                                               (stderr and wait only) are played before answering;
//                                               with "until": "<method>" the answer waits
//                                               for one notification of that method
// }
// Steps of a prompt turn, played in order:
//   { "update": <SessionUpdate> }               a session/update for the turn's session
//   { "notify": { "method": "...", "params": {...} } }
//   { "permission": { "toolCall": {...}, "options": [...] } }
//                                               session/request_permission; the answer is recorded
//   { "wait": "cancel" }                        hold until session/cancel, then stop "cancelled"
//   { "wait": "forever" }                       never go on, whatever arrives (an engine that
//                                               ignores the cancel)
//   { "wait": { "ms": 50 } }                    hold a while (a slow engine); a cancel cuts it short
//   { "wait": { "until": "<method>" } }         hold until one notification of that method
//                                               arrives from the client; a cancel cuts it short
//   { "wait": { "file": "/abs/path" } }         hold until that file exists (the test's go-ahead);
//                                               a cancel cuts it short
//   { "run": { "command": "/bin/sh", "args": [...] } }
//                                               start a command and go on without waiting for it
//                                               (work the agent leaves running)
//   { "stderr": "text" }                        one line on stderr
//   { "exit": 3 }                               the adapter dies mid-turn
//   { "error": { "code": ..., "message": ... } } the prompt fails with this error
// A session/cancel received during a turn ends it with "cancelled" after the
// current step, as the protocol asks of an agent.
//
// Transcript: one JSON object per line for each message that arrived, taken
// from the wire before the SDK parses it (so params are as the client sent
// them), appended synchronously: a test that has read the message this agent
// sent after a record can read the record.
//   { "received": "<method>", "id": 7, "params": {...} }     a request
//   { "received": "<method>", "params": {...} }              a notification
//   { "answered": "<method>", "result": {...} }              a reply to this agent's request
//   { "answered": "<method>", "error": {...} }
//   { "mcp": "<server name>", "command": "...", "args": [...], "env": ["NAME", ...],
//     "tools": ["<tool name>", ...] } or, when it could not be listed, "error": "<text>"

import { spawn } from "node:child_process";
import { appendFileSync, existsSync, readFileSync } from "node:fs";
import { Readable, Writable } from "node:stream";
import * as acp from "@agentclientprotocol/sdk";

const scenarioPath = process.argv[2] ?? process.env.CORVANE_ACP_SCENARIO;
if (!scenarioPath) {
  process.stderr.write("scripted-agent: no scenario (argv[2] or CORVANE_ACP_SCENARIO)\n");
  process.exit(2);
}
const scenario = JSON.parse(readFileSync(scenarioPath, "utf8"));

function record(entry) {
  if (scenario.transcript) appendFileSync(scenario.transcript, JSON.stringify(entry) + "\n");
}

function failure(error) {
  return new acp.RequestError(error.code ?? -32603, error.message ?? "scripted failure", error.data);
}

// Cancellation per session: a turn in progress registers here.
const turns = new Map();

function openTurn(sessionId) {
  let cancel;
  const cancelled = new Promise((resolve) => (cancel = resolve));
  const turn = { isCancelled: false, cancelled };
  turn.cancel = () => {
    turn.isCancelled = true;
    cancel();
  };
  turns.set(sessionId, turn);
  return turn;
}

let sessionCount = 0;
let promptCount = 0;

// Notifications a wait may consume: each arrival releases one waiter, now
// or when it comes.
const arrivals = new Map();
const waiters = new Map();
function arrived(method) {
  const queue = waiters.get(method);
  if (queue && queue.length > 0) queue.shift()();
  else arrivals.set(method, (arrivals.get(method) ?? 0) + 1);
}
function notified(method) {
  const count = arrivals.get(method) ?? 0;
  if (count > 0) {
    arrivals.set(method, count - 1);
    return Promise.resolve();
  }
  return new Promise((resolve) => {
    if (!waiters.has(method)) waiters.set(method, []);
    waiters.get(method).push(resolve);
  });
}

// The MCP SDK is loaded only by scenarios that ask for it.
async function listMcpTools(servers) {
  const { Client } = await import("@modelcontextprotocol/sdk/client/index.js");
  const { getDefaultEnvironment, StdioClientTransport } = await import("@modelcontextprotocol/sdk/client/stdio.js");
  for (const server of servers ?? []) {
    if (typeof server.command !== "string") continue;
    const entry = { mcp: server.name, command: server.command, args: server.args, env: (server.env ?? []).map((pair) => pair.name) };
    const env = { ...getDefaultEnvironment() };
    for (const pair of server.env ?? []) env[pair.name] = pair.value;
    const client = new Client({ name: "corvane-scripted-agent", version: "1.0.0" });
    try {
      await client.connect(new StdioClientTransport({ command: server.command, args: server.args ?? [], env, stderr: "inherit" }));
      entry.tools = (await client.listTools()).tools.map((tool) => tool.name);
    } catch (error) {
      entry.error = String(error?.message ?? error);
    } finally {
      await client.close().catch(() => {});
    }
    record(entry);
  }
}

async function playStep(step, sessionId, turn, client) {
  if ("update" in step) {
    await client.notify(acp.methods.client.session.update, { sessionId, update: step.update });
  } else if ("notify" in step) {
    await client.notify(step.notify.method, step.notify.params ?? {});
  } else if ("permission" in step) {
    const method = acp.methods.client.session.requestPermission;
    try {
      await client.request(method, { sessionId, ...step.permission });
    } catch {
      // An error answer is in the transcript; the turn goes on as an agent's would.
    }
  } else if ("wait" in step) {
    if (step.wait === "cancel") {
      await turn.cancelled;
    } else if (step.wait === "forever") {
      await new Promise(() => {});
    } else if (step.wait.until) {
      await Promise.race([notified(step.wait.until), turn.cancelled]);
    } else if (step.wait.file) {
      let timer;
      const appeared = new Promise((resolve) => {
        const look = () => (existsSync(step.wait.file) ? resolve() : (timer = setTimeout(look, 10)));
        look();
      });
      await Promise.race([appeared, turn.cancelled]);
      clearTimeout(timer);
    } else {
      let timer;
      const elapsed = new Promise((resolve) => (timer = setTimeout(resolve, step.wait.ms ?? 0)));
      await Promise.race([elapsed, turn.cancelled]);
      clearTimeout(timer);
    }
  } else if ("run" in step) {
    spawn(step.run.command, step.run.args ?? [], { stdio: "ignore" }).unref();
  } else if ("stderr" in step) {
    process.stderr.write(step.stderr + "\n");
  } else if ("exit" in step) {
    process.exit(step.exit);
  } else if ("error" in step) {
    throw failure(step.error);
  } else {
    throw acp.RequestError.internalError({ step }, "unknown scenario step");
  }
}

const app = acp
  .agent({ name: "corvane-scripted-agent" })
  .onRequest(acp.methods.agent.initialize, ({ params }) => {
    const answer = scenario.initialize ?? {};
    if (answer.hang) return new Promise(() => {});
    if (answer.error) throw failure(answer.error);
    return { protocolVersion: acp.PROTOCOL_VERSION, ...answer };
  })
  .onRequest(acp.methods.agent.session.new, async ({ params, client }) => {
    const ids = scenario.sessions ?? [];
    const sessionId = ids[sessionCount] ?? `session-${sessionCount + 1}`;
    const script = (scenario.sessionNew ?? [])[sessionCount] ?? {};
    sessionCount += 1;
    if (scenario.mcp) await listMcpTools(params.mcpServers);
    const turn = openTurn(sessionId);
    const commands = scenario.commands === undefined ? [] : scenario.commands;
    const announce = commands === null ? [] : [{ update: { sessionUpdate: "available_commands_update", availableCommands: commands } }];
    try {
      for (const step of [...announce, ...(script.steps ?? [])]) await playStep(step, sessionId, turn, client);
    } finally {
      if (turns.get(sessionId) === turn) turns.delete(sessionId);
    }
    return { sessionId, ...(script.result ?? {}) };
  })
  .onRequest(acp.methods.agent.session.prompt, async ({ params, client }) => {
    const script = (scenario.prompts ?? [])[promptCount] ?? {};
    promptCount += 1;
    const turn = openTurn(params.sessionId);
    try {
      for (const step of script.steps ?? []) {
        await playStep(step, params.sessionId, turn, client);
        if (turn.isCancelled) return { stopReason: "cancelled" };
      }
      return { stopReason: script.stopReason ?? "end_turn", ...(script.meta ? { _meta: script.meta } : {}) };
    } finally {
      if (turns.get(params.sessionId) === turn) turns.delete(params.sessionId);
    }
  })
  .onNotification(acp.methods.agent.session.cancel, ({ params }) => {
    turns.get(params.sessionId)?.cancel();
  })
  .onRequest("*", async ({ method, params }) => {
    const answer = (scenario.requests ?? {})[method];
    if (!answer) throw acp.RequestError.methodNotFound(method);
    const turn = openTurn(`request:${method}`);
    for (const step of answer.steps ?? []) await playStep(step, null, turn, null);
    if (answer.hang) return new Promise(() => {});
    if (answer.until) await notified(answer.until);
    if (answer.error) throw failure(answer.error);
    return answer.result ?? null;
  })
  .onNotification("*", ({ method, params }) => {
    arrived(method);
  });

// Taps on both directions: outgoing requests name the method that an incoming
// response answers.
const outstanding = new Map();
const wire = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(process.stdin));
const incoming = wire.readable.pipeThrough(
  new TransformStream({
    transform(message, controller) {
      if (typeof message.method === "string") {
        const entry = { received: message.method };
        if ("id" in message) entry.id = message.id;
        if ("params" in message) entry.params = message.params;
        record(entry);
      } else if ("id" in message && outstanding.has(message.id)) {
        const entry = { answered: outstanding.get(message.id) };
        outstanding.delete(message.id);
        if ("error" in message) entry.error = message.error;
        else entry.result = message.result;
        record(entry);
      }
      controller.enqueue(message);
    },
  }),
);
const outgoing = new TransformStream({
  transform(message, controller) {
    if (typeof message.method === "string" && "id" in message) outstanding.set(message.id, message.method);
    controller.enqueue(message);
  },
});
outgoing.readable.pipeTo(wire.writable).catch(() => {});
const connection = app.connect({ readable: incoming, writable: outgoing.writable });
// The client closing our stdin ends the adapter, as with a real engine.
connection.closed.then(() => process.exit(0));
