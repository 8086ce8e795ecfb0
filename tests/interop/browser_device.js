// One Pendra device built on the browser's own WebSocket. Loaded into a page
// served from the relay's own origin (http://127.0.0.1 is a secure context,
// so crypto.subtle is there for hashing). Everything received is reported to
// the coordinator through the exposed function pendraReport, in arrival order.
(() => {
  const hex = (bytes) => Array.from(bytes, (b) => b.toString(16).padStart(2, '0')).join('');
  const fromHex = (s) => new Uint8Array(s.match(/../g)?.map((h) => parseInt(h, 16)) ?? []);

  async function describe(buffer) {
    const bytes = new Uint8Array(buffer);
    const digest = await crypto.subtle.digest('SHA-256', bytes);
    return { len: bytes.length, sha256: hex(new Uint8Array(digest)), head: hex(bytes.subarray(0, 40)) };
  }

  // Reports are chained so that hashing a large message cannot let a later,
  // smaller one overtake it.
  let reports = Promise.resolve();
  const report = (make) => {
    reports = reports.then(async () => window.pendraReport(await make()));
  };

  let ws = null;
  let closed = null;

  async function drained() {
    // send() only queues; wait until the browser has handed everything to the
    // network so that "done" means the same as for the other devices.
    for (let i = 0; i < 6000 && ws.bufferedAmount > 0; i++) await new Promise((r) => setTimeout(r, 10));
    if (ws.bufferedAmount > 0) throw new Error(`still ${ws.bufferedAmount} bytes buffered`);
  }

  window.pendraDevice = {
    open(url) {
      return new Promise((resolve, reject) => {
        ws = new WebSocket(url);
        ws.binaryType = 'arraybuffer';
        closed = new Promise((r) => {
          ws.addEventListener('close', (e) => {
            const ev = { ev: 'closed', code: e.code, wasClean: e.wasClean };
            report(() => ev);
            r(ev);
          });
        });
        ws.addEventListener('open', () => resolve({}), { once: true });
        ws.addEventListener('error', () => reject(new Error('WebSocket error before open')), { once: true });
        ws.addEventListener('message', (e) => {
          if (typeof e.data === 'string') report(() => ({ ev: 'text', data: e.data }));
          else report(() => describe(e.data).then((d) => ({ ev: 'binary', ...d })));
        });
      });
    },
    async text(data) {
      ws.send(data);
      await drained();
      return {};
    },
    async binary(hexBytes) {
      const bytes = fromHex(hexBytes);
      ws.send(bytes);
      await drained();
      return describe(bytes.buffer);
    },
    async fill(headHex, len) {
      const bytes = new Uint8Array(len);
      const head = fromHex(headHex);
      bytes.set(head);
      // getRandomValues fills at most 64 KiB per call.
      for (let off = head.length; off < len; off += 65536) {
        crypto.getRandomValues(bytes.subarray(off, Math.min(len, off + 65536)));
      }
      ws.send(bytes);
      await drained();
      return describe(bytes.buffer);
    },
    async close() {
      ws.close(1000);
      const ev = await closed;
      return { code: ev.code, wasClean: ev.wasClean };
    },
  };
})();
