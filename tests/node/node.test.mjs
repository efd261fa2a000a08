// SOURCE=node, black-box: build/vostrel against a real EVM development node
// (anvil) through a proxy that bounds it as java-tron does, with a private
// redis-server. Run by scripts/test.sh: VOSTREL_BINARY=... node --test
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { test } from 'node:test';
import { ethers } from 'ethers';
import {
  announcements, eventually, newPayee, paid, repoRoot, sixDecimals, startChain, startNodeProxy,
  startRedis, startTronGridStandIn, startVostrel, stopProcess,
} from './support.mjs';

async function withWorld(fn) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'vostrel-node-'));
  const redis = await startRedis(dir);
  const chain = await startChain();
  const stops = [];
  try {
    await fn({ redis, chain, stops });
  } finally {
    for (const stop of stops.reverse()) await stop();
    await chain.stop();
    await stopProcess(redis.proc);
    fs.rmSync(dir, { recursive: true, force: true });
  }
}

const key = (a) => `${a.order.tx_id}:${a.address}:${a.place}`;

// Waits until the service has read the node `passes` more times.
async function morePasses(proxy, passes) {
  const start = proxy.state.requests;
  await eventually(`${passes} more node passes`, () => proxy.state.requests >= start + 3 * passes, 20000);
}

test('the Transfer topic is keccak-256 of the event signature, as ethers computes it', () => {
  const header = fs.readFileSync(path.join(repoRoot, 'vostrel/tron/node_rpc.h'), 'utf8');
  const constant = /kTransferTopic\[\] =\s*"(0x[0-9a-f]{64})"/.exec(header)[1];
  assert.equal(constant, ethers.id('Transfer(address,address,uint256)'));
});

test('every confirmed transfer is announced once, each payee of a batch and each of two to one address', async () => {
  await withWorld(async ({ redis, chain, stops }) => {
    // java-tron's maxBlockRange, smaller than the service's ranges would be
    // by default: NODE_BLOCK_RANGE keeps within it.
    const proxy = await startNodeProxy(chain.url, 4);
    stops.push(proxy.close);
    const [a, b, c, d] = [newPayee(), newPayee(), newPayee(), newPayee()];
    await redis.command('SADD', 'vostrel:addresses', a.tron, b.tron, c.tron, d.tron);
    const vostrel = await startVostrel(redis, chain, {
      SOURCE: 'node', NODE_URL: proxy.url, NODE_BLOCK_RANGE: '4', NODE_START_BLOCK: String(chain.deployBlock),
    });
    stops.push(vostrel.stop);

    // The confirmed block is held where it is while the payments are mined.
    proxy.state.finalizedCap = await chain.finalized();
    const sent = await Promise.all([
      chain.token.transfer(a.evm, 25_000_000n),
      chain.token.batch([b.evm, c.evm, d.evm], [1_000_000n, 2_500_000n, 3_000_001n]),
      chain.token.batch([d.evm, d.evm], [7_000_000n, 8_000_000n]),
    ]);
    const want = [];
    for (const tx of sent) want.push(...(await paid(chain, await tx.wait())));
    assert.equal(want.length, 6);
    await morePasses(proxy, 5);
    assert.deepEqual(await announcements(redis), [], 'nothing past the confirmed block is announced');

    proxy.state.finalizedCap = null;
    const got = await eventually('six announcements', async () => {
      const list = await announcements(redis);
      return list.length >= 6 && list;
    }, 30000);
    await morePasses(proxy, 5);
    assert.equal((await announcements(redis)).length, 6, 'each announced once');

    const places = new Map();
    for (const w of want) {
      const n = places.get(`${w.txId}:${w.to}`) || 0;
      places.set(`${w.txId}:${w.to}`, n + 1);
      const match = got.find((g) => g.order.tx_id === w.txId && g.address === w.to && g.place === n);
      assert.ok(match, `announced: ${w.txId} to ${w.to} place ${n}`);
      assert.deepEqual(match.order, {
        from: w.from, to: w.to, value: sixDecimals(w.value), tx_id: w.txId, block_ts: w.blockTs,
      });
      assert.match(match.order.tx_id, /^[0-9a-f]{64}$/);
      assert.ok(w.block <= proxy.state.maxConfirmedServed, 'announced only once confirmed');
    }
    assert.equal(new Set(got.map(key)).size, 6);
    assert.deepEqual(got.filter((g) => g.address === d.tron).map((g) => g.order.value).sort(),
      ['3.000001', '7.000000', '8.000000']);
    for (const [from, to] of proxy.state.ranges) assert.ok(to - from + 1 <= 4 && from <= to, `range ${from}-${to}`);
    assert.doesNotMatch(vostrel.proc.output, /exceed max block range/);
  });
});

test('a node that fails for a while loses nothing and logs one line; a node far behind shows in health', async () => {
  await withWorld(async ({ redis, chain, stops }) => {
    const proxy = await startNodeProxy(chain.url);
    stops.push(proxy.close);
    const payee = newPayee();
    await redis.command('SADD', 'vostrel:addresses', payee.tron);
    const vostrel = await startVostrel(redis, chain, {
      SOURCE: 'node', NODE_URL: proxy.url, NODE_START_BLOCK: String(chain.deployBlock),
    });
    stops.push(vostrel.stop);
    await morePasses(proxy, 2);

    proxy.state.failing = true;
    const [w] = await paid(chain, await (await chain.token.transfer(payee.evm, 5_000_000n)).wait());
    await eventually('20 failed requests', () => proxy.state.faults >= 20, 20000);
    assert.equal(vostrel.proc.output.match(/node is restarting/g)?.length, 1, vostrel.proc.output);
    proxy.state.failing = false;
    const [got] = await eventually('the payment', async () => {
      const list = await announcements(redis);
      return list.length > 0 && list;
    }, 30000);
    assert.equal(got.order.tx_id, w.txId);
    assert.equal(got.order.value, '5.000000');
    await eventually('the recovery line', () => /the node answers again after \d+ failed pass/.test(vostrel.proc.output));
    assert.equal(vostrel.proc.output.match(/node is restarting/g).length, 1);

    proxy.state.lagSeconds = 3600;
    await eventually('the lag in the metrics', async () => {
      const text = await (await fetch(`${vostrel.base}/metrics`)).text();
      const m = /^vostrel_node_lag_seconds (\S+)$/m.exec(text);
      return m && Number(m[1]) > 3000;
    }, 20000);
    await eventually('the not-synced line', () => /the node is not synced/.test(vostrel.proc.output));
    await eventually('health red', async () => {
      const answer = await fetch(`${vostrel.base}/healthz`);
      const h = await answer.json();
      return answer.status === 503 && h.components.node.status === 'red' &&
        /not synced/.test(JSON.stringify(h.components.node));
    });
    proxy.state.lagSeconds = 0;
    await eventually('synced again', () => /the node is synced again/.test(vostrel.proc.output));
    assert.equal(vostrel.proc.output.match(/the node is not synced/g).length, 1);
    assert.equal((await announcements(redis)).length, 1);
  });
});

test('two sources, one Redis: each payment announced once between them, through kills and restarts', async () => {
  await withWorld(async ({ redis, chain, stops }) => {
    const proxy = await startNodeProxy(chain.url);
    stops.push(proxy.close);
    const standIn = await startTronGridStandIn(chain);
    stops.push(standIn.close);
    const payees = [newPayee(), newPayee(), newPayee()];
    await redis.command('SADD', 'vostrel:addresses', ...payees.map((p) => p.tron));
    const envs = {
      trongrid: { SCAN_MODE: 'contract', TRONGRID_URL: standIn.url },
      node: { SOURCE: 'node', NODE_URL: proxy.url, NODE_START_BLOCK: String(chain.deployBlock) },
    };
    const running = {
      trongrid: await startVostrel(redis, chain, envs.trongrid),
      node: await startVostrel(redis, chain, envs.node),
    };
    stops.push(async () => { for (const v of Object.values(running)) await v.stop(); });
    // Both have passed once before the first payment.
    await eventually('both polling', () => standIn.state.requests > 1 && proxy.state.requests > 3, 20000);

    const want = [];
    let seed = 7;
    const random = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
    for (let round = 0; round < 8; round++) {
      const [p, q] = [payees[round % 3], payees[(round + 1) % 3]];
      const tx = round % 2 === 0
        ? await chain.token.transfer(p.evm, BigInt(1_000_000 + round))
        : await chain.token.batch([p.evm, q.evm, p.evm], [BigInt(round), 2n, 3n]);
      want.push(...(await paid(chain, await tx.wait())));
      // Kill one of them at a random moment and start it again.
      const which = random() < 0.5 ? 'trongrid' : 'node';
      await new Promise((r) => setTimeout(r, Math.floor(random() * 400)));
      await running[which].kill();
      running[which] = await startVostrel(redis, chain, envs[which]);
    }
    const keys = new Set();
    const counts = new Map();
    for (const w of want) {
      const n = counts.get(`${w.txId}:${w.to}`) || 0;
      counts.set(`${w.txId}:${w.to}`, n + 1);
      keys.add(`${w.txId}:${w.to}:${n}`);
    }
    await eventually(`${keys.size} announcements`, async () => (await announcements(redis)).length >= keys.size, 40000);
    await morePasses(proxy, 5);
    await eventually('the TronGrid instance past the last block', async () => {
      const before = standIn.state.requests;
      return new Promise((r) => setTimeout(() => r(standIn.state.requests > before + 3), 1500));
    }, 20000);
    const got = await announcements(redis);
    assert.equal(got.length, keys.size, 'no payment announced twice');
    assert.deepEqual(new Set(got.map(key)), keys);
  });
});
