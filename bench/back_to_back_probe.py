#!/usr/bin/python3
# Measures the delay between two messages relayed back to back to a device
# that also sends (an "interactive" TCP peer, whose acknowledgements the
# kernel delays). With Nagle's algorithm on the relay's socket the second
# message waits for that delayed acknowledgement, about 40 ms on Linux.
#
# Usage: bench/back_to_back_probe.py PORT   (needs Debian's python3-websockets)
import asyncio, sys, time, websockets
async def main(port):
    url=f"ws://127.0.0.1:{port}/ws"
    a=await websockets.connect(url, max_size=None); b=await websockets.connect(url, max_size=None)
    await a.send('{"action":"join","room":"9191"}'); await a.recv()
    await b.send('{"action":"join","room":"9191"}')
    while True:
        m=await b.recv()
        if 'joined' in m and 'peer' not in m: break
    await a.recv()  # peer_joined
    gaps=[]
    for i in range(200):
        await b.send(b'\x02'+b'a'*20); await b.send(b'\x02'+b'b'*20)
        await a.recv(); t=time.perf_counter(); await a.recv(); gaps.append(time.perf_counter()-t)
        await a.send(b"\x02ack"); await b.recv()
    gaps.sort()
    print("gap p50 %.3f ms p99 %.3f ms max %.3f ms over30ms %d" % (gaps[100]*1e3, gaps[197]*1e3, gaps[-1]*1e3, sum(g>0.03 for g in gaps)))
asyncio.run(main(int(sys.argv[1])))
