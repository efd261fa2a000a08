// The admin console in a real browser: a private redis-server, the built
// service in front of it, and headless Chromium clicking through the page.
//
//   VOSTREL_BINARY  the service to run (default: ../../build/vostrel from here)
//   CHROMIUM        the browser (default: chromium on PATH)
//
// Run from the repository root after building and `npm install` here:
//   node --test tests/browser/
//
// The tests run in file order and share one page: each step builds on the
// state the one before it left.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.env.VOSTREL_BINARY || path.join(here, '../../build/vostrel'));
const artifacts = path.join(here, 'artifacts');

const A = 'TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE';
const B = 'TYASr5UV6HEcXatwdFQfmLVUqQQQMUxHLS';
const MARKUP = '<img src=x onerror=alert(1)>';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function findChromium() {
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

function freePort() {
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
function startProcess(command, args, env) {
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

async function stopProcess(proc) {
  if (!proc || proc.ended) return;
  proc.child.kill('SIGTERM');
  await Promise.race([proc.exited, sleep(3000)]);
  if (!proc.ended) proc.child.kill('SIGKILL');
  await proc.exited;
}

async function waitUntilUp(what, proc, probe, ms = 15000) {
  const deadline = Date.now() + ms;
  for (;;) {
    if (proc.ended) throw new Error(`${what} ended before it was up:\n${proc.output}`);
    if (await probe().catch(() => false)) return;
    if (Date.now() > deadline) throw new Error(`${what} not up after ${ms} ms:\n${proc.output}`);
    await sleep(50);
  }
}

function redisAnswersPing(socketPath) {
  return new Promise((resolve) => {
    const conn = net.connect({ path: socketPath });
    let reply = '';
    conn.on('connect', () => conn.write('PING\r\n'));
    conn.on('data', (d) => {
      reply += d;
      if (reply.includes('\r\n')) {
        conn.destroy();
        resolve(reply.startsWith('+PONG'));
      }
    });
    conn.on('error', () => resolve(false));
  });
}

let tmpDir;
let redis;
let service;
let browser;
let page;
let origin;
const dialogs = [];
const requests = [];

// Reads the service's API directly, beside the page.
async function apiGet(p) {
  const res = await fetch(origin + p);
  return res.json();
}

async function openAdmin() {
  const loaded = Promise.all([
    page.waitForResponse((r) => r.url() === origin + '/config/callback'),
    page.waitForResponse((r) => r.url() === origin + '/addresses'),
  ]);
  await page.goto(origin + '/admin');
  await loaded;
  await page.waitForSelector('#addrList li');
}

// Clears a message line so that the next message, even an identical one, is seen arriving.
async function clearMsg(id) {
  await page.$eval('#' + id, (el) => {
    el.textContent = '';
    el.className = 'msg';
  });
}

async function waitMsg(id, text) {
  await page.waitForFunction(
    ([i, t]) => document.getElementById(i).textContent === t,
    [id, text],
    { timeout: 5000 },
  );
  return page.$eval('#' + id, (el) => el.className);
}

function rows() {
  return page.$$eval('#addrList li', (lis) =>
    lis.map((li) => ({
      addr: li.querySelector('.addr') ? li.querySelector('.addr').textContent : null,
      text: li.textContent,
      buttons: [...li.querySelectorAll('button')].map((b) => `${b.className}:${b.textContent}`),
    })),
  );
}

async function waitListed(addresses) {
  const want = [...addresses].sort();
  await page.waitForFunction(
    (w) => {
      const got = [...document.querySelectorAll('#addrList .addr')].map((e) => e.textContent).sort();
      return JSON.stringify(got) === JSON.stringify(w);
    },
    want,
    { timeout: 5000 },
  );
}

function sentTo(p) {
  return requests.filter((r) => r.url() === origin + p);
}

function button(name) {
  return page.getByRole('button', { name, exact: true });
}

function rowButton(addr) {
  return page.locator('#addrList li').filter({ has: page.locator('.addr', { hasText: addr }) }).locator('button');
}

before(async () => {
  tmpDir = await mkdtemp(path.join(os.tmpdir(), 'vostrel-browser-'));
  const socket = path.join(tmpDir, 'redis.sock');
  redis = startProcess('redis-server', [
    '--port', '0', '--unixsocket', socket, '--unixsocketperm', '700',
    '--save', '', '--appendonly', 'no', '--dir', tmpDir,
  ], process.env);
  await waitUntilUp('redis-server', redis, () => redisAnswersPing(socket));

  const port = await freePort();
  origin = `http://127.0.0.1:${port}`;
  // TronGrid is pointed at a closed loopback port, so that the poll loop
  // never leaves the machine (and finds no payment to send a webhook for).
  const env = {
    ...process.env,
    REDIS_ADDR: socket,
    PORT: `127.0.0.1:${port}`,
    TRONGRID_URL: `http://127.0.0.1:${await freePort()}`,
  };
  for (const name of ['NOTIFY_STREAM', 'CALLBACK_URL', 'http_proxy', 'https_proxy', 'all_proxy',
    'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']) delete env[name];
  service = startProcess(binary, [], env);
  await waitUntilUp(`service ${binary}`, service, async () => {
    const res = await fetch(origin + '/addresses');
    return res.status === 200;
  });

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: findChromium(), args });
  page = await browser.newPage();
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('request', (r) => requests.push(r));
}, { timeout: 60000 });

after(async () => {
  await browser?.close().catch(() => {});
  await stopProcess(service);
  await stopProcess(redis);
  if (tmpDir) await rm(tmpDir, { recursive: true, force: true });
});

test('opening with nothing stored: empty URL input and the one row 暂无', async () => {
  await openAdmin();
  assert.equal(await page.title(), 'Vostrel 管理');
  assert.equal(await page.$eval('html', (e) => e.lang), 'zh-CN');
  assert.equal(await page.textContent('h1'), 'Vostrel 管理后台');
  assert.deepEqual(await page.$$eval('section h2', (hs) => hs.map((h) => h.textContent)),
    ['Webhook 回调地址', '添加收款地址', '当前监听地址']);
  assert.deepEqual(await page.$$eval('section button', (bs) => bs.map((b) => b.textContent)),
    ['保存', '添加', '刷新']);
  assert.equal(await page.inputValue('#webhook'), '');
  assert.match(await page.getAttribute('#webhook', 'placeholder'), /^https?:\/\/[^/]+\/webhook$/);
  assert.equal(await page.getAttribute('#addAddrs', 'placeholder'), '每行一个 TRC20 地址');
  assert.deepEqual(await rows(), [{ addr: null, text: '暂无', buttons: [] }]);
  for (const id of ['webhookMsg', 'addMsg', 'addrMsg']) {
    assert.equal(await page.textContent('#' + id), '', id);
  }

  // One centred column, at most 720 px wide, on a wider window.
  const box = await page.$eval('main', (m) => {
    const r = m.getBoundingClientRect();
    return { width: r.width, left: r.left, right: window.innerWidth - r.right };
  });
  assert.ok(box.width <= 720 && box.width > 600, `column width ${box.width}`);
  assert.ok(Math.abs(box.left - box.right) <= 1, `column not centred: ${box.left} / ${box.right}`);
});

test('only blank lines: 请输入至少一个地址 in red and nothing sent', async () => {
  await page.fill('#addAddrs', '  \n\n \t \n');
  await button('添加').click();
  assert.equal(await waitMsg('addMsg', '请输入至少一个地址'), 'msg err');
  assert.equal(sentTo('/addresses/add').length, 0);
  assert.equal(await page.inputValue('#addAddrs'), '  \n\n \t \n');
});

test('adding A, a blank line, A padded and B sends three and lists A and B once', async () => {
  await page.fill('#addAddrs', `${A}\n\n   ${A}  \n${B}`);
  await button('添加').click();
  assert.equal(await waitMsg('addMsg', '已添加 3 个'), 'msg');
  await waitListed([A, B]);
  assert.equal(await page.inputValue('#addAddrs'), '');

  const [add] = sentTo('/addresses/add');
  assert.equal(add.method(), 'POST');
  assert.deepEqual(add.postDataJSON(), { addresses: [A, A, B] });

  for (const row of await rows()) assert.deepEqual(row.buttons, ['danger:删除']);
  const removeColour = await rowButton(A).evaluate((b) => getComputedStyle(b).backgroundColor);
  assert.equal(removeColour, 'rgb(204, 0, 0)');
  assert.deepEqual((await apiGet('/addresses')).data.addresses.sort(), [A, B].sort());
});

test('an address holding markup is listed literally and never run', async () => {
  await page.fill('#addAddrs', MARKUP);
  await button('添加').click();
  assert.equal(await waitMsg('addMsg', '已添加 1 个'), 'msg');
  await waitListed([A, B, MARKUP]);
  assert.equal(await page.$$eval('#addrList img', (imgs) => imgs.length), 0);

  // Again as the page draws it on opening.
  await openAdmin();
  await waitListed([A, B, MARKUP]);
  assert.equal(await page.$$eval('#addrList img', (imgs) => imgs.length), 0);
  assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0);
  assert.deepEqual(dialogs, []);
});

test('escapeHtml gives markup that displays exactly the text', async () => {
  const cases = ['<img src=x onerror=alert(1)>', `a&b "c" 'd'`, '&lt;', '普通'];
  for (const text of cases) {
    const shown = await page.evaluate((t) => {
      const probe = document.createElement('div');
      probe.innerHTML = escapeHtml(t);
      return { text: probe.textContent, elements: probe.children.length };
    }, text);
    assert.deepEqual(shown, { text, elements: 0 }, text);
  }
});

test('删除 on a row removes that address alone: 已删除 and the list reloads', async () => {
  await rowButton(B).click();
  assert.equal(await waitMsg('addrMsg', '已删除'), 'msg');
  await waitListed([A, MARKUP]);
  const [remove] = sentTo('/addresses/remove');
  assert.deepEqual(remove.postDataJSON(), { addresses: [B] });
  assert.deepEqual((await apiGet('/addresses')).data.addresses.sort(), [A, MARKUP].sort());

  await mkdir(artifacts, { recursive: true });
  await page.mouse.move(0, 0);  // no hover colour in the picture
  await page.screenshot({ path: path.join(artifacts, 'admin.png'), fullPage: true });
});

test('refused and failed requests', async (t) => {
  // What the API answers in place of the real service, and what the action's
  // message line then shows (null: the action stops silently, keeping state).
  const answers = [
    { name: 'ok false with a message', fulfill: { status: 200, body: '{"data":null,"msg":"redis error","ok":false}\n' }, msg: 'redis error' },
    { name: 'ok false, empty message, status 500', fulfill: { status: 500, body: '{"data":null,"msg":"","ok":false}\n' }, msg: '失败' },
    { name: 'message holding markup', fulfill: { status: 200, body: '{"data":null,"msg":"\\u003cb\\u003eno\\u003c/b\\u003e","ok":false}' }, msg: '<b>no</b>' },
    { name: 'answer not JSON', fulfill: { status: 502, body: '<html>bad gateway</html>' }, msg: null },
    { name: 'network failure', abort: true, msg: null },
  ];
  const actions = [
    { name: 'save', path: '/config/callback', msgId: 'webhookMsg', prepare: () => page.fill('#webhook', 'https://kept.example/webhook'), run: () => page.evaluate(() => saveWebhook()) },
    { name: 'add', path: '/addresses/add', msgId: 'addMsg', prepare: () => page.fill('#addAddrs', B), run: () => page.evaluate(() => addAddresses()) },
    { name: 'remove', path: '/addresses/remove', msgId: 'addrMsg', prepare: async () => {}, run: () => page.evaluate((a) => removeOne(a), A) },
  ];
  const routed = (p) => origin + p;  // a glob without wildcards: that URL exactly
  await page.evaluate(() => loadAddresses());
  await waitListed([A, MARKUP]);
  const rowsBefore = await rows();

  for (const action of actions) {
    for (const answer of answers) {
      await t.test(`${action.name}: ${answer.name}`, async () => {
        await action.prepare();
        await page.evaluate((id) => show(document.getElementById(id), 'earlier', false), action.msgId);
        const handler = (route) => (answer.abort ? route.abort() : route.fulfill({ contentType: 'application/json', ...answer.fulfill }));
        await page.route(routed(action.path), handler);
        try {
          await action.run();
        } finally {
          await page.unroute(routed(action.path), handler);
        }
        const line = await page.$eval('#' + action.msgId, (el) => ({ text: el.textContent, cls: el.className, elements: el.children.length }));
        if (answer.msg === null) {
          assert.deepEqual(line, { text: 'earlier', cls: 'msg', elements: 0 });
        } else {
          assert.deepEqual(line, { text: answer.msg, cls: 'msg err', elements: 0 });
        }
        // Nothing else changed: input kept, list not reloaded.
        if (action.name === 'save') assert.equal(await page.inputValue('#webhook'), 'https://kept.example/webhook');
        if (action.name === 'add') assert.equal(await page.inputValue('#addAddrs'), B);
        assert.deepEqual(await rows(), rowsBefore);
      });
    }
  }

  for (const answer of answers.filter((a) => a.msg === null)) {
    await t.test(`reloading the list: ${answer.name} keeps the former rows`, async () => {
      const handler = (route) => (answer.abort ? route.abort() : route.fulfill(answer.fulfill));
      await page.route(routed('/addresses'), handler);
      try {
        await page.evaluate(() => loadAddresses());
      } finally {
        await page.unroute(routed('/addresses'), handler);
      }
      assert.deepEqual(await rows(), rowsBefore);
    });
  }

  const empties = [
    { name: 'addresses null', body: '{"data":{"addresses":null},"msg":"ok","ok":true}' },
    { name: 'ok false', body: '{"data":null,"msg":"redis error","ok":false}' },
  ];
  for (const empty of empties) {
    await t.test(`reloading the list: ${empty.name} shows 暂无`, async () => {
      const handler = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: empty.body });
      await page.route(routed('/addresses'), handler);
      try {
        await page.evaluate(() => loadAddresses());
      } finally {
        await page.unroute(routed('/addresses'), handler);
      }
      assert.deepEqual(await rows(), [{ addr: null, text: '暂无', buttons: [] }]);
      assert.equal(await page.textContent('#addrMsg'), 'earlier');
    });
  }

  await page.fill('#addAddrs', '');
  await page.evaluate(() => loadAddresses());
  await waitListed([A, MARKUP]);
});

test('saving a URL with spaces around it stores it trimmed', async () => {
  const url = 'https://hooks.example.com/pay/webhook?a=1&b=2';
  await page.fill('#webhook', `  ${url} \t `);
  await clearMsg('webhookMsg');
  await button('保存').click();
  assert.equal(await waitMsg('webhookMsg', '已保存'), 'msg');
  assert.deepEqual(sentTo('/config/callback').filter((r) => r.method() === 'POST').at(-1).postDataJSON(),
    { callback_url: url });
  assert.equal((await apiGet('/config/callback')).data.callback_url, url);

  await openAdmin();
  await page.waitForFunction((u) => document.getElementById('webhook').value === u, url, { timeout: 5000 });
});

test('saving an empty input deletes the stored URL: 已保存', async () => {
  await page.fill('#webhook', '');
  await clearMsg('webhookMsg');
  await button('保存').click();
  assert.equal(await waitMsg('webhookMsg', '已保存'), 'msg');
  assert.equal((await apiGet('/config/callback')).data.callback_url, '');

  await openAdmin();
  assert.equal(await page.inputValue('#webhook'), '');
});

test('every request went to the page origin, the API calls as JSON', async () => {
  assert.ok(requests.length > 0);
  const apiPaths = ['/config/callback', '/addresses', '/addresses/add', '/addresses/remove'];
  for (const r of requests) {
    const url = new URL(r.url());
    assert.equal(url.origin, origin, r.url());
    if (apiPaths.includes(url.pathname)) {
      const headers = await r.allHeaders();
      assert.equal(headers['content-type'], 'application/json', `${r.method()} ${r.url()}`);
    }
  }
  assert.deepEqual(dialogs, []);
});
