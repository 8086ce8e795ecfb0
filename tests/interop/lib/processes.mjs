// The processes a scenario runs: the relay server on a free loopback port,
// with its event log collected line by line, and nginx in front of it with
// the shipped site configuration; for a cluster, a redis-server shared by
// several relay nodes and nginx with the shipped cluster configuration.
// Every one is stopped by its own PID only.

import { spawn } from 'node:child_process';
import { mkdtemp, readFile, writeFile, chmod, rm } from 'node:fs/promises';
import { createServer, connect } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';

const LOG_WAIT_MS = 10_000;

export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.on('error', reject);
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Whatever happens to this process, nothing it started outlives it.
// (nginx gets SIGTERM, so that its master still stops its workers.)
const started = new Map();
process.on('exit', () => {
  for (const [proc, signal] of started) if (proc.exitCode === null && proc.signalCode === null) proc.kill(signal);
});
export function track(proc, signal = 'SIGKILL') {
  started.set(proc, signal);
  proc.once('exit', () => started.delete(proc));
  return proc;
}

function stopProcess(proc, signal, graceMs) {
  if (proc.exitCode !== null || proc.signalCode !== null) return Promise.resolve();
  return new Promise((resolve) => {
    const t = setTimeout(() => proc.kill('SIGKILL'), graceMs);
    proc.once('exit', () => {
      clearTimeout(t);
      resolve();
    });
    proc.kill(signal);
  });
}

// The server's standard error, one entry per line, with waits for lines to come.
export class EventLog {
  static LINE = /^\[(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)\] #(\d+) (.*)$/;

  constructor() {
    this.lines = [];
    this.waiters = new Set();
  }

  push(line) {
    this.lines.push(line);
    for (const w of this.waiters) w();
  }

  // Waits for a line, from index `from` on, for which `match` returns a
  // truthy value; returns { index, value }.
  async find(match, what, from = 0, timeoutMs = LOG_WAIT_MS) {
    const deadline = Date.now() + timeoutMs;
    for (let i = from; ; ) {
      for (; i < this.lines.length; i++) {
        const value = match(this.lines[i]);
        if (value) return { index: i, value };
      }
      const left = deadline - Date.now();
      if (left <= 0) throw new Error(`server log: no line ${what} within ${timeoutMs} ms; last lines:\n${this.tail()}`);
      await new Promise((resolve) => {
        const done = () => {
          clearTimeout(t);
          this.waiters.delete(done);
          resolve();
        };
        const t = setTimeout(done, left);
        this.waiters.add(done);
      });
    }
  }

  // Waits for the event-log line of connection `connId` whose message is
  // exactly `message` (a string) or matches it (a RegExp, anchored by the caller).
  async expect(connId, message, from = 0) {
    const what = `#${connId} ${message}`;
    const r = await this.find(
      (line) => {
        const m = EventLog.LINE.exec(line);
        if (!m || m[2] !== String(connId)) return null;
        return typeof message === 'string' ? m[3] === message : message.exec(m[3]);
      },
      JSON.stringify(what),
      from,
    );
    return r.value;
  }

  // Lines of connection `connId` whose message matches `re`, as they are now.
  grep(connId, re) {
    return this.lines
      .map((l) => EventLog.LINE.exec(l))
      .filter((m) => m && (connId === null || m[2] === String(connId)) && re.test(m[3]))
      .map((m) => m[3]);
  }

  tail(n = 25) {
    return this.lines.slice(-n).join('\n');
  }
}

// Waits for a line in any of several logs (one per cluster node): the
// first line, from index from[k] on in log k, for which `match` returns a
// truthy value; returns { node, index, value }.
export async function findInAny(logs, match, what, from = logs.map(() => 0), timeoutMs = LOG_WAIT_MS) {
  const deadline = Date.now() + timeoutMs;
  const next = [...from];
  for (;;) {
    for (let k = 0; k < logs.length; k++) {
      for (; next[k] < logs[k].lines.length; next[k]++) {
        const value = match(logs[k].lines[next[k]]);
        if (value) return { node: k, index: next[k], value };
      }
    }
    const left = deadline - Date.now();
    if (left <= 0) {
      const tails = logs.map((l, k) => `--- node ${k}:\n${l.tail()}`).join('\n');
      throw new Error(`server logs: no line ${what} within ${timeoutMs} ms; last lines:\n${tails}`);
    }
    await new Promise((resolve) => {
      const done = () => {
        clearTimeout(t);
        for (const l of logs) l.waiters.delete(done);
        resolve();
      };
      const t = setTimeout(done, left);
      for (const l of logs) l.waiters.add(done);
    });
  }
}

// `env`: further environment variables for the server (PENDRA_REDIS for a
// cluster node); PENDRA_REDIS is removed otherwise, so that a developer's
// own setting never turns the single-node scenarios into a cluster.
export async function startServer(binary, env = {}) {
  const childEnv = { ...process.env };
  delete childEnv.PENDRA_REDIS;
  Object.assign(childEnv, env);
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    const proc = track(spawn(binary, ['--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'], env: childEnv }));
    const log = new EventLog();
    const stdout = [];
    createInterface({ input: proc.stderr }).on('line', (l) => log.push(l));
    createInterface({ input: proc.stdout }).on('line', (l) => stdout.push(l));
    const banner = `Pendra 中继服务已启动：0.0.0.0:${port}`;
    const outcome = await new Promise((resolve) => {
      const t = setTimeout(() => resolve('timeout'), 10_000);
      proc.stdout.on('data', () => {
        if (stdout.includes(banner)) {
          clearTimeout(t);
          resolve('up');
        }
      });
      proc.on('exit', (code) => {
        clearTimeout(t);
        resolve(`exit ${code}`);
      });
      proc.on('error', (e) => {
        clearTimeout(t);
        resolve(`error ${e.message}`);
      });
    });
    if (outcome === 'up') {
      return { port, proc, log, stdout, stop: () => stopProcess(proc, 'SIGTERM', 5000) };
    }
    await stopProcess(proc, 'SIGKILL', 1000);
    // Another process may have taken the port between the probe and the bind.
    if (outcome === 'exit 1' && attempt < 3) continue;
    throw new Error(`${binary} did not start (${outcome}); stdout: ${stdout.join('\n')}; stderr:\n${log.tail()}`);
  }
}

// The "listen 80 [parameters];" line of a site configuration.
const LISTEN_80 = /^(\s*)listen\s+80(\s[^;]*)?;\s*$/gm;

// Makes the site configuration that users include into one that listens on
// 127.0.0.1:`listenPort` and forwards to the relay on `upstreamPort`; nothing
// else in it changes (parameters of the listen line stay). Fails when the
// file no longer has the two lines this replaces, so the test can never
// quietly run another configuration.
export function localiseSiteConf(text, listenPort, upstreamPort) {
  const listen = LISTEN_80;
  const upstream = /^(\s*)server\s+127\.0\.0\.1:9527(\s*[^;]*);\s*$/gm;
  const nListen = (text.match(listen) || []).length;
  const nUpstream = (text.match(upstream) || []).length;
  if (nListen !== 1 || nUpstream !== 1) {
    throw new Error(`site configuration: expected one "listen 80;" and one "server 127.0.0.1:9527;" line, found ${nListen} and ${nUpstream}`);
  }
  return text
    .replace(listen, `$1listen 127.0.0.1:${listenPort}$2;`)
    .replace(upstream, `$1server 127.0.0.1:${upstreamPort}$2;`);
}

// The same for the cluster configuration: listening on 127.0.0.1:`listenPort`,
// forwarding to `nodePorts` instead of 127.0.0.1:9527, 9528 and 9529, each of
// which must appear exactly twice (once per upstream group).
export function localiseClusterConf(text, listenPort, nodePorts) {
  const listen = LISTEN_80;
  const nListen = (text.match(listen) || []).length;
  if (nListen !== 1) throw new Error(`cluster configuration: expected one "listen 80;" line, found ${nListen}`);
  let out = text.replace(listen, `$1listen 127.0.0.1:${listenPort}$2;`);
  nodePorts.forEach((port, k) => {
    const node = new RegExp(`^(\\s*)server\\s+127\\.0\\.0\\.1:${9527 + k}(\\s*[^;]*);\\s*$`, 'gm');
    const n = (out.match(node) || []).length;
    if (n !== 2) throw new Error(`cluster configuration: expected two "server 127.0.0.1:${9527 + k};" lines, found ${n}`);
    out = out.replace(node, `$1server 127.0.0.1:${port}$2;`);
  });
  return out;
}

// A redis-server of the scenario's own on a free loopback port, keeping
// nothing on disk; resolves once it answers PING.
export async function startRedis() {
  const dir = await mkdtemp(join(tmpdir(), 'pendra-redis-'));
  for (let attempt = 1; ; attempt++) {
    const port = await freePort();
    // Redis's stock limits: a 64 MiB message crosses in pieces that a
    // subscriber's default output buffer limit holds.
    const args = ['--port', String(port), '--bind', '127.0.0.1', '--save', '', '--appendonly', 'no', '--dir', dir];
    const proc = track(spawn('redis-server', args, { stdio: ['ignore', 'pipe', 'pipe'] }));
    let output = '';
    proc.stdout.on('data', (d) => (output += d));
    proc.stderr.on('data', (d) => (output += d));
    const deadline = Date.now() + 10_000;
    let up = false;
    while (!up && proc.exitCode === null && Date.now() < deadline) {
      up = await new Promise((resolve) => {
        const s = connect(port, '127.0.0.1', () => s.write('PING\r\n'));
        let got = '';
        s.on('data', (d) => {
          got += d;
          if (got.includes('\r\n')) {
            s.destroy();
            resolve(got.startsWith('+PONG'));
          }
        });
        s.on('error', () => resolve(false));
      });
      if (!up) await new Promise((r) => setTimeout(r, 50));
    }
    if (up) {
      return {
        port,
        url: `redis://127.0.0.1:${port}`,
        proc,
        stop: async () => {
          await stopProcess(proc, 'SIGTERM', 5000);
          await rm(dir, { recursive: true, force: true });
        },
      };
    }
    await stopProcess(proc, 'SIGKILL', 1000);
    if (attempt >= 3) {
      await rm(dir, { recursive: true, force: true });
      throw new Error(`redis-server did not start: ${output}`);
    }
  }
}

// nginx with the site configuration at `siteConfPath` in front of one relay
// (`upstream` a port, pendra.conf) or of several nodes (an array of ports,
// pendra-cluster.conf).
export async function startNginx(siteConfPath, upstream) {
  const dir = await mkdtemp(join(tmpdir(), 'pendra-nginx-'));
  const asRoot = process.getuid && process.getuid() === 0;
  // Run as root (CI), nginx's workers switch to nobody and must reach the
  // prefix directory.
  if (asRoot) await chmod(dir, 0o755);
  const site = await readFile(siteConfPath, 'utf8');
  const port = await freePort();
  const localised = Array.isArray(upstream) ? localiseClusterConf(site, port, upstream) : localiseSiteConf(site, port, upstream);
  await writeFile(join(dir, 'pendra.conf'), localised);
  const conf = [
    'daemon off;',
    'master_process on;',
    'worker_processes 1;',
    asRoot ? 'user nobody nogroup;' : '',
    `pid ${dir}/nginx.pid;`,
    `error_log ${dir}/error.log info;`,
    'events { worker_connections 256; }',
    'http {',
    `  access_log ${dir}/access.log;`,
    `  client_body_temp_path ${dir}/client_body;`,
    `  proxy_temp_path ${dir}/proxy;`,
    `  fastcgi_temp_path ${dir}/fastcgi;`,
    `  uwsgi_temp_path ${dir}/uwsgi;`,
    `  scgi_temp_path ${dir}/scgi;`,
    `  include ${dir}/pendra.conf;`,
    '}',
    '',
  ].join('\n');
  await writeFile(join(dir, 'nginx.conf'), conf);
  const proc = track(
    spawn('nginx', ['-p', `${dir}/`, '-c', `${dir}/nginx.conf`, '-e', `${dir}/error.log`], {
      stdio: ['ignore', 'pipe', 'pipe'],
    }),
    'SIGTERM',
  );
  let output = '';
  proc.stdout.on('data', (d) => (output += d));
  proc.stderr.on('data', (d) => (output += d));
  const errorLog = () => readFile(join(dir, 'error.log'), 'utf8').catch(() => '');
  const deadline = Date.now() + 10_000;
  for (;;) {
    if (proc.exitCode !== null) throw new Error(`nginx exited with ${proc.exitCode}: ${output}\n${await errorLog()}`);
    const ok = await new Promise((resolve) => {
      const s = connect(port, '127.0.0.1', () => (s.destroy(), resolve(true)));
      s.on('error', () => resolve(false));
    });
    if (ok) break;
    if (Date.now() > deadline) {
      await stopProcess(proc, 'SIGTERM', 5000);
      throw new Error(`nginx did not listen on ${port}: ${output}\n${await errorLog()}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    port,
    dir,
    errorLog,
    stop: async () => {
      // SIGTERM to the master: it stops its worker and exits.
      await stopProcess(proc, 'SIGTERM', 5000);
      await rm(dir, { recursive: true, force: true });
    },
  };
}
