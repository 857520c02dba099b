// Drives the real server with an official TypeScript MCP client:
//   node drive.mjs <sdk1|auto|pin> <kestrova binary> <folder holding node_modules>
// and prints one JSON line with what the client saw.
import { createRequire } from 'node:module';
import path from 'node:path';

const [mode, bin, sdkDir] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, 'drive.cjs'));
let Client, StdioClientTransport;
if (mode === 'sdk1') {
  ({ Client } = require('@modelcontextprotocol/sdk/client/index.js'));
  ({ StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js'));
} else {
  ({ Client } = require('@modelcontextprotocol/client'));
  ({ StdioClientTransport } = require('@modelcontextprotocol/client/stdio'));
}
const options = mode === 'sdk1' ? {} : {
  versionNegotiation: { mode: mode === 'auto' ? 'auto' : { pin: '2026-07-28' } },
};
const client = new Client({ name: 'kestrova-test', version: '1.0.0' }, options);
// The SDK hands a child only a few variables unless given the environment.
const transport = new StdioClientTransport({
  command: bin, args: ['-m', 'kestrova.server'], env: { ...process.env }, stderr: 'inherit',
});
await client.connect(transport);
const tools = await client.listTools();
const boot = await client.callTool({
  name: 'memory_bootstrap', arguments: { agent_name: 'ts', project_key: 'proj' },
});
const ev = await client.callTool({
  name: 'events',
  arguments: { action: 'publish', agent_name: 'ts', event_type: 'ts.ping', payload: { n: 1 } },
});
// The second sync context is the answer the server made for the first, sent
// again as it was written.
const sync = [];
for (let i = 0; i < 2; i++) {
  sync.push(await client.callTool({ name: 'get_sync_context', arguments: { agent_name: 'ts' } }));
}
console.log(JSON.stringify({
  version: client.getNegotiatedProtocolVersion ? client.getNegotiatedProtocolVersion() ?? null : null,
  era: client.getProtocolEra ? client.getProtocolEra() ?? null : null,
  server: client.getServerVersion() ?? null,
  tools: tools.tools.map((t) => t.name),
  boot: boot.structuredContent ?? null,
  ev: ev.structuredContent ?? null,
  sync: sync.map((r) => ({ structured: r.structuredContent ?? null, text: r.content?.[0]?.text ?? null })),
  errors: [boot.isError ?? false, ev.isError ?? false, ...sync.map((r) => r.isError ?? false)],
}));
await client.close();
