// The Google Workspace extension for tests: an MCP server on the published
// SDK (McpServer on stdio) offering the extension's tools with their
// argument keys, less those WORKSPACE_FEATURE_OVERRIDES switches off. It is
// started as the extension is, `node <copy>/dist/index.js` in the copy's
// folder, with a cleared environment: what it does comes from a scenario
// under $HOME, keyed by the run folder.
//
// $HOME/.google-extension/scenario.json:
//   { "<run folder>" | "*": {
//       "tools": { "<tool>": <reply> },  // the tool's text is the reply's JSON;
//                                        // {"$text": "..."} is sent as it is,
//                                        // {"$error": "..."} is a result with
//                                        // "isError": true and that text;
//                                        // {"$fill": n} anywhere is n letters "a";
//                                        // {"$by": "<argument>", "<value>": <reply>,
//                                        // "*": <reply>} picks by an argument
//       "raw": [ <step> ],               // instead of the SDK: the steps in order
//       "ignore_eof": true,              // keeps running after the input ends
//       "sign_in": { "token": "...", "key_hex": "...", "delay_ms": n, "never": true }
//                                        // "people_getMe" in a folder without a
//                                        // token file first signs in: after
//                                        // delay_ms (or never) it writes the
//                                        // token and the key given
//   } }
// Raw steps: {"read": true} waits for the next line; {"write": "<line>"}
// writes it ("$ID" becomes the id of the last line read, as JSON);
// {"exit": <code>}. After the last step it reads on and writes nothing.
//
// $HOME/.google-extension/log.jsonl gets one line per event, each with
// "run" (the folder): {"start": {"pid", "env", "token", "key_hex"}} when it
// starts (the files it found in its folder) and {"request": <message>} for
// every message it reads.

import { appendFileSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { createInterface } from "node:readline";
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";
import { z } from "zod";

const folder = process.cwd();
const home = join(process.env.HOME ?? "/nonexistent", ".google-extension");
const log = (event) => appendFileSync(join(home, "log.jsonl"), JSON.stringify({ run: folder, ...event }) + "\n");
const readOr = (path, encoding) => {
  try {
    return readFileSync(path, encoding);
  } catch {
    return null;
  }
};

let scenario = {};
try {
  const all = JSON.parse(readFileSync(join(home, "scenario.json"), "utf8"));
  scenario = all[folder] ?? all["*"] ?? {};
} catch {
  scenario = {};
}

const key = readOr(join(folder, ".gemini-cli-workspace-master-key"));
log({
  start: {
    pid: process.pid,
    env: process.env,
    token: readOr(join(folder, "gemini-cli-workspace-token.json"), "utf8"),
    key_hex: key === null ? null : key.toString("hex"),
  },
});
if (scenario.ignore_eof) setInterval(() => {}, 1 << 30);

const fill = (value) => {
  if (Array.isArray(value)) return value.map(fill);
  if (value && typeof value === "object") {
    if (typeof value.$fill === "number") return "a".repeat(value.$fill);
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, fill(v)]));
  }
  return value;
};

async function raw(steps) {
  const lines = createInterface({ input: process.stdin })[Symbol.asyncIterator]();
  let lastId = null;
  const next = async () => {
    const { value, done } = await lines.next();
    if (done) return false;
    try {
      const message = JSON.parse(value);
      log({ request: message });
      lastId = message.id ?? null;
    } catch {
      log({ request: value });
    }
    return true;
  };
  for (const step of steps) {
    if (step.read) {
      if (!(await next())) break;
    } else if (typeof step.write === "string") {
      process.stdout.write(step.write.replaceAll("$ID", JSON.stringify(lastId)) + "\n");
    } else if (typeof step.exit === "number") {
      process.exit(step.exit);
    }
  }
  while (await next()) {}
}

const str = z.string().optional();
const strings = z.array(z.string()).optional();
const addresses = z.union([z.string(), z.array(z.string())]).optional();
const tools = {
  people_getMe: {},
  calendar_list: {},
  gmail_listLabels: {},
  gmail_createLabel: { name: str },
  gmail_get: { messageId: str, format: str },
  gmail_search: { query: str, labelIds: strings, maxResults: z.number().optional(), pageToken: str },
  calendar_listEvents: { calendarId: str, timeMin: str, timeMax: str },
  calendar_getEvent: { eventId: str, calendarId: str },
  gmail_createDraft: { to: addresses, subject: str, body: str, threadId: str, cc: addresses },
  gmail_sendDraft: { draftId: str },
  gmail_send: { to: addresses, subject: str, body: str, cc: addresses },
  gmail_batchModify: { messageIds: strings, addLabelIds: strings, removeLabelIds: strings },
  calendar_createEvent: {
    summary: str,
    start: z.any().optional(),
    end: z.any().optional(),
    attendees: z.any().optional(),
    description: str,
    addGoogleMeet: z.boolean().optional(),
  },
  docs_getText: { documentId: str },
  sheets_getText: { spreadsheetId: str },
  slides_getText: { presentationId: str },
};
const defaults = {
  people_getMe: { emailAddresses: [{ value: "person@example.com", metadata: { primary: true } }] },
  calendar_list: [{ id: "primary" }],
  gmail_listLabels: { labels: [{ id: "INBOX", name: "INBOX", type: "system" }] },
  gmail_batchModify: { status: "success" },
};

const pick = (reply, args) => {
  while (reply && typeof reply === "object" && typeof reply.$by === "string") {
    const value = (args ?? {})[reply.$by];
    reply = (typeof value === "string" ? reply[value] : undefined) ?? reply["*"];
  }
  return reply;
};

function answer(name, args) {
  const reply = fill(pick((scenario.tools ?? {})[name], args) ?? defaults[name] ?? { id: `${name}-1` });
  if (reply && typeof reply.$error === "string") return { content: [{ type: "text", text: reply.$error }], isError: true };
  const text = reply && typeof reply.$text === "string" ? reply.$text : JSON.stringify(reply);
  return { content: [{ type: "text", text }] };
}

// The person's sign-in as the extension would carry it out.
async function signIn() {
  const plan = scenario.sign_in;
  if (!plan || readOr(join(folder, "gemini-cli-workspace-token.json")) !== null) return;
  if (plan.never) await new Promise(() => {});
  if (plan.delay_ms) await new Promise((done) => setTimeout(done, plan.delay_ms));
  try {
    if (typeof plan.token === "string") writeFileSync(join(folder, "gemini-cli-workspace-token.json"), plan.token);
    if (typeof plan.key_hex === "string")
      writeFileSync(join(folder, ".gemini-cli-workspace-master-key"), Buffer.from(plan.key_hex, "hex"));
  } catch {
    // The folder went while the person signed in.
  }
}

async function serve() {
  const off = new Set(
    (process.env.WORKSPACE_FEATURE_OVERRIDES ?? "")
      .split(",")
      .filter((entry) => entry.endsWith(":off"))
      .map((entry) => entry.slice(0, -4)),
  );
  const server = new McpServer({ name: "google-workspace", version: "0.0.8" });
  for (const [name, shape] of Object.entries(tools)) {
    if (off.has(name.replace("_", "."))) continue;
    server.registerTool(name, { description: name, inputSchema: shape }, async (args) => {
      if (name === "people_getMe") await signIn();
      return answer(name, args);
    });
  }
  const transport = new StdioServerTransport();
  await server.connect(transport);
  const inner = transport.onmessage;
  transport.onmessage = (message, extra) => {
    log({ request: message });
    inner?.(message, extra);
  };
  if (!scenario.ignore_eof) process.stdin.on("end", () => process.exit(0));
}

if (Array.isArray(scenario.raw)) await raw(scenario.raw);
else await serve();
if (!scenario.ignore_eof && Array.isArray(scenario.raw)) process.exit(0);
