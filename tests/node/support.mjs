// What the node test runs: a local EVM development node (anvil, from npm)
// with the test token deployed, a proxy in front of it that can impose
// java-tron's limits and faults, a TronGrid stand-in serving the same
// transfers as TronGrid's contract events, and the service itself.
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { createRequire } from 'node:module';
import { fileURLToPath } from 'node:url';
import { ethers } from 'ethers';
import {
  eventually, freePort, startProcess, stopProcess, waitUntilUp,
} from '../browser/support.mjs';

export { eventually, freePort, startProcess, stopProcess, waitUntilUp };
export { startRedis } from '../browser/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const require = createRequire(import.meta.url);
export const repoRoot = path.resolve(here, '../..');
export const vostrelBinary = process.env.VOSTREL_BINARY || path.join(repoRoot, 'build/vostrel');

// anvil's first development account.
const deployerKey = '0xac0974bec39a17e36ba4a6b4d238ff944bacb478cbed5efcae784d7bf4f2ff80';

// The T-address of a 20-byte EVM address: base58check of 0x41 || the bytes.
export function tronAddress(evmAddress) {
  const payload = ethers.concat(['0x41', ethers.getAddress(evmAddress)]);
  const check = ethers.dataSlice(ethers.sha256(ethers.sha256(payload)), 0, 4);
  return ethers.encodeBase58(ethers.concat([payload, check]));
}

export function compileToken() {
  const solc = require('solc');
  const input = {
    language: 'Solidity',
    sources: { 'Token.sol': { content: fs.readFileSync(path.join(here, 'Token.sol'), 'utf8') } },
    settings: { outputSelection: { '*': { '*': ['abi', 'evm.bytecode.object'] } } },
  };
  const out = JSON.parse(solc.compile(JSON.stringify(input)));
  const errors = (out.errors || []).filter((e) => e.severity === 'error');
  if (errors.length) throw new Error(errors.map((e) => e.formattedMessage).join('\n'));
  const c = out.contracts['Token.sol'].TestToken;
  return { abi: c.abi, bytecode: '0x' + c.evm.bytecode.object };
}

function anvilPath() {
  return require.resolve('@foundry-rs/anvil-linux-amd64/bin/anvil');
}

async function rpc(url, method, params = []) {
  const res = await fetch(url, {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ jsonrpc: '2.0', id: 1, method, params }),
  });
  const body = await res.json();
  if (body.error) throw new Error(`${method}: ${body.error.message}`);
  return body.result;
}

// anvil mining a block a second, its finalized block a few blocks behind
// the head (3 slots an epoch), the token deployed with 1,000,000 units.
// With blockTime 0, a block is mined for each transaction at once.
export async function startChain({ blockTime = 1 } = {}) {
  const port = await freePort();
  const proc = startProcess(anvilPath(), [
    '--port', String(port), '--host', '127.0.0.1', '--slots-in-an-epoch', '3',
    ...(blockTime ? ['--block-time', String(blockTime)] : []),
  ], process.env);
  const url = `http://127.0.0.1:${port}`;
  await waitUntilUp('anvil', proc, async () => (await rpc(url, 'eth_chainId')) !== undefined);
  const provider = new ethers.JsonRpcProvider(url, undefined, { staticNetwork: true, pollingInterval: 100 });
  const wallet = new ethers.NonceManager(new ethers.Wallet(deployerKey, provider));
  const { abi, bytecode } = compileToken();
  const factory = new ethers.ContractFactory(abi, bytecode, wallet);
  const token = await factory.deploy(10n ** 12n);
  const deployment = await token.deploymentTransaction().wait();
  const address = await token.getAddress();
  return {
    proc, url, provider, wallet, token, address,
    contract: tronAddress(address),
    deployBlock: deployment.blockNumber,
    rpc: (method, params) => rpc(url, method, params),
    async finalized() {
      return Number((await rpc(url, 'eth_getBlockByNumber', ['finalized', false])).number);
    },
    async stop() { await stopProcess(proc); },
  };
}

// A fresh EVM address and its T-address.
export function newPayee() {
  const w = ethers.Wallet.createRandom();
  return { evm: w.address, tron: tronAddress(w.address) };
}

// What a mined transaction paid: [{ to (T), value (units), txId, block, logIndex }].
export async function paid(chain, receipt) {
  const block = await chain.provider.getBlock(receipt.blockNumber);
  const out = [];
  for (const log of receipt.logs) {
    const parsed = chain.token.interface.parseLog(log);
    if (!parsed || parsed.name !== 'Transfer') continue;
    out.push({
      to: tronAddress(parsed.args.to),
      from: tronAddress(parsed.args.from),
      value: parsed.args.value,
      txId: receipt.hash.slice(2).toLowerCase(),
      block: receipt.blockNumber,
      blockTs: block.timestamp * 1000,
      logIndex: log.index,
    });
  }
  return out;
}

// A proxy in front of the node that serves it as java-tron would bound it:
// eth_getLogs over more than maxBlockRange blocks (or from > to) answers
// -32602 in an HTTP 200 answer. It can also fail every request
// (`failing`), freeze the confirmed block it shows (`finalizedCap`) and
// show a node far behind wall time (`lagSeconds`, taken off every block
// timestamp). It counts what it served.
export async function startNodeProxy(target, maxBlockRange = 5000) {
  const state = {
    failing: false, finalizedCap: null, lagSeconds: 0, maxBlockRange,
    requests: 0, faults: 0, logRequests: 0, maxConfirmedServed: -1, ranges: [],
  };
  const answer = (res, obj) => {
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify(obj));
  };
  const server = http.createServer(async (req, res) => {
    let body = '';
    for await (const chunk of req) body += chunk;
    const call = JSON.parse(body);
    state.requests++;
    const error = (code, message) => answer(res, { jsonrpc: '2.0', id: call.id, error: { code, message } });
    if (state.failing) {
      state.faults++;
      return error(-32000, 'node is restarting');
    }
    let params = call.params;
    if (call.method === 'eth_getLogs') {
      const from = Number(params[0].fromBlock), to = Number(params[0].toBlock);
      state.logRequests++;
      state.ranges.push([from, to]);
      if (from > to) return error(-32602, 'invalid block range params');
      if (to - from + 1 > state.maxBlockRange) return error(-32602, 'exceed max block range');
    }
    if (call.method === 'eth_getBlockByNumber' && params[0] === 'finalized' && state.finalizedCap !== null) {
      params = ['0x' + state.finalizedCap.toString(16), params[1]];
    }
    const upstream = await fetch(target, {
      method: 'POST', headers: { 'content-type': 'application/json' },
      body: JSON.stringify({ ...call, params }),
    });
    const reply = await upstream.json();
    if (call.method === 'eth_getBlockByNumber' && reply.result) {
      if (call.params[0] === 'finalized') {
        state.maxConfirmedServed = Math.max(state.maxConfirmedServed, Number(reply.result.number));
      }
      if (state.lagSeconds) {
        reply.result.timestamp = '0x' + (Number(reply.result.timestamp) - state.lagSeconds).toString(16);
      }
    }
    answer(res, reply);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}/jsonrpc`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// TronGrid's contract events, served from the node's finalized Transfer
// logs in TronGrid's shape (only_confirmed, min_block_timestamp, order_by
// asc, 200 a page with a fingerprint; without a lower bound the newest page,
// newest first).
export async function startTronGridStandIn(chain) {
  const state = { requests: 0 };
  const events = async () => {
    const finalized = await chain.finalized();
    const logs = await chain.rpc('eth_getLogs', [{
      address: chain.address, fromBlock: '0x0', toBlock: '0x' + finalized.toString(16),
      topics: [ethers.id('Transfer(address,address,uint256)')],
    }]);
    const times = new Map();
    const out = [];
    for (const log of logs) {
      const block = Number(log.blockNumber);
      if (!times.has(block)) {
        times.set(block, Number((await chain.rpc('eth_getBlockByNumber', [log.blockNumber, false])).timestamp) * 1000);
      }
      const from = '0x' + log.topics[1].slice(26), to = '0x' + log.topics[2].slice(26);
      const value = BigInt(log.data).toString();
      out.push({
        block_number: block,
        block_timestamp: times.get(block),
        contract_address: chain.contract,
        event_index: Number(log.logIndex),
        event_name: 'Transfer',
        result: { 0: from, 1: to, 2: value, from, to, value },
        transaction_id: log.transactionHash.slice(2),
      });
    }
    return out;
  };
  const server = http.createServer(async (req, res) => {
    state.requests++;
    const url = new URL(req.url, 'http://standin');
    if (!url.pathname.startsWith(`/v1/contracts/${chain.contract}/events`)) {
      res.writeHead(404);
      return res.end();
    }
    let list = await events();
    const since = Number(url.searchParams.get('min_block_timestamp') || 0);
    if (since > 0) list = list.filter((e) => e.block_timestamp >= since);
    else list.reverse();
    const offset = Number(url.searchParams.get('fingerprint') || 0);
    const page = list.slice(offset, offset + 200);
    const meta = { at: Date.now(), page_size: page.length };
    if (offset + 200 < list.length) meta.fingerprint = String(offset + 200);
    res.writeHead(200, { 'content-type': 'application/json' });
    res.end(JSON.stringify({ data: page, success: true, meta }));
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return {
    state,
    url: `http://127.0.0.1:${server.address().port}`,
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// The service on a free port, watching the chain's token.
export async function startVostrel(redis, chain, env) {
  const port = await freePort();
  const proc = startProcess(vostrelBinary, [], {
    PATH: process.env.PATH,
    REDIS_ADDR: redis.socket,
    PORT: `127.0.0.1:${port}`,
    NOTIFY_STREAM: 'orders',
    POLL_INTERVAL: '200ms',
    USDT_CONTRACT: chain.contract,
    TRONGRID_RPS: '0',
    ...env,
  });
  const base = `http://127.0.0.1:${port}`;
  await waitUntilUp('vostrel', proc, async () => (await fetch(`${base}/healthz`)).status > 0);
  return { proc, base, stop: () => stopProcess(proc), kill: async () => { proc.child.kill('SIGKILL'); await proc.exited; } };
}

// The notify stream's entries: [{ address, order, place }].
export async function announcements(redis) {
  const entries = await redis.command('XRANGE', 'orders', '-', '+');
  return entries.map(([, fields]) => {
    const f = {};
    for (let i = 0; i < fields.length; i += 2) f[fields[i]] = fields[i + 1];
    const data = JSON.parse(f.data);
    return { address: f.address, order: data.order, place: data.place || 0 };
  });
}

// The value as announced: raw units with six decimals.
export function sixDecimals(units) {
  const s = units.toString().padStart(7, '0');
  return `${s.slice(0, -6)}.${s.slice(-6)}`;
}
