'use strict';
// Pendra relay on Node.js with the ws package: the same protocol and event
// log as pendra-server, written the way one would for Node. One event loop,
// a Map of rooms, and ws.send() straight into each recipient's socket (the
// socket buffers whatever the peer has not read yet).
//
//   node server.js [--port N]      (or PENDRA_PORT=N; default 9527)

const http = require('http');
const { WebSocketServer } = require('ws');

const DEFAULT_PORT = 9527;
const MAX_MESSAGE = 64 * 1024 * 1024;
const HEALTH_TEXT = 'Pendra relay OK';

// ---------------------------------------------------------------- event log

function pad2(n) {
  return n < 10 ? '0' + n : String(n);
}

function timestamp() {
  const d = new Date();
  return `${d.getFullYear()}-${pad2(d.getMonth() + 1)}-${pad2(d.getDate())} ` +
    `${pad2(d.getHours())}:${pad2(d.getMinutes())}:${pad2(d.getSeconds())}`;
}

function logEvent(connId, message) {
  // One write per line; stderr is synchronous for files and pipes.
  process.stderr.write(`[${timestamp()}] #${connId} ${message}\n`);
}

// ---------------------------------------------------------------- display

function maskRoom(code) {
  const chars = Array.from(code);
  return chars.slice(0, 2).join('') + '*'.repeat(Math.max(0, chars.length - 2));
}

function shortIdentity(id) {
  return id.subarray(0, 4).toString('hex') + '…';
}

function memberList(room) {
  const ids = Array.from(room.keys()).sort((a, b) => a - b);
  const labels = ids.map((id) => {
    const m = room.get(id);
    return m.identity ? `#${id}:${shortIdentity(m.identity)}` : `#${id}:身份未确认`;
  });
  return `[${labels.join(' ')}]`;
}

// ---------------------------------------------------------------- port

function resolvePort() {
  const args = process.argv.slice(2);
  let candidate;
  for (let i = 0; i < args.length; i++) {
    const a = args[i];
    if (a.startsWith('--port=')) {
      candidate = a.slice(7);
      break;
    }
    if (a === '--port' || a === '-p' || a === 'port') {
      candidate = args[i + 1];
      break;
    }
    if (candidate === undefined && !a.startsWith('-')) candidate = a;
  }
  if (candidate === undefined) candidate = process.env.PENDRA_PORT;
  if (candidate === undefined) return DEFAULT_PORT;
  const t = candidate.trim();
  const port = /^\+?[0-9]+$/.test(t) ? Number(t.replace('+', '')) : NaN;
  if (Number.isInteger(port) && port >= 1 && port <= 65535) return port;
  process.stderr.write(`端口参数无效：${candidate}，已使用默认端口 9527\n`);
  return DEFAULT_PORT;
}

// ---------------------------------------------------------------- rooms

const rooms = new Map(); // room code -> Map(connId -> { ws, identity })

const PONG = JSON.stringify({ action: 'pong' });
const PEER_LEFT = JSON.stringify({ action: 'peer_left' });
const ROOM_ERROR = JSON.stringify({ action: 'error', message: '房间号必须为4位数字' });

function send(ws, data) {
  if (ws.readyState === ws.OPEN) ws.send(data);
}

// A control message is an object with string fields action, room and pub,
// or an array of up to three strings in that order. null means malformed.
function parseControl(text) {
  let v;
  try {
    v = JSON.parse(text);
  } catch {
    return null;
  }
  if (Array.isArray(v)) {
    if (v.length < 1 || v.length > 3 || v.some((s) => typeof s !== 'string')) return null;
    return { action: v[0], room: v[1] ?? '', pub: v[2] ?? '' };
  }
  if (v === null || typeof v !== 'object') return null;
  const msg = { room: '', pub: '' };
  for (const key of ['action', 'room', 'pub']) {
    if (Object.prototype.hasOwnProperty.call(v, key)) {
      if (typeof v[key] !== 'string') return null;
      msg[key] = v[key];
    }
  }
  return msg.action === undefined ? null : msg;
}

const HEX = /^[0-9a-fA-F]$/;

function parseIdentity(text) {
  const out = Buffer.alloc(32);
  for (let i = 0; i < 32; i++) {
    const a = text[2 * i];
    const b = text[2 * i + 1];
    if (a === '+' && HEX.test(b)) out[i] = parseInt(b, 16);
    else if (HEX.test(a) && HEX.test(b)) out[i] = parseInt(a + b, 16);
    else return null;
  }
  return out;
}

function handleText(conn, text) {
  const msg = parseControl(text);
  if (!msg) {
    logEvent(conn.id, `文本消息格式错误，已忽略 字节数=${Buffer.byteLength(text)}`);
    return;
  }
  switch (msg.action) {
    case 'join':
      return join(conn, msg.room);
    case 'ping':
      return send(conn.ws, PONG);
    case 'announce':
      return announce(conn, msg.pub);
    default:
      logEvent(conn.id, `未知指令=${msg.action}，已忽略`);
  }
}

function join(conn, rawCode) {
  if (conn.room !== null) {
    logEvent(conn.id, '重复加入请求，已忽略');
    return;
  }
  const code = rawCode.trim();
  if (!/^[0-9]{4}$/.test(code)) {
    logEvent(conn.id, `配对码格式错误，已拒绝 位数=${Buffer.byteLength(code)}`);
    send(conn.ws, ROOM_ERROR);
    return;
  }
  let room = rooms.get(code);
  if (!room) {
    room = new Map();
    rooms.set(code, room);
  }
  const before = room.size;
  room.set(conn.id, { ws: conn.ws, identity: null });
  const members = room.size;
  conn.room = code;
  logEvent(conn.id, `加入房间 房间=${maskRoom(code)} 身份=${before === 0 ? '创建者' : '加入者'} ` +
    `成员数=${members} 成员列表=${memberList(room)}`);
  send(conn.ws, JSON.stringify({ action: 'joined', members, role: before === 0 ? 'first' : 'member' }));
  const notice = JSON.stringify({ action: 'peer_joined', members });
  let notified = 0;
  for (const [id, m] of room) {
    if (id === conn.id) continue;
    send(m.ws, notice);
    notified++;
  }
  logEvent(conn.id, `已通知 ${notified} 台设备：新设备加入`);
}

function announce(conn, pub) {
  if (conn.room === null) {
    logEvent(conn.id, '身份登记请求未加入房间，已忽略');
    return;
  }
  const len = Buffer.byteLength(pub);
  const identity = len === 64 ? parseIdentity(pub) : null;
  if (!identity) {
    logEvent(conn.id, `身份标识格式错误，已忽略 位数=${len}`);
    return;
  }
  const room = rooms.get(conn.room);
  if (!room) return;
  const member = room.get(conn.id);
  if (member) {
    const unchanged = member.identity !== null && member.identity.equals(identity);
    member.identity = identity;
    logEvent(conn.id, `登记身份 房间=${maskRoom(conn.room)} 标识=${shortIdentity(identity)}` +
      (unchanged ? '（无变化）' : ''));
  }
  logEvent(conn.id, `当前成员 ${memberList(room)}`);
}

// ---------------------------------------------------------------- frames

const KIND_WORD = { 1: '密钥帧', 2: '广播数据帧', 3: '定向数据帧' };

function relayFrame(conn, frame) {
  if (conn.room === null) {
    logEvent(conn.id, '未加入房间时收到数据帧，已丢弃');
    return;
  }
  conn.forwardedBytes += frame.length;
  const kind = frame.length > 0 ? frame[0] : -1;
  if (kind === 1) conn.keyFrames++;
  else conn.dataFrames++;
  const target = kind === 3 && frame.length >= 34 ? frame.subarray(1, 33) : null;

  const masked = maskRoom(conn.room);
  const room = rooms.get(conn.room);
  const recipients = [];
  let unconfirmed = 0;
  if (!room) {
    logEvent(conn.id, `房间已不存在 房间=${masked}`);
  } else {
    for (const [id, m] of room) {
      if (id === conn.id) continue;
      if (target) {
        if (m.identity === null) unconfirmed++;
        else if (!m.identity.equals(target)) continue;
      }
      recipients.push(id);
      send(m.ws, frame);
    }
  }

  let summary = '未转发给任何设备';
  if (recipients.length > 0) {
    recipients.sort((a, b) => a - b);
    summary = `转发给 ${recipients.length} 台设备（${recipients.map((id) => '#' + id).join('、')}）`;
  }
  if (kind === 3) {
    let suffix = '';
    if (recipients.length === 0) suffix = '，未找到目标设备';
    else if (unconfirmed > 0) suffix = `，其中 ${unconfirmed} 台身份未确认`;
    const label = target ? shortIdentity(target) : '未知';
    logEvent(conn.id, `定向数据帧 房间=${masked} 目标设备=${label} 字节数=${frame.length} ${summary}${suffix}`);
  } else {
    logEvent(conn.id, `${KIND_WORD[kind] || '未知数据帧'} 房间=${masked} 字节数=${frame.length} ${summary}`);
  }
}

// ---------------------------------------------------------------- connections

let nextConnId = 1;

function onConnection(ws, req) {
  const conn = {
    id: nextConnId++,
    ws,
    room: null,
    textMessages: 0,
    keyFrames: 0,
    dataFrames: 0,
    forwardedBytes: 0,
  };
  let failed = false;
  const addr = req.socket.remoteAddress;
  const peer = addr.includes(':') ? `[${addr}]:${req.socket.remotePort}` : `${addr}:${req.socket.remotePort}`;
  logEvent(conn.id, `连接建立 来源=${peer}`);

  ws.on('message', (data, isBinary) => {
    if (isBinary) {
      relayFrame(conn, data);
    } else {
      conn.textMessages++;
      handleText(conn, data.toString());
    }
  });

  // Protocol violations (oversized messages, invalid UTF-8, unmasked frames)
  // end the connection; ws reports them here before 'close'.
  ws.on('error', () => {
    failed = true;
  });

  ws.on('close', (code) => {
    // 1006: the stream ended without a close frame.
    if (!failed && code !== 1006) logEvent(conn.id, '收到关闭请求');
    if (conn.room !== null) {
      const room = rooms.get(conn.room);
      if (room) {
        room.delete(conn.id);
        let suffix;
        if (room.size === 0) {
          rooms.delete(conn.room);
          suffix = ' 房间已销毁';
        } else {
          for (const m of room.values()) send(m.ws, PEER_LEFT);
          suffix = ' 已通知其他设备';
        }
        logEvent(conn.id, `离开房间 房间=${maskRoom(conn.room)} 剩余成员=${room.size}${suffix}`);
      }
    }
    logEvent(conn.id, `连接关闭 文本消息=${conn.textMessages} 密钥帧=${conn.keyFrames} ` +
      `数据帧=${conn.dataFrames} 累计转发字节=${conn.forwardedBytes}`);
  });
}

// ---------------------------------------------------------------- HTTP

function plain(res, status, body, headers = {}) {
  res.writeHead(status, { 'Content-Type': 'text/plain; charset=utf-8', ...headers });
  res.end(body);
}

function onRequest(req, res) {
  const path = req.url.split('?')[0];
  if (path !== '/' && path !== '/ws') {
    res.writeHead(404);
    res.end();
    return;
  }
  if (req.method !== 'GET' && req.method !== 'HEAD') {
    res.writeHead(405, { Allow: 'GET,HEAD' });
    res.end();
    return;
  }
  if (path === '/') {
    plain(res, 200, HEALTH_TEXT);
    return;
  }
  // A request on /ws that reaches here is not an upgrade.
  if (req.method !== 'GET') plain(res, 405, 'Request method must be `GET`');
  else plain(res, 400, "Connection header did not include 'upgrade'");
}

const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_MESSAGE });
wss.on('connection', onConnection);

const server = http.createServer(onRequest);
server.on('upgrade', (req, socket, head) => {
  if (req.url.split('?')[0] !== '/ws') {
    socket.end('HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n');
    return;
  }
  wss.handleUpgrade(req, socket, head, (ws) => wss.emit('connection', ws, req));
});

const port = resolvePort();
server.on('error', (err) => {
  process.stderr.write(`无法监听端口 ${port}：${err.message}\n`);
  process.stderr.write('该端口可能已被占用，可换一个端口启动，例如：pendra-server --port 9600\n');
  process.exit(1);
});
server.listen({ port, host: '0.0.0.0', backlog: 128 }, () => {
  process.stdout.write(`Pendra 中继服务已启动：0.0.0.0:${port}\n`);
});
