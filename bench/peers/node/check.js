'use strict';
// Protocol walk-through for a running relay: joins, replies, announces, the
// three frame kinds and the event-log lines they produce. Used to make sure
// the comparison relays speak exactly what pendra-server speaks.
//
//   node check.js --url ws://127.0.0.1:PORT/ws --log FILE
//
// FILE is the relay's standard error. Exits 1 on the first mismatch.

const fs = require('fs');
const http = require('http');
const WebSocket = require('ws');

function arg(name) {
  const i = process.argv.indexOf(name);
  if (i < 0 || i + 1 >= process.argv.length) {
    console.error(`usage: node check.js --url ws://127.0.0.1:PORT/ws --log FILE`);
    process.exit(2);
  }
  return process.argv[i + 1];
}

const url = arg('--url');
const logFile = arg('--log');
const TIMEOUT_MS = 3000;

function fail(what) {
  console.error(`FAIL ${what}`);
  process.exit(1);
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// ---------------------------------------------------------------- log lines

const consumed = new Set();
const LINE = /^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] #(\d+) (.*)$/;

function logLines() {
  return fs.readFileSync(logFile, 'utf8').split('\n');
}

// Waits for an unconsumed line of connection `id` whose message equals `msg`
// (or matches it, for a RegExp) and consumes it.
async function expectLog(id, msg) {
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    const lines = logLines();
    for (let i = 0; i < lines.length; i++) {
      if (consumed.has(i)) continue;
      const m = LINE.exec(lines[i]);
      if (!m || Number(m[2]) !== id) continue;
      if (msg instanceof RegExp ? msg.test(m[3]) : m[3] === msg) {
        consumed.add(i);
        return m[3];
      }
    }
    if (Date.now() > deadline) fail(`log line #${id} ${msg}`);
    await sleep(20);
  }
}

// ---------------------------------------------------------------- clients

class Client {
  constructor(ws) {
    this.ws = ws;
    this.inbox = [];
    this.waiters = [];
    ws.on('message', (data, isBinary) => {
      const item = isBinary ? { binary: Buffer.from(data) } : { text: data.toString() };
      const w = this.waiters.shift();
      if (w) w(item);
      else this.inbox.push(item);
    });
  }

  next() {
    if (this.inbox.length) return Promise.resolve(this.inbox.shift());
    return new Promise((resolve) => {
      const timer = setTimeout(() => fail(`${this.name}: no message`), TIMEOUT_MS);
      this.waiters.push((item) => {
        clearTimeout(timer);
        resolve(item);
      });
    });
  }

  async expectText(text) {
    const m = await this.next();
    if (m.text !== text) fail(`${this.name}: expected ${text}, got ${JSON.stringify(m.text ?? m.binary)}`);
  }

  async expectBinary(buf) {
    const m = await this.next();
    if (!m.binary || !m.binary.equals(buf)) fail(`${this.name}: binary frame differs`);
  }

  async expectNothing(ms = 200) {
    await sleep(ms);
    if (this.inbox.length) fail(`${this.name}: unexpected ${JSON.stringify(this.inbox[0].text ?? 'binary')}`);
  }

  send(data) {
    this.ws.send(data);
  }

  json(obj) {
    this.ws.send(JSON.stringify(obj));
  }

  close() {
    return new Promise((resolve) => {
      this.ws.once('close', resolve);
      this.ws.close();
    });
  }
}

// The relay numbers connections itself; learn each client's number from the
// opening line that names its source port.
async function connect(name) {
  const ws = new WebSocket(url, { perMessageDeflate: false });
  await new Promise((resolve, reject) => {
    ws.once('open', resolve);
    ws.once('error', reject);
  });
  const c = new Client(ws);
  c.name = name;
  const port = ws._socket.localPort;
  const deadline = Date.now() + TIMEOUT_MS;
  for (;;) {
    const lines = logLines();
    for (let i = 0; i < lines.length; i++) {
      const m = LINE.exec(lines[i]);
      if (m && m[3] === `连接建立 来源=127.0.0.1:${port}` && !consumed.has(i)) {
        consumed.add(i);
        c.id = Number(m[2]);
        return c;
      }
    }
    if (Date.now() > deadline) fail(`opening line for ${name} (port ${port})`);
    await sleep(20);
  }
}

function httpGet(path, method = 'GET') {
  const u = new URL(url);
  return new Promise((resolve, reject) => {
    const req = http.request({ host: u.hostname, port: u.port, path, method }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body }));
    });
    req.on('error', reject);
    req.end();
  });
}

const identity = (seed) => Buffer.from(Array.from({ length: 32 }, (_, i) => (seed * 31 + i * 7) & 0xff));
const short = (id) => id.subarray(0, 4).toString('hex') + '…';
const frame = (kind, ...parts) => Buffer.concat([Buffer.from([kind]), ...parts]);

async function main() {
  // HTTP routes.
  let r = await httpGet('/');
  if (r.status !== 200 || r.body !== 'Pendra relay OK' || r.headers['content-type'] !== 'text/plain; charset=utf-8') {
    fail(`GET / gave ${r.status} ${r.body}`);
  }
  r = await httpGet('/nope');
  if (r.status !== 404) fail(`GET /nope gave ${r.status}`);
  r = await httpGet('/', 'POST');
  if (r.status !== 405 || r.headers.allow !== 'GET,HEAD') fail(`POST / gave ${r.status}`);

  const code = String(1000 + Math.floor(Math.random() * 9000));
  const masked = code.slice(0, 2) + '**';

  const a = await connect('a');
  // Ping works outside a room, in both message forms.
  a.json({ action: 'ping' });
  await a.expectText('{"action":"pong"}');
  a.send('["ping"]');
  await a.expectText('{"action":"pong"}');
  a.json({ action: 'ping', x: { y: [1, 2] } });
  await a.expectText('{"action":"pong"}');

  // Malformed and unknown messages are logged and ignored.
  a.send('{');
  await expectLog(a.id, '文本消息格式错误，已忽略 字节数=1');
  a.send('{"action":null}');
  await expectLog(a.id, '文本消息格式错误，已忽略 字节数=15');
  a.send('[]');
  await expectLog(a.id, '文本消息格式错误，已忽略 字节数=2');
  a.json({ action: 'Join', room: code });
  await expectLog(a.id, '未知指令=Join，已忽略');
  a.json({ action: 'announce', pub: 'x' });
  await expectLog(a.id, '身份登记请求未加入房间，已忽略');
  a.send(frame(2, Buffer.from('early')));
  await expectLog(a.id, '未加入房间时收到数据帧，已丢弃');

  // Bad room codes get the error reply.
  a.json({ action: 'join', room: '１２３４' });
  await a.expectText('{"action":"error","message":"房间号必须为4位数字"}');
  await expectLog(a.id, '配对码格式错误，已拒绝 位数=12');
  a.json({ action: 'join' });
  await a.expectText('{"action":"error","message":"房间号必须为4位数字"}');
  await expectLog(a.id, '配对码格式错误，已拒绝 位数=0');

  // First join, with white space around the code.
  a.json({ action: 'join', room: ` ${code}\u3000` });
  await a.expectText('{"action":"joined","members":1,"role":"first"}');
  await expectLog(a.id, `加入房间 房间=${masked} 身份=创建者 成员数=1 成员列表=[#${a.id}:身份未确认]`);
  await expectLog(a.id, '已通知 0 台设备：新设备加入');
  a.json({ action: 'join', room: code });
  await expectLog(a.id, '重复加入请求，已忽略');
  await a.expectNothing();

  const b = await connect('b');
  b.send(JSON.stringify(['join', code]));
  await b.expectText('{"action":"joined","members":2,"role":"member"}');
  await a.expectText('{"action":"peer_joined","members":2}');
  await expectLog(b.id, `加入房间 房间=${masked} 身份=加入者 成员数=2 成员列表=[#${a.id}:身份未确认 #${b.id}:身份未确认]`);
  await expectLog(b.id, '已通知 1 台设备：新设备加入');

  const c = await connect('c');
  c.json({ action: 'join', room: code });
  await c.expectText('{"action":"joined","members":3,"role":"member"}');
  await a.expectText('{"action":"peer_joined","members":3}');
  await b.expectText('{"action":"peer_joined","members":3}');
  await expectLog(c.id, '已通知 2 台设备：新设备加入');

  // Announces.
  const idB = identity(2);
  const idC = identity(3);
  b.json({ action: 'announce', pub: idB.toString('hex').toUpperCase() });
  await expectLog(b.id, `登记身份 房间=${masked} 标识=${short(idB)}`);
  await expectLog(b.id, `当前成员 [#${a.id}:身份未确认 #${b.id}:${short(idB)} #${c.id}:身份未确认]`);
  b.json({ action: 'announce', pub: idB.toString('hex'), room: '9999' });
  await expectLog(b.id, `登记身份 房间=${masked} 标识=${short(idB)}（无变化）`);
  c.json({ action: 'announce', pub: idC.toString('hex') });
  await expectLog(c.id, `登记身份 房间=${masked} 标识=${short(idC)}`);
  a.json({ action: 'announce', pub: 'a'.repeat(63) });
  await expectLog(a.id, '身份标识格式错误，已忽略 位数=63');
  a.json({ action: 'announce', pub: 'g'.repeat(64) });
  await expectLog(a.id, '身份标识格式错误，已忽略 位数=64');

  // Broadcast and key frames reach everyone else, byte for byte.
  const payload = Buffer.from(Array.from({ length: 1000 }, (_, i) => i & 0xff));
  const bc = frame(2, payload);
  a.send(bc);
  await b.expectBinary(bc);
  await c.expectBinary(bc);
  await expectLog(a.id, `广播数据帧 房间=${masked} 字节数=${bc.length} 转发给 2 台设备（#${b.id}、#${c.id}）`);
  const key = frame(1, Buffer.from('key material'));
  b.send(key);
  await a.expectBinary(key);
  await c.expectBinary(key);
  await expectLog(b.id, `密钥帧 房间=${masked} 字节数=${key.length} 转发给 2 台设备（#${a.id}、#${c.id}）`);
  const big = frame(2, Buffer.alloc(1 << 20, 0x5a));
  c.send(big);
  await a.expectBinary(big);
  await b.expectBinary(big);
  await expectLog(c.id, `广播数据帧 房间=${masked} 字节数=${big.length} 转发给 2 台设备（#${a.id}、#${b.id}）`);

  // Directed frames: the target and members without identity, never the sender.
  const toB = frame(3, idB, Buffer.from('for b'));
  c.send(toB);
  await b.expectBinary(toB);
  await a.expectBinary(toB);
  await expectLog(c.id, `定向数据帧 房间=${masked} 目标设备=${short(idB)} 字节数=${toB.length} ` +
    `转发给 2 台设备（#${a.id}、#${b.id}），其中 1 台身份未确认`);
  a.json({ action: 'announce', pub: identity(1).toString('hex') });
  await expectLog(a.id, `登记身份 房间=${masked} 标识=${short(identity(1))}`);
  c.send(toB);
  await b.expectBinary(toB);
  await expectLog(c.id, `定向数据帧 房间=${masked} 目标设备=${short(idB)} 字节数=${toB.length} 转发给 1 台设备（#${b.id}）`);
  const toNobody = frame(3, identity(9), Buffer.from('?'));
  a.send(toNobody);
  await expectLog(a.id, `定向数据帧 房间=${masked} 目标设备=${short(identity(9))} 字节数=${toNobody.length} ` +
    '未转发给任何设备，未找到目标设备');
  const short33 = frame(3, Buffer.alloc(32, 1));
  a.send(short33);
  await b.expectBinary(short33);
  await c.expectBinary(short33);
  await expectLog(a.id, `定向数据帧 房间=${masked} 目标设备=未知 字节数=33 转发给 2 台设备（#${b.id}、#${c.id}）`);
  a.send(Buffer.alloc(0));
  await b.expectBinary(Buffer.alloc(0));
  await c.expectBinary(Buffer.alloc(0));
  await expectLog(a.id, `未知数据帧 房间=${masked} 字节数=0 转发给 2 台设备（#${b.id}、#${c.id}）`);
  await a.expectNothing(100);
  await b.expectNothing(0);
  await c.expectNothing(0);

  // Leaving: a close frame, then a dropped TCP connection, then the last one.
  await b.close();
  await expectLog(b.id, '收到关闭请求');
  await expectLog(b.id, `离开房间 房间=${masked} 剩余成员=2 已通知其他设备`);
  await expectLog(b.id, `连接关闭 文本消息=3 密钥帧=1 数据帧=0 累计转发字节=${key.length}`);
  await a.expectText('{"action":"peer_left"}');
  await c.expectText('{"action":"peer_left"}');
  c.ws.terminate();
  await expectLog(c.id, `离开房间 房间=${masked} 剩余成员=1 已通知其他设备`);
  await expectLog(c.id, `连接关闭 文本消息=2 密钥帧=0 数据帧=3 累计转发字节=${big.length + 2 * toB.length}`);
  await a.expectText('{"action":"peer_left"}');
  if (logLines().some((l) => l.endsWith(`#${c.id} 收到关闭请求`))) fail('close request logged for a dropped stream');
  await a.close();
  await expectLog(a.id, `离开房间 房间=${masked} 剩余成员=0 房间已销毁`);
  const aBytes = bc.length + toNobody.length + 33;
  await expectLog(a.id, `连接关闭 文本消息=15 密钥帧=0 数据帧=4 累计转发字节=${aBytes}`);

  // Every line carries a proper time stamp.
  for (const line of logLines()) {
    if (line.startsWith('[') && !LINE.test(line)) fail(`malformed log line: ${line}`);
  }
  console.log(`protocol check passed: ${url}`);
}

main().catch((e) => fail(e.stack || String(e)));
