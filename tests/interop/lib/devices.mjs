// Three devices on three independent WebSocket implementations, behind one
// interface: Node's `ws` in this process, Python's `websockets` in a child
// process spoken to over stdin/stdout, and Chromium's own WebSocket in a page.
//
// Every device reports what the server sends it as events in arrival order:
//   { ev: 'text', data }            a text message
//   { ev: 'binary', len, sha256, head }   a binary message (head: first 40 bytes, hex)
//   { ev: 'closed', code }          the connection is over
// and keeps the counters that the server's closing summary must show for it.

import { spawn } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import { createInterface } from 'node:readline';
import { readFile } from 'node:fs/promises';
import WebSocket from 'ws';

import { track } from './processes.mjs';

export const MAX_MESSAGE = 64 * 1024 * 1024;
const WAIT_MS = 15_000;

export function describeBytes(buf) {
  return { len: buf.length, sha256: createHash('sha256').update(buf).digest('hex'), head: buf.subarray(0, 40).toString('hex') };
}

class Device {
  constructor(name) {
    this.name = name;
    this.inbox = [];
    this.waiter = null;
    this.connId = null; // the server's number for this connection, from its log
    this.inRoom = false;
    this.sent = { text: 0, key: 0, data: 0, bytes: 0 };
  }

  deliver(event) {
    this.inbox.push(event);
    if (this.waiter) {
      const w = this.waiter;
      this.waiter = null;
      w();
    }
  }

  // The next event the server caused on this device, in arrival order.
  async next(timeoutMs = WAIT_MS) {
    const deadline = Date.now() + timeoutMs;
    while (this.inbox.length === 0) {
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`${this.name}: nothing received within ${timeoutMs} ms`);
      await new Promise((resolve) => {
        const timer = setTimeout(resolve, left);
        this.waiter = () => {
          clearTimeout(timer);
          resolve();
        };
      });
    }
    return this.inbox.shift();
  }

  count(kind, sentBytes) {
    if (kind === 'text') {
      this.sent.text += 1;
      return;
    }
    if (!this.inRoom) return;
    this.sent.bytes += sentBytes;
    if (kind === 0x01) this.sent.key += 1;
    else this.sent.data += 1;
  }

  async sendText(text) {
    await this.doText(text);
    this.count('text');
  }

  // Sends the given bytes as one binary message; returns their description.
  async sendBinary(bytes) {
    const d = await this.doBinary(bytes);
    const expected = describeBytes(bytes);
    if (d.sha256 !== expected.sha256) throw new Error(`${this.name} sent other bytes than it was given`);
    this.count(bytes[0], bytes.length);
    return expected;
  }

  // Sends one binary message of `len` bytes, `head` followed by random bytes
  // made by the device itself; returns the description the device computed.
  async sendFill(head, len) {
    const d = await this.doFill(head, len);
    if (d.len !== len || !d.head.startsWith(head.toString('hex'))) throw new Error(`${this.name}: fill sent ${JSON.stringify(d)}`);
    this.count(head[0], len);
    return d;
  }
}

export class NodeDevice extends Device {
  constructor() {
    super('node-ws');
  }

  open(url) {
    return new Promise((resolve, reject) => {
      this.ws = new WebSocket(url, { maxPayload: MAX_MESSAGE });
      this.ws.on('open', resolve);
      this.ws.on('error', reject);
      this.ws.on('message', (data, isBinary) => {
        if (isBinary) this.deliver({ ev: 'binary', ...describeBytes(data) });
        else this.deliver({ ev: 'text', data: data.toString('utf8') });
      });
      this.closed = new Promise((r) =>
        this.ws.on('close', (code) => {
          this.deliver({ ev: 'closed', code });
          r(code);
        }),
      );
    });
  }

  sendRaw(data, options) {
    return new Promise((resolve, reject) => this.ws.send(data, options, (err) => (err ? reject(err) : resolve())));
  }

  doText(text) {
    return this.sendRaw(text, { binary: false });
  }

  async doBinary(bytes) {
    await this.sendRaw(bytes, { binary: true });
    return describeBytes(bytes);
  }

  async doFill(head, len) {
    const bytes = Buffer.concat([head, randomBytes(len - head.length)]);
    return this.doBinary(bytes);
  }

  // One message of `len` bytes sent in frames of at most `fragment` bytes.
  async sendFragmented(head, len, fragment) {
    const bytes = Buffer.concat([head, randomBytes(len - head.length)]);
    for (let off = 0; off < len; off += fragment) {
      const end = Math.min(len, off + fragment);
      await this.sendRaw(bytes.subarray(off, end), { binary: true, fin: end === len, compress: false });
    }
    this.count(head[0], len);
    return describeBytes(bytes);
  }

  async close() {
    this.ws.close(1000);
    return { code: await this.closed };
  }

  // Drops the TCP connection without a closing handshake.
  async drop() {
    this.ws.terminate();
    await this.closed;
  }

  async dispose() {
    if (this.ws && this.ws.readyState !== WebSocket.CLOSED) this.ws.terminate();
  }
}

export class PythonDevice extends Device {
  constructor(python, script) {
    super('python-websockets');
    this.stderr = '';
    this.proc = track(spawn(python, [script], { stdio: ['pipe', 'pipe', 'pipe'] }));
    this.proc.stderr.on('data', (d) => (this.stderr += d));
    this.pending = new Map();
    this.nextId = 1;
    this.exited = new Promise((r) => this.proc.on('exit', (code, signal) => r({ code, signal })));
    this.exited.then(() => {
      for (const { reject } of this.pending.values()) reject(new Error(`python device exited: ${this.stderr}`));
      this.pending.clear();
    });
    createInterface({ input: this.proc.stdout }).on('line', (line) => {
      const msg = JSON.parse(line);
      if (msg.id === undefined) {
        this.deliver(msg);
        return;
      }
      const p = this.pending.get(msg.id);
      this.pending.delete(msg.id);
      if (msg.ev === 'done') p.resolve(msg);
      else p.reject(new Error(`python device: ${msg.message}`));
    });
  }

  call(op, args = {}, timeoutMs = 60_000) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new Error(`python device: no answer to ${op} within ${timeoutMs} ms`));
      }, timeoutMs);
      this.pending.set(id, {
        resolve: (v) => (clearTimeout(timer), resolve(v)),
        reject: (e) => (clearTimeout(timer), reject(e)),
      });
      this.proc.stdin.write(JSON.stringify({ id, op, ...args }) + '\n');
    });
  }

  open(url) {
    return this.call('open', { url });
  }
  doText(data) {
    return this.call('text', { data });
  }
  doBinary(bytes) {
    return this.call('binary', { b64: bytes.toString('base64') });
  }
  doFill(head, len) {
    return this.call('fill', { head: head.toString('hex'), len });
  }
  async close() {
    const r = await this.call('close');
    return { code: r.code };
  }

  async dispose() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.stdin.end();
      const t = setTimeout(() => this.proc.kill('SIGKILL'), 5000);
      await this.exited;
      clearTimeout(t);
    }
  }
}

export const CHROMIUM_ARGS = [
  '--no-sandbox',
  '--disable-gpu',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--no-first-run',
  '--disable-quic',
];

export class BrowserDevice extends Device {
  constructor(page) {
    super('chromium');
    this.page = page;
  }

  // Loads `pageUrl` (the relay's own health page, so the page has the relay's
  // origin) and installs the device script in it; returns the page's text.
  static async create(browser, pageUrl, scriptPath) {
    const page = await browser.newPage();
    const dev = new BrowserDevice(page);
    await page.exposeFunction('pendraReport', (ev) => dev.deliver(ev));
    const response = await page.goto(pageUrl);
    dev.pageStatus = response.status();
    dev.pageText = await page.evaluate(() => document.body.innerText);
    await page.addScriptTag({ content: await readFile(scriptPath, 'utf8') });
    return dev;
  }

  call(fn, ...args) {
    return this.page.evaluate(([fn, args]) => window.pendraDevice[fn](...args), [fn, args]);
  }

  open(url) {
    return this.call('open', url);
  }
  doText(data) {
    return this.call('text', data);
  }
  doBinary(bytes) {
    return this.call('binary', bytes.toString('hex'));
  }
  doFill(head, len) {
    return this.call('fill', head.toString('hex'), len);
  }
  close() {
    return this.call('close');
  }

  async dispose() {
    await this.page.close().catch(() => {});
  }
}
