// Drives `velqor-studio --mcp-stdio` with the official MCP SDK client over
// stdio, end to end through the desktop's control API.
// Usage: node client.mjs <velqor-studio> <descriptor path>
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [studio, descriptor] = process.argv.slice(2);
const transport = new StdioClientTransport({
  command: studio,
  args: ["--mcp-stdio"],
  env: { ...process.env, VELQOR_MCP_CONTROL_DESCRIPTOR: descriptor },
  stderr: "inherit",
});
const client = new Client({ name: "claude-code", version: "1.0.0" });
await client.connect(transport);

assert.equal(client.getServerVersion().name, "velqor-cad");
assert.match(client.getInstructions() ?? "", /Call cad_status first/);

const { tools } = await client.listTools();
assert.deepEqual(tools.map((t) => t.name), [
  "cad_status",
  "cad_execute_tool",
  "cad_get_capabilities",
  "cad_query_model",
  "cad_request_data",
  "cad_get_selection",
]);

const status = await client.callTool({ name: "cad_status", arguments: {} });
assert.equal(status.isError, false);
assert.equal(status.structuredContent.ok, true);
assert.equal(status.structuredContent.loggedIn, true);
assert.equal(status.structuredContent.cad.revit.connected, true);

// Through the control API and the bridge to the simulated plug-in and back.
const run = await client.callTool({
  name: "cad_execute_tool",
  arguments: { platform: "revit", toolName: "get-capabilities", parameters: { detail: 1 } },
});
assert.equal(run.isError, false, JSON.stringify(run));
assert.equal(run.structuredContent.success, true);
assert.equal(run.structuredContent.toolName, "get-capabilities");
assert.match(run.structuredContent.requestId, /^[0-9a-f-]{36}$/);
assert.deepEqual(run.structuredContent.result, { v: 2 });

// An answer that is not an object is still a valid result for the SDK.
const selection = await client.callTool({ name: "cad_get_selection", arguments: { platform: "revit" } });
assert.equal(selection.isError, false, JSON.stringify(selection));
assert.equal(selection.structuredContent, undefined);
assert.deepEqual(JSON.parse(selection.content[0].text), ["L1", "L2"]);

const bad = await client.callTool({ name: "cad_execute_tool", arguments: { platform: "Revit", toolName: "x" } });
assert.equal(bad.isError, true);
assert.match(bad.content[0].text, /^\[INVALID_PARAMS\] platform must be one of/);

// The plug-in drops its connection while the tool runs: not retryable.
const unknown = await client.callTool({
  name: "cad_execute_tool",
  arguments: { platform: "revit", toolName: "move-elements" },
});
assert.equal(unknown.isError, true);
assert.equal(unknown.structuredContent.code, "OUTCOME_UNKNOWN");
assert.equal(unknown.structuredContent.retryable, false);
assert.match(unknown.structuredContent.error, /^OUTCOME_UNKNOWN: revit plugin disconnected/);

await client.close();
console.log("mcp sdk client: ok");
