// The admin console in a real browser: a private redis-server, the built
// service in front of it with a TronGrid stand-in and a webhook receiver,
// and headless Chromium clicking through the page.
//
//   VOSTREL_BINARY  the service to run (default: ../../build/vostrel from here)
//   CHROMIUM        the browser (default: chromium on PATH)
//
// Run from the repository root after building and `npm install` here:
//   node --test tests/browser/
//
// The tests run in file order and share one page: each step builds on the
// state the one before it left. Screenshots go to browser-screenshots/ beside
// the binary (VOSTREL_SCREENSHOTS changes that).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdir, mkdtemp, rm } from 'node:fs/promises';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import {
  eventually, findChromium, freePort, redisCommand, sleep, startProcess, startReceiver, startRedis,
  startTronGrid, stopProcess, waitUntilUp,
} from './support.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const binary = path.resolve(process.env.VOSTREL_BINARY || path.join(here, '../../build/vostrel'));
const artifacts = path.resolve(process.env.VOSTREL_SCREENSHOTS || path.join(path.dirname(binary), 'browser-screenshots'));

const A = 'TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE';
const B = 'TYASr5UV6HEcXatwdFQfmLVUqQQQMUxHLS';
const SENDER = 'TUyZxjCFLy17zYjP2my8BB9Nb8KnTM1sQk';
// Real base58check addresses, for the tests of the wide layout.
const C = 'TEiWWcapjRwwMAUfJqhMe97qb7suKTvkXD';
const D = 'TLCqDmaRcP7stGwY86xovWCQSbLHj2Gw9P';
const E = 'TKzAE5TaeuaXHDirsaBT4V7Y3JZVMt6rQ7';
const WIDTH = 1400;  // the window of the shared page
const MARKUP = '<img src=x onerror=alert(1)>';
const REFRESH_MS = 400;  // the page's refresh period in this test (10 s by default)
const TOKEN = 'tok-3f9a<&>"';
const TRONSCAN = 'https://tronscan.org/#/transaction/';
const CJK = /[\u3000-\u303f\u3400-\u9fff\uff00-\uffef]/;

let tmpDir;
let redis;
let trongrid;
let receiver;
let service;
let browser;
let page;
let origin;
const dialogs = [];
const requests = [];
const pageErrors = [];  // script errors and console errors (a refused policy shows there)

// The service on a free loopback port over the shared redis-server, polling
// the stand-in every 300 ms (no daily quota: at that interval any quota
// would be projected over, and the strip would rightly say so).
async function startService(extraEnv = {}) {
  const port = await freePort();
  const env = {
    ...process.env,
    REDIS_ADDR: redis.socket,
    PORT: `127.0.0.1:${port}`,
    TRONGRID_URL: trongrid.baseUrl,
    POLL_INTERVAL: '300ms',
    TRONGRID_DAILY_QUOTA: '0',
    NOTIFY_STREAM: 'orders',
    ...extraEnv,
  };
  for (const name of ['CALLBACK_URL', 'API_TOKEN', 'METRICS_TOKEN', 'EXPLORER_TX_URL', 'http_proxy',
    'https_proxy', 'all_proxy', 'HTTP_PROXY', 'HTTPS_PROXY', 'ALL_PROXY']) {
    if (!(name in extraEnv)) delete env[name];
  }
  const proc = startProcess(binary, [], env);
  const at = `http://127.0.0.1:${port}`;
  await waitUntilUp(`service ${binary}`, proc, async () => (await fetch(at + '/admin')).status === 200);
  return { proc, origin: at };
}

// Reads the service's API directly, beside the page.
async function apiGet(p) {
  const res = await fetch(origin + p);
  return res.json();
}

async function apiPost(p, body) {
  const res = await fetch(origin + p, { method: 'POST', body: JSON.stringify(body) });
  return res.json();
}

async function openAdmin() {
  const loaded = Promise.all([
    page.waitForResponse((r) => r.url() === origin + '/config/callback'),
    page.waitForResponse((r) => r.url() === origin + '/addresses'),
  ]);
  await page.goto(`${origin}/admin?refresh=${REFRESH_MS}`);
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

// The payments table as shown: one record per row.
function paymentRows() {
  return page.$$eval('#payBody tr', (trs) => trs.map((tr) => {
    const cells = [...tr.querySelectorAll('td')];
    const link = tr.querySelector('a');
    return {
      cells: cells.map((c) => c.textContent),
      title: tr.querySelector('td.tx')?.title,
      titles: [...tr.querySelectorAll('td.id')].map((c) => c.title),
      href: link ? link.getAttribute('href') : null,
      elements: cells.reduce((n, c) => n + c.querySelectorAll('*').length, 0),
    };
  }));
}

// The failed deliveries as shown: one record per row.
function failedRows() {
  return page.$$eval('#failedBody tr', (trs) => trs.map((tr) => ({
    cells: [...tr.querySelectorAll('td')].map((c) => c.textContent),
    titles: [...tr.querySelectorAll('td.id')].map((c) => c.title),
    buttons: [...tr.querySelectorAll('td.resend button')].map((b) => b.textContent),
    elements: [...tr.querySelectorAll('td')].reduce((n, c) => n + c.querySelectorAll('*').length, 0),
  })));
}

// A text cut to its ends as the page cuts ids.
function middle(text, head, tail) {
  const chars = Array.from(text);
  return chars.length > head + tail + 1 ? chars.slice(0, head).join('') + '…' + chars.slice(-tail).join('') : text;
}

// Local date and time as the page writes it.
function localTime(ms) {
  const d = new Date(ms);
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())} ` +
    `${p(d.getHours())}:${p(d.getMinutes())}:${p(d.getSeconds())}`;
}

function failedEntry({ txId, address, attempts, error, failedAt, value = '1.000000', blockTs = 1700000000000 }) {
  // Members in the failed list's (byte) order; the order object in field order.
  return JSON.stringify({
    address, attempts, error, failed_at: failedAt,
    order: { from: SENDER, to: address, value, tx_id: txId, block_ts: blockTs },
    tx_id: txId,
  });
}

before(async () => {
  tmpDir = await mkdtemp(path.join(os.tmpdir(), 'vostrel-browser-'));
  redis = await startRedis(tmpDir);
  trongrid = await startTronGrid();
  receiver = await startReceiver();
  service = await startService();
  origin = service.origin;

  const args = ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run',
    '--disable-background-networking', '--disable-component-update', '--disable-sync'];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  browser = await chromium.launch({ executablePath: findChromium(), args });
  page = await browser.newPage({ viewport: { width: WIDTH, height: 900 } });
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.dismiss().catch(() => {});
  });
  page.on('request', (r) => requests.push(r));
  page.on('pageerror', (e) => pageErrors.push(String(e)));
  page.on('console', (m) => {
    // A failed fetch while Redis or the service is down is logged too; only
    // policy refusals and script errors count.
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) pageErrors.push(m.text());
  });
}, { timeout: 60000 });

after(async () => {
  await browser?.close().catch(() => {});
  await stopProcess(service?.proc);
  await stopProcess(redis?.proc);
  await trongrid?.close();
  await receiver?.close();
  if (tmpDir) await rm(tmpDir, { recursive: true, force: true });
});

test('opening with nothing stored: empty URL input and the one row 暂无', async () => {
  await openAdmin();
  assert.equal(await page.title(), 'Vostrel 管理');
  assert.equal(await page.$eval('html', (e) => e.lang), 'zh-CN');
  assert.equal(await page.textContent('h1'), 'Vostrel 管理后台');
  assert.deepEqual(await page.$$eval('section h2', (hs) => hs.map((h) => h.textContent)),
    ['Webhook 回调地址', '添加收款地址', '当前监听地址', '失败的回调', '最近收款']);
  assert.deepEqual(await page.$$eval('section button', (bs) => bs.map((b) => b.textContent)),
    ['保存', '添加', '刷新', '全部重发', '较新', '较旧']);
  assert.equal(await page.inputValue('#webhook'), '');
  assert.match(await page.getAttribute('#webhook', 'placeholder'), /^https?:\/\/[^/]+\/webhook$/);
  assert.equal(await page.getAttribute('#addAddrs', 'placeholder'), '每行一个 TRC20 地址');
  assert.deepEqual(await rows(), [{ addr: null, text: '暂无', buttons: [] }]);
  for (const id of ['webhookMsg', 'addMsg', 'addrMsg']) {
    assert.equal(await page.textContent('#' + id), '', id);
  }

  // The page takes the window's width, centred; the three cards share one row.
  const box = await page.$eval('main', (m) => {
    const r = m.getBoundingClientRect();
    return { width: r.width, left: r.left, right: window.innerWidth - r.right };
  });
  assert.ok(box.width >= WIDTH - 40, `page width ${box.width} of ${WIDTH}`);
  assert.ok(Math.abs(box.left - box.right) <= 1, `page not centred: ${box.left} / ${box.right}`);
  const cardTops = await page.$$eval('.cards > section', (cs) => cs.map((c) => Math.round(c.getBoundingClientRect().top)));
  assert.equal(cardTops.length, 3);
  assert.equal(new Set(cardTops).size, 1, `cards not in one row: ${cardTops}`);

  // The page keeps to what a hash-based Content-Security-Policy allows: one
  // inline script, one inline style, no inline handlers or style attributes.
  const inline = await page.evaluate(() => ({
    scripts: document.querySelectorAll('script').length,
    externalScripts: document.querySelectorAll('script[src]').length,
    styles: document.querySelectorAll('style').length,
    links: document.querySelectorAll('link').length,
    styleAttrs: document.querySelectorAll('[style]').length,
    handlers: [...document.querySelectorAll('*')].filter((e) =>
      [...e.attributes].some((a) => a.name.startsWith('on'))).length,
  }));
  assert.deepEqual(inline, { scripts: 1, externalScripts: 0, styles: 1, links: 0, styleAttrs: 0, handlers: 0 });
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
  assert.equal(await page.$$eval('#addrList li.invalid', (l) => l.length), 0);
});

test('invalid address lines are refused on the page with their reasons', async () => {
  const lines = [
    { text: 'TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLS', reason: '应为 34 个字符，实为 33 个' },
    { text: 'AQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE', reason: '应以 T 开头' },
    { text: 'TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbL0E', reason: '含有 Base58 以外的字符 “0”' },
    { text: 'TZJozAg1ruapycCicgz31GxvYJ1G1qELV7', reason: '版本字节为 0x42，应为 0x41' },
    { text: 'TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSF', reason: '校验和不符' },
    { text: MARKUP, reason: '应为 34 个字符，实为 28 个' },
  ];
  const before = sentTo('/addresses/add').length;
  await page.fill('#addAddrs', [lines[0].text, A, '', ...lines.slice(1).map((l) => `  ${l.text} `)].join('\n'));
  await clearMsg('addMsg');
  await button('添加').click();
  assert.equal(await waitMsg('addMsg', '已添加 1 个'), 'msg');
  // Only the valid line went out; the refused ones stay in the box.
  const sent = sentTo('/addresses/add');
  assert.equal(sent.length, before + 1);
  assert.deepEqual(sent.at(-1).postDataJSON(), { addresses: [A] });
  assert.equal(await page.inputValue('#addAddrs'), lines.map((l) => l.text).join('\n'));

  const listed = await page.$$eval('#addCheck li', (lis) => lis.map((li) => ({
    text: li.textContent,
    addr: li.querySelector('.addr').textContent,
    colour: getComputedStyle(li).color,
    elements: li.querySelectorAll('img, script, b').length,
  })));
  const lineNumbers = [1, 4, 5, 6, 7, 8];
  assert.deepEqual(listed, lines.map((l, i) => ({
    text: `第 ${lineNumbers[i]} 行：${l.text} — ${l.reason}`,
    addr: l.text,
    colour: 'rgb(204, 0, 0)',
    elements: 0,
  })));

  // Nothing valid left: nothing is sent.
  await clearMsg('addMsg');
  await button('添加').click();
  assert.equal(await waitMsg('addMsg', '没有可添加的有效地址'), 'msg err');
  assert.equal(sentTo('/addresses/add').length, before + 1);
  assert.equal(await page.$$eval('#addCheck li', (l) => l.length), lines.length);
  await page.fill('#addAddrs', '');
  assert.deepEqual(dialogs, []);
});

test('an address holding markup is listed literally, marked invalid and never run', async () => {
  // The API refuses it too; one stored before addresses were checked on the
  // way in is still listed, and drawn as text.
  assert.deepEqual(await apiPost('/addresses/add', { addresses: [MARKUP] }),
    { data: null, msg: `not a TRON address: "${MARKUP}"`, ok: false });
  await redisCommand(redis.socket, 'SADD', 'vostrel:addresses', MARKUP);
  await page.evaluate(() => loadAddresses());
  await waitListed([A, B, MARKUP]);
  assert.equal(await page.$$eval('#addrList img', (imgs) => imgs.length), 0);

  // Again as the page draws it on opening.
  await openAdmin();
  await waitListed([A, B, MARKUP]);
  assert.equal(await page.$$eval('#addrList img', (imgs) => imgs.length), 0);
  assert.equal(await page.$$eval('img', (imgs) => imgs.length), 0);
  const marked = await page.$$eval('#addrList li.invalid', (lis) => lis.map((li) => ({
    addr: li.querySelector('.addr').textContent,
    mark: li.querySelector('.bad-addr').textContent,
  })));
  assert.deepEqual(marked, [{ addr: MARKUP, mark: '地址无效：应为 34 个字符，实为 28 个' }]);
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

test('the address check: SHA-256 agrees with crypto.subtle, and each kind of fault is named', async () => {
  const mismatches = await page.evaluate(async () => {
    const bad = [];
    for (const n of [0, 1, 3, 55, 56, 63, 64, 65, 119, 120, 1000]) {
      const bytes = new Uint8Array(n);
      crypto.getRandomValues(bytes);
      const want = new Uint8Array(await crypto.subtle.digest('SHA-256', bytes));
      if (want.join() !== sha256(bytes).join()) bad.push(n);
    }
    return bad;
  });
  assert.deepEqual(mismatches, []);
  const cases = [
    [A, null],
    [B, null],
    ['TR7NHqjeKQxGTCi8q8ZY4pL8otSzgjLj6t', null],
    ['T9yD14Nj9j7xAB4dbGeiX9h8unkKHxuWwb', null],  // version byte, twenty zero bytes
    ['', ['reasonLength', 0]],
    ['T'.repeat(35), ['reasonLength', 35]],
    ['TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSé', ['reasonChar', 'é']],
    ['TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLIE', ['reasonChar', 'I']],
    ['TQn9Y2khEsLJW1ChVWFMSMeRDow5KcblSE', ['reasonChar', 'l']],
    ['TZJozAg1ruapycCicgz31GxvYJ1G1qELV7', ['reasonVersion', '42']],
    ['TQn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSF', ['reasonChecksum']],
    ['1Qn9Y2khEsLJW1ChVWFMSMeRDow5KcbLSE', ['reasonPrefix']],
  ];
  for (const [address, want] of cases) {
    assert.deepEqual(await page.evaluate((a) => addressProblem(a), address), want, address);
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
    { name: 'ok false with a message', fulfill: { status: 200, body: '{"data":null,"msg":"redis error","ok":false}\n' }, msg: 'Redis 错误' },
    { name: 'ok false, empty message, status 500', fulfill: { status: 500, body: '{"data":null,"msg":"","ok":false}\n' }, msg: '失败' },
    { name: 'message holding markup', fulfill: { status: 200, body: '{"data":null,"msg":"\\u003cb\\u003eno\\u003c/b\\u003e","ok":false}' }, msg: '失败：<b>no</b>' },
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

  // An empty list reads 暂无; a list Redis could not give reads 不可用, with the error.
  const empties = [
    { name: 'addresses null', body: '{"data":{"addresses":null},"msg":"ok","ok":true}', text: '暂无', msg: 'earlier' },
    { name: 'ok false', body: '{"data":null,"msg":"redis error","ok":false}', text: '不可用', msg: 'Redis 错误' },
  ];
  for (const empty of empties) {
    await t.test(`reloading the list: ${empty.name} shows ${empty.text}`, async () => {
      await page.evaluate(() => show(document.getElementById('addrMsg'), 'earlier', false));
      const handler = (route) => route.fulfill({ status: 200, contentType: 'application/json', body: empty.body });
      await page.route(routed('/addresses'), handler);
      try {
        await page.evaluate(() => loadAddresses());
      } finally {
        await page.unroute(routed('/addresses'), handler);
      }
      assert.deepEqual(await rows(), [{ addr: null, text: empty.text, buttons: [] }]);
      assert.equal(await page.textContent('#addrMsg'), empty.msg);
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


test('a payment announced through the TronGrid stand-in shows in the table within one refresh, linked', async () => {
  assert.deepEqual(await apiPost('/config/callback', { callback_url: receiver.url }),
    { data: { callback_url: receiver.url }, msg: 'ok', ok: true });
  const blockTs = Date.now() - 60000;
  const txId = 'a1b2c3d4'.repeat(8);
  trongrid.addTransfer({ txId, from: SENDER, to: A, value: '25000000', blockTs });
  // Announced: the stream entry is there.
  await eventually('the payment announced', async () => (await redis.command('XLEN', 'orders')) === 1);
  // The per-transfer step keeps it on the recent list the table is drawn from.
  const recent = await redis.command('LRANGE', 'vostrel:recent', '0', '-1');
  assert.equal(recent.length, 1);
  assert.equal(JSON.parse(recent[0]).order.tx_id, txId);
  const listedAt = Date.now();
  await page.waitForFunction((id) => [...document.querySelectorAll('#payBody td.tx')].some((td) => td.title === id),
    txId, { timeout: REFRESH_MS * 2 + 1000 });
  assert.ok(Date.now() - listedAt <= REFRESH_MS * 2 + 1000);
  assert.deepEqual((await paymentRows())[0], {
    cells: [localTime(blockTs), 'TQn9Y2…KcbLSE', 'TUyZxj…TM1sQk', '25.000000', 'a1b2c3d4a1…a1b2c3d4'],
    title: txId,
    titles: [A, SENDER, txId],
    href: TRONSCAN + txId,
    elements: 6,
  });
  const link = await page.$eval('#payBody a', (a) => ({ target: a.target, rel: a.rel }));
  assert.deepEqual(link, { target: '_blank', rel: 'noopener noreferrer' });
});

test('hostile payments render as text, and the link keeps the id inside the explorer URL', async () => {
  const hostile = [
    { address: MARKUP, order: { from: '<script>alert(2)</script>', to: MARKUP, value: '1<b>0</b>', tx_id: `x" onmouseover="alert(3)'&<i>`, block_ts: 1700000000000 } },
    { address: A, order: { from: SENDER, to: A, value: '2.000000', tx_id: 'javascript:alert(4)', block_ts: 1700000001000 } },
  ];
  for (const p of hostile) await redis.command('LPUSH', 'vostrel:recent', JSON.stringify(p));
  await page.waitForFunction(() => document.querySelectorAll('#payBody tr').length >= 2 &&
    document.querySelector('#payBody td.tx').textContent === 'javascript:alert(4)', null, { timeout: REFRESH_MS * 2 + 1000 });
  const [first, second] = await paymentRows();
  // Each cell holds its text and nothing else: the link or text of an id, and its copy button.
  assert.deepEqual(first, {
    cells: [localTime(1700000001000), 'TQn9Y2…KcbLSE', 'TUyZxj…TM1sQk', '2.000000', 'javascript:alert(4)'],
    title: 'javascript:alert(4)',
    titles: [A, SENDER, 'javascript:alert(4)'],
    href: TRONSCAN + 'javascript%3Aalert(4)',
    elements: 6,
  });
  assert.deepEqual(second, {
    cells: [localTime(1700000000000), '<img s…rt(1)>', '<scrip…cript>', '1<b>0</b>', `x" onmouse…(3)'&<i>`],
    title: `x" onmouseover="alert(3)'&<i>`,
    titles: [MARKUP, '<script>alert(2)</script>', `x" onmouseover="alert(3)'&<i>`],
    href: TRONSCAN + encodeURIComponent(`x" onmouseover="alert(3)'&<i>`),
    elements: 6,
  });
  assert.equal(await page.$$eval('#payBody img, #payBody script, #payBody b, #payBody i', (e) => e.length), 0);
  assert.deepEqual(dialogs, []);
});

test('the live parts refresh every 10 s by default, and only while the page is visible', async () => {
  const other = await browser.newPage();
  try {
    await other.goto(`${origin}/admin`);
    assert.equal(await other.evaluate(() => REFRESH_MS), 10000);
  } finally {
    await other.close();
  }

  const count = () => sentTo('/payments').length;
  const setVisibility = (state) => page.evaluate((v) => {
    Object.defineProperty(document, 'visibilityState', { value: v, configurable: true });
    document.dispatchEvent(new Event('visibilitychange'));
  }, state);
  await setVisibility('hidden');
  await sleep(REFRESH_MS / 2);
  const hiddenAt = count();
  await sleep(REFRESH_MS * 3);
  assert.equal(count(), hiddenAt, 'refreshed while hidden');
  await setVisibility('visible');
  // Back in view: at once, not a period later.
  await eventually('a refresh on return', () => count() > hiddenAt, REFRESH_MS / 2);
  await sleep(REFRESH_MS * 3);
  assert.ok(count() >= hiddenAt + 3, `${count() - hiddenAt} refreshes in three periods`);
});

test('EXPLORER_TX_URL=off shows the ids without links', async () => {
  const plain = await startService({ EXPLORER_TX_URL: 'off' });
  const other = await browser.newPage();
  try {
    await other.goto(`${plain.origin}/admin?refresh=${REFRESH_MS}`);
    await other.waitForFunction(() => document.querySelectorAll('#payBody td.tx').length >= 2, null, { timeout: 5000 });
    assert.equal(await other.$$eval('#payBody a', (a) => a.length), 0);
    assert.equal(await other.$eval('#payBody td.tx', (td) => td.textContent), 'javascript:alert(4)');
  } finally {
    await other.close();
    await stopProcess(plain.proc);
  }
});

test('a failed delivery shows, resend puts it back on the queue, and it is delivered', async () => {
  receiver.answerWith(500);
  const txId = 'b7'.repeat(32);
  const blockTs = Date.now() - 30000;
  trongrid.addTransfer({ txId, from: SENDER, to: A, value: '7500000', blockTs });
  const entry = await eventually('the delivery on the failed list', async () =>
    (await redis.command('LRANGE', 'vostrel:deliveries:failed', '0', '-1')).map((e) => JSON.parse(e)).find((e) => e.tx_id === txId));
  const row = page.locator('#failedBody tr').filter({ has: page.locator(`td.failed-tx[title="${txId}"]`) });
  await row.waitFor({ timeout: REFRESH_MS * 2 + 1000 });
  assert.deepEqual(await row.evaluate((tr) => [...tr.querySelectorAll('td')].map((c) => c.textContent)),
    [localTime(entry.failed_at), 'b7b7b7b7b7…b7b7b7b7', 'TQn9Y2…KcbLSE', '7.500000', String(entry.attempts),
      entry.error, '重发']);
  assert.match(entry.error, /500/);

  receiver.answerWith(200);
  const postsBefore = receiver.received.length;
  await clearMsg('failedMsg');
  await row.getByRole('button', { name: '重发' }).click();
  assert.equal(await waitMsg('failedMsg', '已重发 1 个'), 'msg');
  assert.deepEqual(sentTo('/deliveries/resend').at(-1).postDataJSON(), { tx_ids: [txId] });
  await row.waitFor({ state: 'detached', timeout: 5000 });

  const delivered = await eventually('the resent delivery posted', () =>
    receiver.received.slice(postsBefore).find((r) => r.headers['x-vostrel-delivery'] === `${txId}:${A}`));
  assert.deepEqual(JSON.parse(delivered.body), {
    address: A, event: 'usdt.received',
    order: { from: SENDER, to: A, value: '7.500000', tx_id: txId, block_ts: blockTs },
  });
  await eventually('the queue drained', async () => (await redis.command('XLEN', 'vostrel:deliveries')) === 0);
  assert.equal((await redis.command('LRANGE', 'vostrel:deliveries:failed', '0', '-1')).filter((e) => e.includes(txId)).length, 0);
});

test('hostile failed deliveries render as text', async () => {
  const failedAt = Date.now() - 5000;
  const plain = { txId: 'f'.repeat(64), address: A, attempts: 3, error: 'status 502', failedAt };
  const hostile = {
    txId: '<img src=x onerror=alert(5)>', address: MARKUP, attempts: 1,
    error: '<script>alert(6)</script> & "refused"', failedAt: failedAt + 1000,
  };
  await redis.command('LPUSH', 'vostrel:deliveries:failed', failedEntry(plain));
  await redis.command('LPUSH', 'vostrel:deliveries:failed', failedEntry(hostile));
  await page.waitForFunction(() => document.querySelectorAll('#failedBody td.failed-tx').length === 2, null,
    { timeout: REFRESH_MS * 2 + 1000 });
  // Each cell its text alone: an id's short text and copy button, the resend button.
  assert.deepEqual(await failedRows(), [
    {
      cells: [localTime(hostile.failedAt), middle(hostile.txId, 10, 8), middle(MARKUP, 6, 6), '1.000000', '1',
        hostile.error, '重发'],
      titles: [hostile.txId, MARKUP],
      buttons: ['重发'],
      elements: 5,
    },
    {
      cells: [localTime(failedAt), 'ffffffffff…ffffffff', 'TQn9Y2…KcbLSE', '1.000000', '3', 'status 502', '重发'],
      titles: [plain.txId, A],
      buttons: ['重发'],
      elements: 5,
    },
  ]);
  assert.equal(await page.$$eval('#failedBody img, #failedBody script', (e) => e.length), 0);
  assert.match(await page.textContent('#queueInfo'), /^待发送 \d+ 个 · 等待重试 0 个 · 失败 2 个$/);
  assert.deepEqual(dialogs, []);
});

test('resend all puts every listed failure back', async () => {
  await redis.command('LPUSH', 'vostrel:deliveries:failed', failedEntry({
    txId: 'e'.repeat(64), address: A, attempts: 2, error: 'timeout', failedAt: Date.now(),
  }));
  await page.waitForFunction(() => document.querySelectorAll('#failedBody td.failed-tx').length === 3, null, { timeout: 5000 });
  await clearMsg('failedMsg');
  await button('全部重发').click();
  assert.equal(await waitMsg('failedMsg', '已重发 3 个'), 'msg');
  assert.deepEqual(sentTo('/deliveries/resend').at(-1).postDataJSON(),
    { tx_ids: ['e'.repeat(64), '<img src=x onerror=alert(5)>', 'f'.repeat(64)] });
  await page.waitForFunction(() => document.querySelector('#failedBody td.empty')?.textContent === '暂无', null, { timeout: 5000 });
  assert.equal(await page.$eval('#resendAllBtn', (b) => b.disabled), true);
  assert.equal(await redis.command('LLEN', 'vostrel:deliveries:failed'), 0);
});

// The payment of the paging test numbered n (1: the oldest of them).
function pagedTx(n) {
  return String(n).padStart(4, '0') + 'c0ffee'.repeat(10);
}

test('paging through GET /payments?before reaches the 120th payment', async () => {
  const blockTs = Date.now() - 3600000;
  for (let n = 1; n <= 120; n++) {
    const to = [C, D, E][n % 3];
    await redis.command('LPUSH', 'vostrel:recent', JSON.stringify({
      address: to, order: { from: SENDER, to, value: `${n}.${String(n * 7 % 1000000).padStart(6, '0')}`, tx_id: pagedTx(n), block_ts: blockTs + n * 1000 },
    }));
  }
  // The 120th newest of the whole list is the first of them.
  const newest = await redis.command('LRANGE', 'vostrel:recent', '0', '119');
  assert.equal(JSON.parse(newest[119]).order.tx_id, pagedTx(1));
  const titles = () => page.$$eval('#payBody td.tx', (tds) => tds.map((td) => td.title));
  await page.waitForFunction((id) => document.querySelector('#payBody td.tx')?.title === id, pagedTx(120),
    { timeout: REFRESH_MS * 2 + 1000 });
  assert.equal((await titles()).length, 50);
  assert.equal(await page.textContent('#pageInfo'), '第 1 页 · 第 1–50 笔');
  assert.equal(await page.$eval('#newerBtn', (b) => b.disabled), true);

  const first = await apiGet('/payments');
  await button('较旧').click();
  await page.waitForFunction((id) => document.querySelector('#payBody td.tx')?.title === id, pagedTx(70), { timeout: 5000 });
  assert.equal(sentTo(`/payments?before=${first.data.next}`).length >= 1, true);
  assert.equal(await page.textContent('#pageInfo'), '第 2 页 · 第 51–100 笔');
  // Payments announced meanwhile do not move the page.
  const later = { address: C, order: { from: SENDER, to: C, value: '0.500000', tx_id: pagedTx(121), block_ts: blockTs + 121000 } };
  await redis.command('LPUSH', 'vostrel:recent', JSON.stringify(later));
  await button('较旧').click();
  await page.waitForFunction((id) => document.querySelector('#payBody td.tx')?.title === id, pagedTx(20), { timeout: 5000 });
  const third = await titles();
  assert.equal(third[19], pagedTx(1), 'the 120th payment on the third page');
  assert.ok(third.length > 20);
  assert.match(await page.textContent('#pageInfo'), new RegExp(`^第 3 页 · 第 101–${100 + third.length} 笔$`));

  await button('较新').click();
  await page.waitForFunction((id) => document.querySelector('#payBody td.tx')?.title === id, pagedTx(70), { timeout: 5000 });
  await button('较新').click();
  await page.waitForFunction((id) => document.querySelector('#payBody td.tx')?.title === id, pagedTx(121), { timeout: 5000 });
  assert.equal(await page.textContent('#pageInfo'), '第 1 页 · 第 1–50 笔');
});

test('the filter finds a payment by a prefix of its transaction, or by address, across every page', async () => {
  const filterTo = async (text, check) => {
    await page.fill('#payFilter', text);
    await page.waitForFunction(check, null, { timeout: 5000 });
  };
  // The oldest of the paging test's payments, far beyond the first page.
  const prefix = pagedTx(1).slice(0, 8);
  await filterTo(prefix, () => document.querySelectorAll('#payBody td.tx').length === 1);
  assert.deepEqual((await paymentRows()).map((r) => r.title), [pagedTx(1)]);
  assert.match(await page.textContent('#filterInfo'), /^筛选出 1 笔（在最近 \d+ 笔中）$/);
  // Any case, and the receiving address too.
  await filterTo(prefix.toUpperCase(), () => document.querySelectorAll('#payBody td.tx').length === 1);
  await filterTo(D, () => document.querySelectorAll('#payBody td.tx').length === 40);
  assert.deepEqual(new Set((await paymentRows()).map((r) => r.titles[0])), new Set([D]));
  await filterTo('no-such-payment', () => document.querySelector('#payBody td.empty')?.textContent === '暂无');
  assert.match(await page.textContent('#filterInfo'), /^筛选出 0 笔/);
  await filterTo('', () => document.querySelectorAll('#payBody td.tx').length === 50);
  assert.equal(await page.textContent('#filterInfo'), '');
});

test('at 1400 px the tables use the width; ids are cut in the middle, whole on hover and copyable; amounts align', async () => {
  const widths = await page.evaluate(() => ({
    window: window.innerWidth,
    payments: document.getElementById('payTable').getBoundingClientRect().width,
    failed: document.getElementById('failedTable').getBoundingClientRect().width,
  }));
  assert.equal(widths.window, WIDTH);
  assert.ok(widths.payments >= WIDTH - 80, `payments table ${widths.payments} px of ${WIDTH}`);
  assert.ok(widths.failed >= WIDTH - 80, `failed table ${widths.failed} px of ${WIDTH}`);
  // Every row one line high: no id breaks.
  const heights = await page.$$eval('#payBody tr', (trs) => trs.map((tr) => tr.getBoundingClientRect().height));
  assert.ok(Math.max(...heights) < 2 * Math.min(...heights), `row heights ${Math.min(...heights)}–${Math.max(...heights)}`);
  const cell = await page.$eval('#payBody tr td.addr', (td) => ({ text: td.textContent, title: td.title }));
  assert.equal(cell.text, middle(cell.title, 6, 6));
  assert.equal(cell.title.length, 34);

  // The amounts' right edges line up, under their heading's.
  const rights = await page.$$eval('#payTable th.amount, #payBody td.amount', (cells) => cells.map((c) => {
    const range = document.createRange();
    range.selectNodeContents(c);
    return Math.round(range.getBoundingClientRect().right);
  }));
  assert.ok(rights.length > 40);
  assert.ok(Math.max(...rights) - Math.min(...rights) <= 1, `amount edges ${Math.min(...rights)}–${Math.max(...rights)}`);

  // Copying gives the whole id.
  await page.context().grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
  const tx = await page.$eval('#payBody td.tx', (td) => td.title);
  await clearMsg('payMsg');
  await page.locator('#payBody td.tx button.copy').first().click();
  assert.equal(await waitMsg('payMsg', '已复制'), 'msg');
  assert.equal(await page.evaluate(() => navigator.clipboard.readText()), tx);
  const address = await page.$eval('#payBody td.from', (td) => td.title);
  await page.locator('#payBody td.from button.copy').first().click();
  await page.waitForFunction((a) => navigator.clipboard.readText().then((t) => t === a), address, { timeout: 5000 });
  assert.equal(await page.getAttribute('#payBody td.tx button.copy', 'aria-label'), '复制');
});

test('failed deliveries: their own section above the payments, with the amount and the retries pending', async () => {
  const failedAt = Date.now() - 2000;
  await redis.command('LPUSH', 'vostrel:deliveries:failed', failedEntry({
    txId: 'd'.repeat(64), address: E, attempts: 4, error: 'status 503', failedAt, value: '1234.567800',
  }));
  // Two retries due far in the future: waiting, never attempted in this test.
  await redis.command('ZADD', 'vostrel:deliveries:retry', '9000000000000', 'retry-a', '9000000000001', 'retry-b');
  await page.waitForFunction(() => /· 等待重试 2 个 · 失败 1 个$/.test(document.getElementById('queueInfo').textContent), null,
    { timeout: REFRESH_MS * 2 + 1000 });
  assert.match(await page.textContent('#queueInfo'), /^待发送 \d+ 个 · 等待重试 2 个 · 失败 1 个$/);
  assert.deepEqual((await failedRows())[0].cells,
    [localTime(failedAt), 'dddddddddd…dddddddd', 'TKzAE5…Mt6rQ7', '1234.567800', '4', 'status 503', '重发']);
  assert.deepEqual(await page.$$eval('#failedTable th', (ths) => ths.map((th) => th.textContent)),
    ['失败时间', '交易 ID', '收款地址', '金额 (USDT)', '尝试次数', '错误', '']);
  const tops = await page.evaluate(() => ['failedSection', 'paymentsSection'].map((id) =>
    document.getElementById(id).getBoundingClientRect().top));
  assert.ok(tops[0] < tops[1], 'failed deliveries above the payments');
});

test('the watched list is sorted; the header names the network, the scan mode and the version', async () => {
  assert.equal((await apiPost('/addresses/add', { addresses: [E, C, D] })).ok, true);
  await page.evaluate(() => loadAddresses());
  await waitListed([A, C, D, E, MARKUP]);
  const order = await page.$$eval('#addrList .addr', (as) => as.map((a) => a.textContent));
  assert.deepEqual(order, [MARKUP, C, E, D, A]);
  assert.equal((await apiPost('/addresses/remove', { addresses: [C, D, E] })).ok, true);
  await page.evaluate(() => loadAddresses());
  await waitListed([A, MARKUP]);
  // A pass over the two left, before the status strip's test counts them.
  await page.waitForFunction(() => / 2 个地址$/.test(document.querySelector('#status .pass')?.textContent || ''), null,
    { timeout: 5000 });

  const health = await (await fetch(origin + '/healthz')).json();
  assert.equal(health.network, new URL(trongrid.baseUrl).host);
  assert.equal(health.scan_mode, 'address');
  assert.match(health.version, /^\d+\.\d+\.\d+( \(git [0-9a-f]+\))?$/);
  const header = () => page.$$eval('#about span', (ss) => ss.map((s) => `${s.className}:${s.textContent}`));
  await page.waitForFunction(() => document.querySelectorAll('#about span').length === 3, null, { timeout: 5000 });
  assert.deepEqual(await header(), [`network test:网络：${health.network}`, 'mode:扫描模式：按地址',
    `version:版本 ${health.version}`]);
  // The networks TronGrid serves, by their names.
  for (const [network, shown, cls] of [['mainnet', '网络：主网', 'network'], ['Nile', '网络：Nile 测试网', 'network test'],
    ['Shasta', '网络：Shasta 测试网', 'network test']]) {
    const handler = async (route) => {
      const response = await route.fetch();
      const body = await response.json();
      await route.fulfill({ response, json: { ...body, network, scan_mode: 'contract' } });
    };
    // Routed until the refresh of the status draws it.
    await page.route(origin + '/healthz', handler);
    try {
      await page.waitForFunction((want) => [...document.querySelectorAll('#about span')].slice(0, 2)
        .map((e) => `${e.className}:${e.textContent}`).join('|') === want,
      `${cls}:${shown}|mode:扫描模式：按合约`, { timeout: 5000 });
    } finally {
      await page.unroute(origin + '/healthz', handler);
    }
  }
  await page.waitForFunction((want) => document.querySelector('#about .network')?.textContent === want,
    `网络：${health.network}`, { timeout: 5000 });
  assert.equal((await header())[1], 'mode:扫描模式：按地址');
});

test('the status strip shows health, the last pass, TronGrid failures, pauses and the queue', async () => {
  await page.waitForFunction(() => document.querySelector('#status .pass')?.textContent.startsWith('上次轮询 '), null,
    { timeout: 5000 });
  const strip = await page.$eval('#status', (s) => ({
    cls: s.className,
    items: [...s.children].map((c) => `${c.className}:${c.textContent}`),
  }));
  assert.equal(strip.cls, 'status');
  assert.equal(strip.items[0], 'state:运行正常');
  assert.equal(strip.items[1], 'redis:Redis 正常');
  assert.match(strip.items[2], /^pass:上次轮询 \d{4}-\d\d-\d\d \d\d:\d\d:\d\d · 用时 \d+ ms · 2 个地址$/);
  assert.match(strip.items[3], /^trongrid:TronGrid 失败 \d+ 次$/);
  assert.match(strip.items[4], /^pauses:限流暂停 \d+ 次$/);
  assert.match(strip.items[5], /^queue:回调队列 \d+ 个$/);
  // Then each component of /healthz, in its order, with its state.
  assert.deepEqual(strip.items.slice(6).map((i) => i.split(':')[0]),
    ['comp redis ok', 'comp trongrid ok', 'comp delivery ok', 'comp pass ok', 'comp quota ok',
      'comp delivery_settings ok']);
  assert.equal(strip.items[6], 'comp redis ok:Redis 正常');
  assert.equal(strip.items[7], 'comp trongrid ok:TronGrid 正常');
  assert.match(strip.items[8], /^comp delivery ok:回调投递 正常 · 失败 \d+ · 等待重试 \d+ · 最久排队 (无|\d+ 秒)$/);
  assert.match(strip.items[9], /^comp pass ok:轮询 正常 · (空闲|进行中 \d+\/\d+ 个地址)$/);
  // The strip sits above everything else.
  const top = await page.evaluate(() => document.querySelector('main').firstElementChild.id);
  assert.equal(top, 'status');
});

test('the status strip shows a waiting retry as waiting, and a degraded component with its reason', async () => {
  const handler = async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    const components = { ...body.components,
      trongrid: { status: 'degraded', reason: 'TronGrid rate limit: every request paused for another 12s', failing_ms: 0 },
      delivery: { status: 'ok', queued: 0, retry_waiting: 2, failed: 1, oldest_queued_ms: null } };
    await route.fulfill({ response, json: { ...body, status: 'degraded', components } });
  };
  await page.route(origin + '/healthz', handler);
  try {
    await page.waitForFunction(() => document.getElementById('status').className === 'status degraded', null,
      { timeout: 5000 });
    assert.equal(await page.$eval('#status .state', (e) => e.textContent), '运行降级');
    assert.equal(await page.$eval('#status .comp.delivery', (e) => e.textContent),
      '回调投递 正常 · 失败 1 · 等待重试 2 · 最久排队 无');
    assert.equal(await page.$eval('#status .comp.trongrid', (e) => e.className), 'comp trongrid degraded');
    assert.equal(await page.$eval('#status .comp.trongrid', (e) => e.textContent), 'TronGrid 降级');
    assert.equal(await page.getAttribute('#status .comp.trongrid', 'title'),
      'TronGrid rate limit: every request paused for another 12s');
    // 200 and degraded: still on its feet, not the red of a failure.
    const colour = await page.$eval('#status', (s) => getComputedStyle(s).backgroundColor);
    assert.equal(colour, 'rgb(255, 246, 214)');
  } finally {
    await page.unroute(origin + '/healthz', handler);
  }
  await page.waitForFunction(() => document.getElementById('status').className === 'status', null, { timeout: 5000 });
});

// Every text the page shows or announces, apart from the data in it.
function pageTexts(target, { skipStatus = false } = {}) {
  return target.evaluate((skip) => {
    const texts = [];
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    while (walker.nextNode()) {
      const node = walker.currentNode;
      if (node.parentElement.closest('script, style')) continue;
      if (skip && node.parentElement.closest('#status')) continue;
      const text = node.nodeValue.trim();
      if (text) texts.push(text);
    }
    for (const e of document.querySelectorAll('[placeholder]')) texts.push(`placeholder:${e.placeholder}`);
    for (const e of document.querySelectorAll('[aria-label]')) texts.push(`aria:${e.getAttribute('aria-label')}`);
    for (const e of document.querySelectorAll('[title]')) texts.push(`title:${e.title}`);
    texts.push(`document:${document.title}`, `lang:${document.documentElement.lang}`);
    return texts;
  }, skipStatus);
}

test('English: the switch changes every text, is remembered after a reload, and 中文 brings back each text', async () => {
  await show(page);
  // Live parts at rest, so that only the language differs between the views.
  await eventually('the delivery queue drained', async () => (await redis.command('XLEN', 'vostrel:deliveries')) === 0);
  await page.waitForFunction(() => /^待发送 0 个/.test(document.getElementById('queueInfo').textContent), null,
    { timeout: REFRESH_MS * 2 + 1000 });
  await clearMsg('webhookMsg');
  await button('保存').click();  // a message of the page's own, to see it switch
  await waitMsg('webhookMsg', '已保存');
  const chinese = await pageTexts(page, { skipStatus: true });
  assert.ok(chinese.includes('document:Vostrel 管理') && chinese.includes('lang:zh-CN'));
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(artifacts, 'admin-zh.png'), fullPage: true });

  await page.getByRole('button', { name: 'English', exact: true }).click();
  const english = await pageTexts(page);
  const withCjk = english.filter((s) => CJK.test(s) && s !== '中文');
  assert.deepEqual(withCjk, [], 'texts left in Chinese');
  assert.ok(english.includes('document:Vostrel Admin'));
  assert.ok(english.includes('lang:en'));
  assert.equal(await page.textContent('h1'), 'Vostrel Admin Console');
  assert.equal(await page.textContent('#webhookMsg'), 'Saved');
  assert.equal(await page.getAttribute('#addAddrs', 'placeholder'), 'One TRC20 address per line');
  assert.deepEqual(await page.$$eval('section h2', (hs) => hs.map((h) => h.textContent)),
    ['Webhook callback URL', 'Add receiving addresses', 'Watched addresses', 'Failed deliveries', 'Recent payments']);
  assert.equal(await page.$eval('#addrList li.invalid .bad-addr', (e) => e.textContent),
    'Invalid address: must be 34 characters, has 28');
  assert.equal(await page.$eval('#status .state', (e) => e.textContent), 'Healthy');
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(artifacts, 'admin-en.png'), fullPage: true });

  // Back to Chinese: every text as before, byte for byte.
  await page.getByRole('button', { name: '中文', exact: true }).click();
  assert.deepEqual(await pageTexts(page, { skipStatus: true }), chinese);

  // Remembered: a reload opens in the language chosen last.
  await page.getByRole('button', { name: 'English', exact: true }).click();
  await openAdmin();
  await show(page);
  assert.equal(await page.$eval('html', (e) => e.lang), 'en');
  assert.equal(await page.title(), 'Vostrel Admin');
  assert.deepEqual((await pageTexts(page)).filter((s) => CJK.test(s) && s !== '中文'), []);
  assert.equal(await page.evaluate(() => localStorage.getItem('vostrel.lang')), 'en');
  await page.getByRole('button', { name: '中文', exact: true }).click();
  await openAdmin();
  assert.equal(await page.$eval('html', (e) => e.lang), 'zh-CN');
  assert.equal(await page.title(), 'Vostrel 管理');
  assert.equal(await page.textContent('h1'), 'Vostrel 管理后台');
});

// Waits until the page has drawn its live parts at least once.
async function show(target) {
  await target.waitForFunction(() => document.querySelector('#queueInfo').textContent !== '' &&
    document.querySelector('#status').children.length > 0, null, { timeout: 5000 });
}

test('API_TOKEN: a 401 asks for the token once, a wrong one asks again, then every call carries it', async () => {
  const guarded = await startService({ API_TOKEN: TOKEN });
  const context = await browser.newContext();
  const other = await context.newPage();
  const seen = [];
  const errors = [];
  other.on('request', (r) => seen.push(r));
  other.on('pageerror', (e) => errors.push(String(e)));
  other.on('console', (m) => {
    if (m.type() === 'error' && !/Failed to load resource/.test(m.text())) errors.push(m.text());
  });
  try {
    assert.equal((await fetch(guarded.origin + '/addresses')).status, 401);
    await other.goto(`${guarded.origin}/admin?refresh=${REFRESH_MS}`);
    const dialog = other.locator('#tokenDialog');
    await dialog.waitFor({ state: 'visible', timeout: 5000 });
    assert.equal(await other.textContent('#tokenText'), '服务需要 API 令牌，请输入：');
    // Every call of the opening met the 401, and one prompt stands for them all.
    await sleep(REFRESH_MS * 2);
    assert.equal(await other.$$eval('dialog[open]', (d) => d.length), 1);

    await other.fill('#tokenInput', 'wrong');
    await other.click('#tokenOk');
    await other.waitForFunction(() => document.getElementById('tokenText').textContent === 'API 令牌不正确，请重新输入：' &&
      document.getElementById('tokenDialog').open, null, { timeout: 5000 });
    await other.fill('#tokenInput', TOKEN);
    await other.keyboard.press('Enter');
    await other.waitForFunction((a) => [...document.querySelectorAll('#addrList .addr')].some((e) => e.textContent === a),
      A, { timeout: 5000 });
    assert.equal(await other.$eval('#tokenDialog', (d) => d.open), false);
    assert.equal(await other.evaluate(() => sessionStorage.getItem('vostrel.token')), TOKEN);

    // Actions work with it, and later calls send it without asking.
    await other.fill('#webhook', receiver.url);
    await other.click('#saveBtn');
    await other.waitForFunction(() => document.getElementById('webhookMsg').textContent === '已保存', null, { timeout: 5000 });
    const mark = seen.length;
    await sleep(REFRESH_MS * 3);
    const later = seen.slice(mark).filter((r) => new URL(r.url()).pathname !== '/admin');
    assert.ok(later.length > 0);
    for (const r of later) {
      assert.equal((await r.allHeaders()).authorization, `Bearer ${TOKEN}`, r.url());
      const res = await r.response();
      assert.notEqual(res?.status(), 401, r.url());
    }
    assert.equal(await other.$eval('#tokenDialog', (d) => d.open), false);

    // A reload in the same tab keeps the token: no prompt.
    await other.reload();
    await other.waitForFunction((a) => [...document.querySelectorAll('#addrList .addr')].some((e) => e.textContent === a),
      A, { timeout: 5000 });
    assert.equal(await other.$eval('#tokenDialog', (d) => d.open), false);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
    await stopProcess(guarded.proc);
  }
});

test('every request went to the page origin, the API calls as JSON', async () => {
  assert.ok(requests.length > 0);
  const apiPaths = ['/config/callback', '/addresses', '/addresses/add', '/addresses/remove', '/payments',
    '/deliveries', '/deliveries/resend'];
  for (const r of requests) {
    const url = new URL(r.url());
    assert.equal(url.origin, origin, r.url());
    if (apiPaths.includes(url.pathname)) {
      const headers = await r.allHeaders();
      assert.equal(headers['content-type'], 'application/json', `${r.method()} ${r.url()}`);
    }
  }
  assert.deepEqual(dialogs, []);
  assert.deepEqual(pageErrors, []);
});

test('the status strip turns red when Redis stops', async () => {
  await stopProcess(redis.proc);
  await page.waitForFunction(() => document.getElementById('status').className === 'status bad', null,
    { timeout: REFRESH_MS * 3 + 5000 });
  const colour = await page.$eval('#status', (s) => getComputedStyle(s).backgroundColor);
  assert.equal(colour, 'rgb(204, 0, 0)');
  await page.waitForFunction(() => document.querySelector('#status .redis')?.textContent === 'Redis 不可用', null,
    { timeout: 5000 });
  assert.equal(await page.$eval('#status .state', (e) => e.textContent), '运行异常');
  // Every item of the strip reads white on the red.
  const colours = await page.$$eval('#status > *', (items) => items.map((i) => `${i.className}:${getComputedStyle(i).color}`));
  assert.deepEqual(colours.slice(0, 6), ['state', 'redis', 'pass', 'trongrid', 'pauses', 'queue'].map((c) => `${c}:rgb(255, 255, 255)`));
  assert.ok(colours.length > 6, colours.join(' '));
  for (const c of colours.slice(6)) assert.match(c, /^comp \w+ (ok|degraded|red):rgb\(255, 255, 255\)$/);
  assert.equal(await page.$eval('#status .comp.redis', (e) => e.className), 'comp redis red');
  await page.screenshot({ path: path.join(artifacts, 'admin-redis-down.png'), fullPage: true });
});

test('Redis down: 不可用 in place of the data, never 暂无, every text in the language shown', async () => {
  // Redis was stopped by the test before.
  await page.waitForFunction(() => document.querySelector('#payBody td.unavailable')?.textContent === '不可用' &&
    document.querySelector('#failedBody td.unavailable')?.textContent === '不可用', null, { timeout: REFRESH_MS * 3 + 5000 });
  assert.equal(await page.textContent('#queueInfo'), '不可用');
  assert.equal(await page.textContent('#payMsg'), 'Redis 错误');
  assert.equal(await page.textContent('#failedMsg'), 'Redis 错误');
  // Opened afresh: the list and the URL read 不可用 too, not as if empty.
  await openAdmin();
  await page.waitForFunction(() => document.querySelector('#payBody td.unavailable') &&
    document.querySelector('#failedBody td.unavailable') && document.querySelectorAll('#about span').length === 3, null,
  { timeout: 5000 });
  assert.deepEqual(await rows(), [{ addr: null, text: '不可用', buttons: [] }]);
  assert.equal(await page.textContent('#addrMsg'), 'Redis 错误');
  assert.equal(await page.inputValue('#webhook'), '');
  assert.equal(await page.getAttribute('#webhook', 'placeholder'), '不可用');
  assert.match(await page.textContent('#about .network'), /^网络：127\.0\.0\.1:\d+$/);
  const chinese = await pageTexts(page);
  for (const word of ['暂无', 'None', 'redis error', 'unavailable']) {
    assert.ok(!chinese.some((s) => s.includes(word)), `${word} shown: ${chinese.join(' | ')}`);
  }
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(artifacts, 'admin-redis-down.png'), fullPage: true });

  await page.getByRole('button', { name: 'English', exact: true }).click();
  assert.deepEqual(await rows(), [{ addr: null, text: 'unavailable', buttons: [] }]);
  assert.equal(await page.textContent('#payBody td.unavailable'), 'unavailable');
  assert.equal(await page.textContent('#failedBody td.unavailable'), 'unavailable');
  assert.equal(await page.textContent('#queueInfo'), 'unavailable');
  assert.equal(await page.getAttribute('#webhook', 'placeholder'), 'unavailable');
  for (const id of ['addrMsg', 'payMsg', 'failedMsg']) assert.equal(await page.textContent('#' + id), 'Redis error', id);
  assert.match(await page.textContent('#about .network'), /^Network: 127\.0\.0\.1:\d+$/);
  const english = await pageTexts(page);
  assert.deepEqual(english.filter((s) => CJK.test(s) && s !== '中文'), [], 'texts left in Chinese');
  assert.ok(!english.some((s) => /None|redis error/.test(s)), english.join(' | '));
  await page.mouse.move(0, 0);
  await page.screenshot({ path: path.join(artifacts, 'admin-redis-down-en.png'), fullPage: true });
  await page.getByRole('button', { name: '中文', exact: true }).click();
  assert.equal(await page.textContent('#payBody td.unavailable'), '不可用');
});
