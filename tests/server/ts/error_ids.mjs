// Error answers the official TypeScript SDK client (1.x) must be able to match:
//   node error_ids.mjs <kestrova binary> <folder holding node_modules>
// A call whose arguments pass the server's bound of JSON values per message
// fails at once with the server's error, not at the client's time-out; a line
// that is no JSON at all is answered with a null id, which the client reports
// and then goes on. Prints one JSON line with what the client saw.
import { createRequire } from 'node:module';
import path from 'node:path';

const [bin, sdkDir] = process.argv.slice(2);
const require = createRequire(path.join(sdkDir, 'drive.cjs'));
const { Client } = require('@modelcontextprotocol/sdk/client/index.js');
const { StdioClientTransport } = require('@modelcontextprotocol/sdk/client/stdio.js');

const client = new Client({ name: 'kestrova-error-ids', version: '1.0.0' });
const transport = new StdioClientTransport({
  command: bin, args: ['-m', 'kestrova.server'], env: { ...process.env }, stderr: 'inherit',
});
const reported = [];
await client.connect(transport);
client.onerror = (e) => reported.push(String(e && e.message ? e.message : e));

const many = {};
for (let i = 0; i < 300000; ++i) many[`k${i}`] = i;
let overBound = null;
try {
  await client.callTool({ name: 'health', arguments: many }, undefined, { timeout: 15000 });
} catch (e) {
  overBound = { code: e.code ?? null, message: String(e.message) };
}

// A line the server cannot read: the SDK is the one writer of this pipe, so
// the line goes straight to the child's standard input.
transport._process.stdin.write('{"jsonrpc": "2.0", "method": "tools/list", "id": \n');
const after = await client.listTools();

console.log(JSON.stringify({
  overBound,
  afterTools: after.tools.length,
  reported,
}));
await client.close();
