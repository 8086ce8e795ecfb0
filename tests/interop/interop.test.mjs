// Interoperability: three devices built on three independent WebSocket
// implementations — Chromium's own WebSocket, Node's `ws` and Python's
// `websockets` — share one room of a real pendra-server, first directly and
// then through nginx configured with deploy/nginx/pendra.conf. Every byte a
// device receives is compared with what its sender sent, every JSON text with
// the exact reply, and the server's event log with what happened.
//
// The third scenario, "cluster", runs three pendra-server nodes sharing one
// redis-server (PENDRA_REDIS) behind nginx configured with
// deploy/nginx/pendra-cluster.conf. The devices name no room in their URL,
// so nginx spreads them, one per node; what they receive must be exactly
// what they receive from one node. Each node's log is checked for the lines
// about the device's own connection only: lines that name a room's members
// belong to one node's view.
//
// Environment: PENDRA_SERVER (the binary, required), PENDRA_PYTHON (default
// /usr/bin/python3, the interpreter Debian's python3-websockets belongs to),
// PENDRA_CHROMIUM (default /usr/bin/chromium), PENDRA_INTEROP_VIA (run only
// "direct", "nginx" or "cluster").

import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { dirname, join } from 'node:path';
import { after, before, describe, test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

import { BrowserDevice, CHROMIUM_ARGS, NodeDevice, PythonDevice } from './lib/devices.mjs';
import { findInAny, startNginx, startRedis, startServer } from './lib/processes.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const SERVER = process.env.PENDRA_SERVER;
const PYTHON = process.env.PENDRA_PYTHON || '/usr/bin/python3';
const CHROMIUM = process.env.PENDRA_CHROMIUM || '/usr/bin/chromium';
const SITE_CONF = join(here, '../../deploy/nginx/pendra.conf');
const CLUSTER_CONF = join(here, '../../deploy/nginx/pendra-cluster.conf');
const CLUSTER_NODES = 3;
if (!SERVER) throw new Error('PENDRA_SERVER must name the pendra-server binary');

const ROOM = '4821';
const MASKED = '48**';
const MiB = 1024 * 1024;
const BIG_WAIT_MS = 90_000;

const PING = '{"action":"ping"}';
const PONG = '{"action":"pong"}';
const PEER_LEFT = '{"action":"peer_left"}';
const ROOM_ERROR = '{"action":"error","message":"房间号必须为4位数字"}';
const join_ = (room) => JSON.stringify({ action: 'join', room });
const joinedReply = (members, role) => `{"action":"joined","members":${members},"role":"${role}"}`;
const peerJoined = (members) => `{"action":"peer_joined","members":${members}}`;

const short = (identity) => identity.subarray(0, 4).toString('hex') + '…';
const label = (d) => `#${d.connId}:${d.identity ? short(d.identity) : '身份未确认'}`;
const byConnId = (devs) => [...devs].sort((a, b) => a.connId - b.connId);
const memberList = (devs) => `[${byConnId(devs).map(label).join(' ')}]`;
const forwardSummary = (devs) =>
  devs.length === 0 ? '未转发给任何设备' : `转发给 ${devs.length} 台设备（${byConnId(devs).map((d) => `#${d.connId}`).join('、')}）`;

async function expectText(dev, text) {
  const ev = await dev.next();
  assert.deepEqual(ev, { ev: 'text', data: text }, `${dev.name} received ${JSON.stringify(ev)}, expected text ${text}`);
}

async function expectFrame(dev, sent, timeoutMs) {
  const ev = await dev.next(timeoutMs);
  assert.equal(ev.ev, 'binary', `${dev.name} received ${JSON.stringify(ev)}, expected a ${sent.len}-byte frame`);
  assert.deepEqual(
    { len: ev.len, sha256: ev.sha256, head: ev.head },
    { len: sent.len, sha256: sent.sha256, head: sent.head },
    `${dev.name}: the frame received differs from the frame sent`,
  );
}

// Text messages up to and including the first one for which `last` holds.
async function textsUntil(dev, last) {
  const texts = [];
  for (;;) {
    const ev = await dev.next();
    assert.equal(ev.ev, 'text', `${dev.name} received ${JSON.stringify(ev)} while a text was expected`);
    texts.push(ev.data);
    if (last(ev.data)) return texts;
  }
}

// A ping answered by exactly a pong, as the very next message: anything the
// server had queued for this device before would show up first.
async function pingPong(dev) {
  await dev.sendText(PING);
  await expectText(dev, PONG);
}

function scenario(via) {
  const cluster = via === 'cluster';
  describe(`three WebSocket clients in one room (${via})`, () => {
    const s = {};
    let failed = false;
    const step = (name, fn, timeout = 60_000) =>
      test(name, { timeout }, async (t) => {
        if (failed) return t.skip('an earlier step failed');
        try {
          await fn();
        } catch (e) {
          failed = true;
          for (const [k, node] of (s.nodes ?? []).entries()) {
            e.message += `\n--- last server log lines${cluster ? ` of node ${k}` : ''} ---\n${node.log.tail()}`;
          }
          throw e;
        }
      });
    const logOf = (dev) => s.nodes[dev.node ?? 0].log;
    // A line about the device's own connection, on the node that holds it.
    const ownLine = (dev, message) => logOf(dev).expect(dev.connId, message);
    // A line that also names other members of the room (their numbers, how
    // many were told): one node's view, checked where there is one node.
    const logged = (dev, message) => (cluster ? Promise.resolve() : ownLine(dev, message));
    const others = (dev) => s.devices.filter((d) => d !== dev);

    // The sender broadcasts a marker frame, and every other device must have
    // received exactly `expected` (sender's frames before it, in order) and
    // then the marker. Since a sender's frames reach each member in the order
    // sent, this proves that nothing else was delivered in between.
    async function thenMarker(sender, expected = new Map()) {
      const marker = await sender.sendBinary(Buffer.concat([Buffer.from([0x02]), Buffer.from('marker:'), randomBytes(8)]));
      await Promise.all(
        others(sender).map(async (d) => {
          for (const frame of expected.get(d) ?? []) await expectFrame(d, frame);
          await expectFrame(d, marker);
        }),
      );
    }

    before(async () => {
      if (cluster) {
        s.redis = await startRedis();
        s.nodes = [];
        for (let k = 0; k < CLUSTER_NODES; k++) s.nodes.push(await startServer(SERVER, { PENDRA_REDIS: s.redis.url }));
        s.nginx = await startNginx(CLUSTER_CONF, s.nodes.map((n) => n.port));
        s.port = s.nginx.port;
      } else {
        s.server = await startServer(SERVER);
        s.nodes = [s.server];
        if (via === 'nginx') {
          s.nginx = await startNginx(SITE_CONF, s.server.port);
          s.port = s.nginx.port;
        } else {
          s.port = s.server.port;
        }
      }
      s.http = `http://127.0.0.1:${s.port}`;
      s.wsUrl = `ws://127.0.0.1:${s.port}/ws`;
      s.browser = await chromium.launch({ executablePath: CHROMIUM, args: CHROMIUM_ARGS, timeout: 60_000 });
    });

    after(async () => {
      for (const d of s.devices ?? []) await d.dispose().catch(() => {});
      await s.browser?.close().catch(() => {});
      await s.nginx?.stop();
      for (const node of s.nodes ?? []) await node.stop();
      await s.redis?.stop();
    });

    step('the health route and a refused upgrade come back unchanged', async () => {
      const health = await fetch(`${s.http}/`);
      assert.equal(health.status, 200);
      assert.equal(health.headers.get('content-type'), 'text/plain; charset=utf-8');
      assert.equal(await health.text(), 'Pendra relay OK');
      const plain = await fetch(`${s.http}/ws`);
      assert.equal(plain.status, 400);
      assert.equal(await plain.text(), "Connection header did not include 'upgrade'");
    });

    step('each client completes the upgrade and the server numbers its connection', async () => {
      const browserDev = await BrowserDevice.create(s.browser, `${s.http}/`, join(here, 'browser_device.js'));
      assert.equal(browserDev.pageStatus, 200);
      assert.equal(browserDev.pageText, 'Pendra relay OK');
      s.B = browserDev;
      s.N = new NodeDevice();
      s.P = new PythonDevice(PYTHON, join(here, 'py_device.py'));
      s.devices = [s.B, s.N, s.P];
      const from = s.nodes.map(() => 0);
      // One after the other, so that each connection line is the next device's.
      for (const d of s.devices) {
        await d.open(s.wsUrl);
        const { node, index, value } = await findInAny(
          s.nodes.map((n) => n.log),
          (line) => /^\[[^\]]+\] #(\d+) 连接建立 来源=127\.0\.0\.1:\d+$/.exec(line),
          `"连接建立" for ${d.name}`,
          from,
        );
        d.node = node;
        d.connId = Number(value[1]);
        from[node] = index + 1;
      }
      if (cluster) {
        // nginx gives each device the node with the fewest connections.
        const nodes = s.devices.map((d) => d.node);
        assert.equal(new Set(nodes).size, 3, `devices on nodes ${nodes}: one on each expected`);
        return;
      }
      const ids = s.devices.map((d) => d.connId);
      assert.deepEqual([...ids].sort((a, b) => a - b), ids, `connection numbers ${ids} follow the order of connecting`);
      assert.equal(new Set(ids).size, 3);
    });

    step('before joining, a ping is answered and invalid room codes are refused', async () => {
      await pingPong(s.P);
      const cases = [
        [s.N, join_('12a4'), 4],
        [s.B, join_('１２３４'), 12], // full-width digits: 12 bytes of UTF-8
        [s.P, '{"action":"join"}', 0],
      ];
      for (const [dev, text, bytes] of cases) {
        await dev.sendText(text);
        await expectText(dev, ROOM_ERROR);
        await ownLine(dev, `配对码格式错误，已拒绝 位数=${bytes}`);
      }
      for (const node of s.nodes) assert.deepEqual(node.log.grep(null, /^加入房间/), []);
    });

    step('the first device creates the room', async () => {
      await s.B.sendText(join_(ROOM));
      await expectText(s.B, joinedReply(1, 'first'));
      s.B.inRoom = true;
      await logged(s.B, `加入房间 房间=${MASKED} 身份=创建者 成员数=1 成员列表=${memberList([s.B])}`);
      await logged(s.B, '已通知 0 台设备：新设备加入');
    });

    step('two devices joining at once get replies and notices that agree, in either order', async () => {
      const { B, N, P } = s;
      await Promise.all([N.sendText(join_(` ${ROOM} `)), P.sendText(join_(ROOM))]);
      const isJoined = (t) => JSON.parse(t).action === 'joined';
      const got = new Map(await Promise.all([N, P].map(async (d) => [d, await textsUntil(d, isJoined)])));
      // Every notice for a device has been pushed before the later joiner's
      // reply went out; a ping now flushes them all to their devices. Notices
      // between nodes go through the store and may still be on their way:
      // in a cluster they get a moment first.
      if (cluster) await new Promise((r) => setTimeout(r, 500));
      await Promise.all(
        [B, N, P].map(async (d) => {
          await d.sendText(PING);
          const texts = await textsUntil(d, (t) => t === PONG);
          got.set(d, [...(got.get(d) ?? []), ...texts.slice(0, -1)]);
        }),
      );
      const count = (d) => JSON.parse(got.get(d).find(isJoined)).members;
      const [earlier, later] = count(N) === 2 ? [N, P] : [P, N];
      assert.deepEqual([count(earlier), count(later)], [2, 3], `joined counts ${count(N)} and ${count(P)}`);
      const sorted = (a) => [...a].sort();
      assert.deepEqual(sorted(got.get(B)), sorted([peerJoined(2), peerJoined(3)]), 'the creator hears of both');
      assert.deepEqual(sorted(got.get(earlier)), sorted([joinedReply(2, 'member'), peerJoined(3)]));
      // The later joiner hears of the earlier one only if the earlier one's
      // notices went out after the later one was in the room.
      const laterHeard = got.get(later).includes(peerJoined(2));
      assert.deepEqual(
        sorted(got.get(later)),
        sorted([joinedReply(3, 'member'), ...(laterHeard ? [peerJoined(2)] : [])]),
      );
      for (const d of [N, P]) d.inRoom = true;
      await logged(earlier, `加入房间 房间=${MASKED} 身份=加入者 成员数=2 成员列表=${memberList([B, earlier])}`);
      await logged(later, `加入房间 房间=${MASKED} 身份=加入者 成员数=3 成员列表=${memberList([B, N, P])}`);
      await logged(earlier, `已通知 ${laterHeard ? 2 : 1} 台设备：新设备加入`);
      await logged(later, '已通知 2 台设备：新设备加入');
    });

    step('identities are announced and get no reply', async () => {
      // Hex digits in either case are accepted.
      for (const [dev, upper] of [
        [s.B, false],
        [s.N, true],
      ]) {
        dev.identity = randomBytes(32);
        const pub = dev.identity.toString('hex');
        await dev.sendText(JSON.stringify({ action: 'announce', pub: upper ? pub.toUpperCase() : pub }));
        await pingPong(dev); // the pong comes first: no answer to an announce
        await ownLine(dev, `登记身份 房间=${MASKED} 标识=${short(dev.identity)}`);
        await logged(dev, `当前成员 ${memberList(s.devices)}`);
      }
    });

    step('key frames reach every other member byte for byte', async () => {
      for (const sender of s.devices) {
        const frame = await sender.sendBinary(Buffer.concat([Buffer.from([0x01]), randomBytes(32)]));
        await Promise.all(others(sender).map((d) => expectFrame(d, frame)));
        await logged(sender, `密钥帧 房间=${MASKED} 字节数=33 ${forwardSummary(others(sender))}`);
      }
    });

    step('broadcast frames of several sizes reach every other member byte for byte', async () => {
      // 1 byte: the kind byte alone; 70000: past the 16-bit frame length form.
      const cases = [
        [s.B, 1],
        [s.N, 1000],
        [s.P, 70_000],
      ];
      for (const [sender, len] of cases) {
        const bytes = Buffer.concat([Buffer.from([0x02]), Buffer.from('剪贴板 clipboard ✓ '), randomBytes(len)]).subarray(0, len);
        const frame = await sender.sendBinary(bytes);
        await Promise.all(others(sender).map((d) => expectFrame(d, frame)));
        await logged(sender, `广播数据帧 房间=${MASKED} 字节数=${len} ${forwardSummary(others(sender))}`);
      }
    });

    // Sends each directed frame, then a marker, and checks who received what
    // and the frame's log line.
    async function directedCases(cases) {
      for (const { from, target, to } of cases) {
        const bytes = Buffer.concat([Buffer.from([0x03]), target, randomBytes(100)]);
        const frame = await from.sendBinary(bytes);
        await thenMarker(from, new Map(to.map((d) => [d, [frame]])));
        const unconfirmed = to.filter((d) => !d.identity).length;
        const suffix = to.length === 0 ? '，未找到目标设备' : unconfirmed > 0 ? `，其中 ${unconfirmed} 台身份未确认` : '';
        await logged(
          from,
          `定向数据帧 房间=${MASKED} 目标设备=${short(target)} 字节数=${bytes.length} ${forwardSummary(to)}${suffix}`,
        );
      }
    }

    step('directed frames reach the target and every member without identity', async () => {
      const { B, N, P } = s;
      await directedCases([
        { from: B, target: N.identity, to: [N, P] },
        { from: N, target: randomBytes(32), to: [P] },
      ]);
    });

    step('once every member has an identity, directed frames reach the target only', async () => {
      const { B, N, P } = s;
      P.identity = randomBytes(32);
      await P.sendText(JSON.stringify({ action: 'announce', pub: P.identity.toString('hex') }));
      await pingPong(P);
      await logged(P, `当前成员 ${memberList(s.devices)}`);
      await directedCases([
        { from: P, target: B.identity, to: [B] },
        { from: N, target: randomBytes(32), to: [] },
        { from: B, target: B.identity, to: [] }, // never back to the sender
      ]);
    });

    step(
      'an 8 MiB frame from the browser arrives whole',
      async () => {
        const frame = await s.B.sendFill(Buffer.from([0x02]), 8 * MiB);
        await Promise.all(others(s.B).map((d) => expectFrame(d, frame, BIG_WAIT_MS)));
        await logged(s.B, `广播数据帧 房间=${MASKED} 字节数=${8 * MiB} ${forwardSummary(others(s.B))}`);
      },
      180_000,
    );

    step(
      'a 64 MiB message sent as four 16 MiB frames arrives whole',
      async () => {
        const frame = await s.N.sendFragmented(Buffer.from([0x02]), 64 * MiB, 16 * MiB);
        await Promise.all(others(s.N).map((d) => expectFrame(d, frame, BIG_WAIT_MS)));
        await logged(s.N, `广播数据帧 房间=${MASKED} 字节数=${64 * MiB} ${forwardSummary(others(s.N))}`);
      },
      180_000,
    );

    step('pings in the room are answered to the pinger alone', async () => {
      await Promise.all(s.devices.map(pingPong));
    });

    const summary = (d) =>
      `连接关闭 文本消息=${d.sent.text} 密钥帧=${d.sent.key} 数据帧=${d.sent.data} 累计转发字节=${d.sent.bytes}`;

    step('a closing handshake and a dropped connection both tell the others', async () => {
      const { B, N, P } = s;
      const pClose = await P.close();
      assert.equal(pClose.code, 1000, 'python: the server answers the closing handshake');
      await Promise.all([B, N].map((d) => expectText(d, PEER_LEFT)));
      await ownLine(P, '收到关闭请求');
      await logged(P, `离开房间 房间=${MASKED} 剩余成员=2 已通知其他设备`);
      await ownLine(P, summary(P));

      await N.drop();
      await expectText(B, PEER_LEFT);
      await logged(N, `离开房间 房间=${MASKED} 剩余成员=1 已通知其他设备`);
      await ownLine(N, summary(N));
      assert.deepEqual(logOf(N).grep(N.connId, /^收到关闭请求$/), [], 'a dropped connection sent no close');

      const bClose = await B.close();
      assert.deepEqual(bClose, { code: 1000, wasClean: true }, 'browser: the closing handshake completes');
      await ownLine(B, '收到关闭请求');
      await logged(B, `离开房间 房间=${MASKED} 剩余成员=0 房间已销毁`);
      await ownLine(B, summary(B));

      // Nothing was left unread: each device's last event is its own close.
      for (const d of s.devices) {
        const ev = await d.next();
        assert.equal(ev.ev, 'closed', `${d.name} received ${JSON.stringify(ev)} after everything was checked`);
        assert.equal(d.inbox.length, 0, `${d.name} has unexpected events: ${JSON.stringify(d.inbox)}`);
      }
    });

    step('the server reported no failure of its own', async () => {
      for (const node of s.nodes) {
        const bad = node.log.lines.filter((l) => l.includes('异常') || l.includes('写回网络失败'));
        assert.deepEqual(bad, []);
        assert.equal(node.proc.exitCode, null, 'the server is still running');
      }
      if (s.nginx) {
        const problems = (await s.nginx.errorLog()).split('\n').filter((l) => /\[(error|crit|alert|emerg)\]/.test(l));
        assert.deepEqual(problems, [], 'nginx error log');
      }
    });
  });
}

const only = process.env.PENDRA_INTEROP_VIA;
for (const via of ['direct', 'nginx']) if (!only || only === via) scenario(via);
if (!only || only === 'cluster') scenario('cluster');
