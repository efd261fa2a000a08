// What the browser test runs beside the page: child processes, a private
// redis-server and a client for it, a TronGrid stand-in and a webhook
// receiver, all on loopback.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(path.delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      try {
        fs.accessSync(candidate, fs.constants.X_OK);
        return candidate;
      } catch {}
    }
  }
  throw new Error('chromium not found on PATH (set CHROMIUM, or run scripts/setup.sh --browser)');
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// A child process whose output is kept for error messages.
export function startProcess(command, args, env) {
  const child = spawn(command, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const proc = { child, output: '', ended: false };
  child.stdout.on('data', (d) => (proc.output += d));
  child.stderr.on('data', (d) => (proc.output += d));
  proc.exited = new Promise((resolve) => {
    child.once('error', (err) => {
      proc.ended = true;
      proc.output += String(err);
      resolve();
    });
    child.once('exit', () => {
      proc.ended = true;
      resolve();
    });
  });
  return proc;
}

export async function stopProcess(proc) {
  if (!proc || proc.ended) return;
  proc.child.kill('SIGTERM');
  await Promise.race([proc.exited, sleep(3000)]);
  if (!proc.ended) proc.child.kill('SIGKILL');
  await proc.exited;
}

export async function waitUntilUp(what, proc, probe, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (proc.ended) throw new Error(`${what} ended before it was up:\n${proc.output}`);
    if (await probe().catch(() => false)) return;
    if (Date.now() > deadline) throw new Error(`${what} not up after ${ms} ms:\n${proc.output}`);
    await sleep(50);
  }
}

// Polls until check() gives a truthy value, which it returns.
export async function eventually(what, check, ms = 10000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    if (Date.now() > deadline) throw new Error(`${what}: not within ${ms} ms`);
    await sleep(50);
  }
}

// One RESP reply from buf at offset: [value, next offset], or null when more
// bytes are needed. Error replies come back as Error objects.
function parseReply(buf, at) {
  const eol = buf.indexOf('\r\n', at);
  if (eol < 0) return null;
  const kind = String.fromCharCode(buf[at]);
  const line = buf.toString('utf8', at + 1, eol);
  const next = eol + 2;
  if (kind === '+') return [line, next];
  if (kind === '-') return [new Error(line), next];
  if (kind === ':') return [Number(line), next];
  if (kind === '$') {
    const n = Number(line);
    if (n < 0) return [null, next];
    if (buf.length < next + n + 2) return null;
    return [buf.toString('utf8', next, next + n), next + n + 2];
  }
  if (kind === '*') {
    const n = Number(line);
    if (n < 0) return [null, next];
    const out = [];
    let pos = next;
    for (let i = 0; i < n; i++) {
      const r = parseReply(buf, pos);
      if (!r) return null;
      out.push(r[0]);
      pos = r[1];
    }
    return [out, pos];
  }
  throw new Error(`unexpected RESP byte ${kind}`);
}

// One command to the redis-server at socketPath; rejects on an error reply.
export function redisCommand(socketPath, ...args) {
  return new Promise((resolve, reject) => {
    const conn = net.connect({ path: socketPath });
    let buf = Buffer.alloc(0);
    conn.on('connect', () => {
      let req = `*${args.length}\r\n`;
      for (const a of args) req += `$${Buffer.byteLength(String(a))}\r\n${a}\r\n`;
      conn.write(req);
    });
    conn.on('data', (d) => {
      buf = Buffer.concat([buf, d]);
      const r = parseReply(buf, 0);
      if (!r) return;
      conn.destroy();
      if (r[0] instanceof Error) reject(r[0]);
      else resolve(r[0]);
    });
    conn.on('error', reject);
  });
}

export async function startRedis(dir) {
  const socket = path.join(dir, 'redis.sock');
  const proc = startProcess('redis-server', [
    '--port', '0', '--unixsocket', socket, '--unixsocketperm', '700',
    '--save', '', '--appendonly', 'no', '--dir', dir,
  ], process.env);
  await waitUntilUp('redis-server', proc, async () => (await redisCommand(socket, 'PING')) === 'PONG');
  return { proc, socket, command: (...args) => redisCommand(socket, ...args) };
}

function listen(server) {
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
}

// TronGrid's incoming TRC20 transfer list, served from the transfers added:
// only_to, min_timestamp, order_by and limit as TronGrid reads them.
export async function startTronGrid() {
  const transfers = [];
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://standin');
    const m = /^\/v1\/accounts\/([^/]+)\/transactions\/trc20$/.exec(url.pathname);
    if (!m) {
      res.writeHead(404, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify({ success: false, error: 'Not Found', statusCode: 404 }));
      return;
    }
    const address = decodeURIComponent(m[1]);
    const minTs = Number(url.searchParams.get('min_timestamp') || '0');
    const limit = Number(url.searchParams.get('limit') || '20');
    const asc = url.searchParams.get('order_by') === 'block_timestamp,asc';
    const data = transfers
      .filter((t) => t.to === address && t.blockTs >= minTs)
      .sort((a, b) => (asc ? a.blockTs - b.blockTs : b.blockTs - a.blockTs))
      .slice(0, limit)
      .map((t) => ({
        transaction_id: t.txId,
        token_info: { symbol: 'USDT', address: 'TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t', decimals: 6, name: 'Tether USD' },
        block_timestamp: t.blockTs,
        from: t.from,
        to: t.to,
        type: 'Transfer',
        value: t.value,
      }));
    res.writeHead(200, { 'Content-Type': 'application/json; charset=utf-8' });
    res.end(JSON.stringify({ data, success: true, meta: { at: Date.now(), page_size: data.length } }));
  });
  const port = await listen(server);
  return {
    baseUrl: `http://127.0.0.1:${port}`,
    addTransfer: (t) => transfers.push(t),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}

// A webhook receiver: keeps every POST; answers with the status set.
export async function startReceiver() {
  const received = [];
  const state = { status: 200 };
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, headers: req.headers, body });
      res.writeHead(state.status, { 'Content-Type': 'text/plain' });
      res.end(state.status === 200 ? 'ok' : 'refused');
    });
  });
  const port = await listen(server);
  return {
    url: `http://127.0.0.1:${port}/webhook`,
    received,
    answerWith: (status) => (state.status = status),
    close: () => new Promise((resolve) => { server.closeAllConnections(); server.close(resolve); }),
  };
}
