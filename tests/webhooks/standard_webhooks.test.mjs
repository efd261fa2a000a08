// A receiver that verifies every webhook with the standardwebhooks package
// from npm, as a receiver of the Standard Webhooks format would: first with
// one whsec_ secret, then through a rotation in which a second instance signs
// with the new and the previous secret while the first still signs with the
// old one. The services, their redis-server, a TronGrid stand-in and the
// receiver run on loopback.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Webhook } from 'standardwebhooks';
import {
  eventually, freePort, startProcess, startRedis, startTronGrid, stopProcess, waitUntilUp,
} from '../browser/support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.env.VOSTREL_BINARY || path.join(here, '../../build/vostrel'));

// Keys of 24 and 32 random bytes, in the whsec_ form.
const OLD = 'whsec_2hJkK8cB6pR8f1m0QvW5xYtZ3aLnE4sD';
const NEW = 'whsec_Qm9ZbXcS1vP0rT7yU2wE5iO8aK3lJ6hG4dF9sA1zX0c=';
const ADDRESSES = ['TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE', 'TYASr5UV6HEcXatwdFQfmLVUqQQQMUxHLS'];

let tmpDir;
let redis;
let trongrid;
let receiver;
const services = [];

// Keeps every webhook with what each secret's verifier said of it; answers
// 204 when the receiver's current secrets verify it, else 401.
async function startVerifyingReceiver() {
  const received = [];
  const state = { accept: [] };
  const server = http.createServer((req, res) => {
    let body = '';
    req.setEncoding('utf8');
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      const verified = {};
      for (const [name, secret] of [['old', OLD], ['new', NEW]]) {
        try {
          new Webhook(secret).verify(body, req.headers);
          verified[name] = true;
        } catch {
          verified[name] = false;
        }
      }
      const signatures = String(req.headers['webhook-signature'] || '').split(' ').filter(Boolean);
      received.push({ headers: req.headers, body, verified, signatures });
      res.writeHead(state.accept.some((n) => verified[n]) ? 204 : 401);
      res.end();
    });
  });
  const port = await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  return {
    url: `http://127.0.0.1:${port}/hook`,
    received,
    accept: (names) => (state.accept = names),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

async function startService(extraEnv) {
  const port = await freePort();
  const env = {
    PATH: process.env.PATH,
    HOME: process.env.HOME,
    REDIS_ADDR: redis.socket,
    PORT: `127.0.0.1:${port}`,
    TRONGRID_URL: trongrid.baseUrl,
    POLL_INTERVAL: '200ms',
    CALLBACK_URL: receiver.url,
    ...extraEnv,
  };
  const proc = startProcess(binary, [], env);
  const at = `http://127.0.0.1:${port}`;
  await waitUntilUp(`service ${binary}`, proc, async () => (await fetch(at + '/admin')).status === 200);
  const service = { proc, at };
  services.push(service);
  return service;
}

let paid = 0;
let blockTs = 1700000000000;
// Adds n payments and waits until the receiver has had a webhook of each.
async function pay(n) {
  const want = new Set();
  for (let i = 0; i < n; i++) {
    const txId = `tx-${paid++}`;
    want.add(txId);
    trongrid.addTransfer({ txId, from: 'TUyZxjCFLy17zYjP2my8BB9Nb8KnTM1sQk', to: ADDRESSES[paid % 2],
      blockTs: (blockTs += 1000), value: '1000000' });
  }
  await eventually(`webhooks of ${[...want].join(', ')}`, () => {
    const seen = new Set(receiver.received.map((r) => JSON.parse(r.body).order.tx_id));
    return [...want].every((id) => seen.has(id));
  }, 20000);
  return receiver.received.filter((r) => want.has(JSON.parse(r.body).order.tx_id));
}

before(async () => {
  tmpDir = await mkdtemp(path.join(os.tmpdir(), 'vostrel-webhooks-'));
  redis = await startRedis(tmpDir);
  trongrid = await startTronGrid();
  receiver = await startVerifyingReceiver();
  await redis.command('SADD', 'vostrel:addresses', ...ADDRESSES);
});

after(async () => {
  for (const s of services) await stopProcess(s.proc);
  await receiver?.close();
  await trongrid?.close();
  await stopProcess(redis?.proc);
  if (tmpDir) await rm(tmpDir, { recursive: true, force: true });
});

test('every webhook signed with a whsec_ secret verifies', async () => {
  receiver.accept(['old']);
  await startService({ CALLBACK_SECRET: OLD });
  const got = await pay(10);
  for (const r of got) {
    assert.equal(r.verified.old, true, r.body);
    assert.equal(r.verified.new, false, r.body);
    assert.equal(r.signatures.length, 1);
    assert.equal(r.headers['webhook-id'], r.headers['x-vostrel-delivery']);
    assert.equal(r.headers['webhook-timestamp'], r.headers['x-vostrel-timestamp']);
  }
});

test('during a rotation every webhook still verifies, with the old secret and with the new one once both sign',
  async () => {
    // The receiver takes both secrets while the instances move to the new one.
    receiver.accept(['old', 'new']);
    const rotated = await startService({ CALLBACK_SECRET: NEW, CALLBACK_SECRET_PREVIOUS: OLD });
    assert.match(rotated.proc.output, /delivery settings: secret rotation started/);
    const mixed = await pay(20);
    for (const r of mixed) {
      assert.equal(r.verified.old, true, r.body);
      if (r.signatures.length === 2) assert.equal(r.verified.new, true, r.body);
    }

    // The first instance stops: every webhook now carries both signatures.
    await stopProcess(services[0].proc);
    const both = await pay(10);
    for (const r of both) {
      assert.equal(r.signatures.length, 2, r.headers['webhook-signature']);
      assert.equal(r.verified.old, true, r.body);
      assert.equal(r.verified.new, true, r.body);
    }
    assert.ok(receiver.received.every((r) => r.verified.old || r.verified.new));
    assert.doesNotMatch(services.map((s) => s.proc.output).join(''), /whsec_/);
  });
