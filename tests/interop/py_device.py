#!/usr/bin/python3
"""One Pendra device built on the `websockets` library, driven over stdin/stdout.

Commands arrive as JSON lines on stdin, each with an "id"; every command is
answered with {"id": ..., "ev": "done", ...} once it has been carried out (or
{"id": ..., "ev": "failed", "message": ...}). Everything the server sends is
reported as it arrives, without an id:

  {"ev": "text", "data": "..."}
  {"ev": "binary", "len": N, "sha256": "...", "head": "<hex of the first 40 bytes>"}
  {"ev": "closed", "code": N}

Commands:
  {"op": "open", "url": "ws://..."}
  {"op": "text", "data": "..."}
  {"op": "binary", "b64": "..."}              one binary message, the bytes given
  {"op": "fill", "head": "<hex>", "len": N}    one binary message of N bytes:
                                              the head, then random bytes; the
                                              answer carries its sha256
  {"op": "fragmented", "head": "<hex>", "len": N, "fragment": F}
                                              as fill, sent as one message in
                                              frames of at most F bytes
  {"op": "close"}                             closing handshake; the answer
                                              carries the close code seen
"""

import asyncio
import base64
import hashlib
import json
import os
import sys

import websockets

# The server accepts messages up to 64 MiB; the library's own default (1 MiB)
# would make it drop the connection on any large clipboard item.
MAX_MESSAGE = 64 * 1024 * 1024


def emit(event):
    sys.stdout.write(json.dumps(event, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def describe(data):
    return {
        "len": len(data),
        "sha256": hashlib.sha256(data).hexdigest(),
        "head": data[:40].hex(),
    }


def make_frame(head_hex, length):
    head = bytes.fromhex(head_hex)
    return head + os.urandom(max(0, length - len(head)))


class Device:
    def __init__(self):
        self.ws = None
        self.reader_task = None

    async def receive_all(self):
        try:
            async for message in self.ws:
                if isinstance(message, str):
                    emit({"ev": "text", "data": message})
                else:
                    emit({"ev": "binary", **describe(message)})
        except websockets.ConnectionClosed:
            pass
        emit({"ev": "closed", "code": self.ws.close_code})

    async def run(self, cmd):
        op = cmd["op"]
        if op == "open":
            self.ws = await websockets.connect(cmd["url"], max_size=MAX_MESSAGE, open_timeout=10)
            self.reader_task = asyncio.ensure_future(self.receive_all())
            return {}
        if op == "text":
            await self.ws.send(cmd["data"])
            return {}
        if op == "binary":
            data = base64.b64decode(cmd["b64"])
            await self.ws.send(data)
            return describe(data)
        if op == "fill":
            data = make_frame(cmd["head"], cmd["len"])
            await self.ws.send(data)
            return describe(data)
        if op == "fragmented":
            data = make_frame(cmd["head"], cmd["len"])
            step = cmd["fragment"]
            # An iterable of bytes goes out as one message in several frames.
            await self.ws.send([data[i:i + step] for i in range(0, len(data), step)])
            return describe(data)
        if op == "close":
            await self.ws.close()
            await self.reader_task
            return {"code": self.ws.close_code}
        raise ValueError("unknown op " + op)


async def main():
    loop = asyncio.get_running_loop()
    reader = asyncio.StreamReader(limit=1 << 26)
    await loop.connect_read_pipe(lambda: asyncio.StreamReaderProtocol(reader), sys.stdin)
    device = Device()
    while True:
        line = await reader.readline()
        if not line:
            break
        cmd = json.loads(line)
        try:
            result = await device.run(cmd)
            emit({"id": cmd["id"], "ev": "done", **result})
        except Exception as e:  # reported to the coordinator, which fails the step
            emit({"id": cmd["id"], "ev": "failed", "message": f"{type(e).__name__}: {e}"})
    if device.ws is not None:
        await device.ws.close()


if __name__ == "__main__":
    asyncio.run(main())
