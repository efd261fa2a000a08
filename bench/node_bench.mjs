// SOURCE=node: how fast build/vostrel reads a backlog of blocks from a node,
// against the node's own eth_getLogs time for the same ranges, and how many
// requests a quiet pass costs (so a day at POLL_INTERVAL=3s). Needs the node
// test's packages (scripts/setup.sh --browser) and build/vostrel:
//
//   node bench/node_bench.mjs
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import {
  eventually, newPayee, startChain, startNodeProxy, startRedis, startVostrel, stopProcess,
} from '../tests/node/support.mjs';

const kTransfers = Number(process.env.TRANSFERS || 200);  // one block each, to 20 watched payees
const kEmpty = Number(process.env.EMPTY || 10000);     // empty blocks after them
const kRange = 1000;

const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-node-bench-'));
const redis = await startRedis(dir);
const chain = await startChain({ blockTime: 0 });
const proxy = await startNodeProxy(chain.url);
try {
  const payees = Array.from({ length: 20 }, newPayee);
  await redis.command('SADD', 'vostrel:addresses', ...payees.map((p) => p.tron));
  for (let i = 0; i < kTransfers; i++) await chain.token.transfer(payees[i % payees.length].evm, 1_000_000n + BigInt(i));
  await chain.rpc('anvil_mine', ['0x' + kEmpty.toString(16)]);
  const finalized = await chain.finalized();
  const first = chain.deployBlock;
  const blocks = finalized - first + 1;

  // The node's own time for the same ranges, one after another, through
  // the same proxy: eth_getLogs alone, and with the block time of each
  // block that holds a watched payment, as the pass asks for them.
  const call = async (method, params) => {
    const res = await fetch(proxy.url, { method: 'POST', headers: { 'content-type': 'application/json' }, body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }) });
    return (await res.json()).result;
  };
  let nodeMs = Infinity, nodeWithTimesMs = Infinity;
  for (let round = 0; round < 3; round++) {
    const t0 = performance.now();
    const withLogs = new Set();
    for (let from = first; from <= finalized; from += kRange) {
      const to = Math.min(finalized, from + kRange - 1);
      const logs = await call('eth_getLogs', [{ address: chain.address, fromBlock: '0x' + from.toString(16), toBlock: '0x' + to.toString(16), topics: [] }]);
      for (const l of logs) withLogs.add(l.blockNumber);
    }
    const t1 = performance.now();
    for (const b of withLogs) await call('eth_getBlockByNumber', [b, false]);
    const t2 = performance.now();
    nodeMs = Math.min(nodeMs, t1 - t0);
    nodeWithTimesMs = Math.min(nodeWithTimesMs, t2 - t0);
  }

  const t0 = performance.now();
  const vostrel = await startVostrel(redis, chain, {
    SOURCE: 'node', NODE_URL: proxy.url, NODE_START_BLOCK: String(first), NODE_BLOCK_RANGE: String(kRange),
    POLL_INTERVAL: '50ms',
  });
  try {
    await eventually('the backlog read', async () => {
      const c = await redis.command('GET', `vostrel:block:${chain.contract}`);
      return c !== null && Number(c) >= finalized;
    }, 300000);
    const ms = performance.now() - t0;
    const stream = await redis.command('XLEN', 'orders');
    const metric = async (name) => {
      const text = await (await fetch(`${vostrel.base}/metrics`)).text();
      return Number(new RegExp(`^${name} (\\S+)$`, 'm').exec(text)[1]);
    };
    // Quiet passes: what each costs in node requests.
    const r0 = proxy.state.requests, p0 = await metric('vostrel_passes_total');
    await new Promise((r) => setTimeout(r, 3000));
    const perPass = (proxy.state.requests - r0) / ((await metric('vostrel_passes_total')) - p0);

    console.log(`blocks ${blocks} (${kTransfers} with a watched payment), ranges of ${kRange}, announced ${stream}`);
    console.log(`vostrel: ${(blocks / (ms / 1000)).toFixed(0)} blocks/s (${ms.toFixed(0)} ms from start, process start included)`);
    console.log(`node's own eth_getLogs for the same ranges: ${(blocks / (nodeMs / 1000)).toFixed(0)} blocks/s (${nodeMs.toFixed(0)} ms)`);
    console.log(`node's eth_getLogs plus one eth_getBlockByNumber per block with a watched payment: ${(blocks / (nodeWithTimesMs / 1000)).toFixed(0)} blocks/s (${nodeWithTimesMs.toFixed(0)} ms)`);
    console.log(`ratio: ${(ms / nodeMs).toFixed(2)}x the eth_getLogs time, ${(ms / nodeWithTimesMs).toFixed(2)}x the time of the requests the pass needs`);
    console.log(`quiet pass: ${perPass.toFixed(2)} node requests; at POLL_INTERVAL=3s: ${Math.round(perPass * 28800)} requests a day (plus one eth_getBlockByNumber per block holding a watched payment)`);
  } finally {
    await vostrel.stop();
  }
} finally {
  await proxy.close();
  await chain.stop();
  await stopProcess(redis.proc);
  fs.rmSync(dir, { recursive: true, force: true });
}
