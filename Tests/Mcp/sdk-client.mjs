// Drives the test front end with the official MCP TypeScript SDK client: handshake, tool list, tool
// calls. Usage: node sdk-client.mjs <server program>
import assert from "node:assert/strict";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const server = process.argv[2];
const transport = new StdioClientTransport({ command: server, args: [], stderr: "inherit" });
let negotiated;
transport.setProtocolVersion = (version) => { negotiated = version; };
const client = new Client({ name: "stagewarden-sdk-test", version: "1.0.0" });
// A reply that never comes fails the call after this long instead of hanging the test.
const options = { timeout: 10000 };

try {
  await client.connect(transport, options);
  // The client asks for its newest version, which the server does not speak: it answers its default.
  assert.equal(negotiated, "2025-06-18");
  assert.equal(client.getServerVersion().name, "stagewarden-test");
  assert.match(client.getInstructions(), /read-only view of the studio/);
  await client.ping(options);

  const { tools } = await client.listTools({}, options);
  assert.deepEqual(tools.map((t) => t.name), ["usb_map", "raw_bytes", "throws_int", "fails", "no_properties"]);
  for (const tool of tools) {
    assert.equal(tool.inputSchema.type, "object");
    assert.equal(typeof tool.inputSchema.properties, "object", tool.name);
    assert.notEqual(tool.inputSchema.properties, null, tool.name);
    assert.equal(tool.annotations.readOnlyHint, true);
  }
  assert.deepEqual(tools.find((t) => t.name === "no_properties").inputSchema.properties, {});

  const text = async (name, args = {}) => {
    const result = await client.callTool({ name, arguments: args }, undefined, options);
    return [result.content[0].text, result.isError];
  };
  assert.deepEqual(await text("usb_map", { limit: 3 }), ["rows 3", false]);
  assert.deepEqual(await text("usb_map", { limit: 500 }), ["rows 50", false]);
  assert.deepEqual(await text("raw_bytes"), ["caf\uFFFD \uFFFD ok", false]);
  assert.deepEqual(await text("throws_int"), ["Error: unknown failure", true]);
  assert.deepEqual(await text("fails"), ["Error: store closed", true]);
  assert.deepEqual(await text("no_properties"), ["ok", false]);
  // The server is still there after all of that.
  await client.ping(options);
  console.log("MCP SDK client: handshake, ping, tool list and calls OK");
} finally {
  await client.close();
}
