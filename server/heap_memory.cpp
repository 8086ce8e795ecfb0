#include "server/heap_memory.h"

#include <malloc.h>

#include <memory>

#include <boost/asio/steady_timer.hpp>

namespace pendra {

// A large frame is assembled in a buffer of its own, and freed once every
// recipient has been sent it. With glibc's default, adaptive thresholds the
// freed megabytes at the top of the heap are handed back to the kernel
// (trimmed) as soon as a few frames are free at once, and the next frame
// takes page faults on every 4 KiB it touches again: measured with 1 MiB
// frames between two devices, 30,000 to 88,000 faults per 2 GB relayed and
// half to two thirds of the relay's time, varying from run to run with the
// timing of the frees. Fixed thresholds let up to 16 MiB of freed memory
// stay in the heap for the next frames; buffers of 16 MiB and more still get
// memory of their own that goes back to the kernel when freed.
void keep_freed_frame_memory() {
  constexpr int kBytes = 16 << 20;
  mallopt(M_MMAP_THRESHOLD, kBytes);
  mallopt(M_TRIM_THRESHOLD, kBytes);
  // One arena for every thread: see return_free_heap_periodically.
  mallopt(M_ARENA_MAX, 1);
}

// Every few seconds the heap's free pages go back to the kernel
// (malloc_trim(0): madvise, the addresses stay mapped), so that a quiet
// relay holds what it uses and not what its last large transfers left. It
// costs the frames that follow one page fault per 4 KiB they touch again, a
// few milliseconds at most.
//
// That reaches all the free memory only in glibc's main arena: in the
// arenas it gives busy threads of their own, malloc_trim leaves the free
// memory at the top, up to the 16 MiB above, for as long as the process
// lives. An hour of mixed load on a cluster node that only received frames
// from other nodes let the link thread's arena hold 16 MiB free for a third
// of a MiB in use, and the node's resident memory crept up by a sixth as
// the arenas filled. So every thread allocates from the main arena. The
// relay's small allocations come from per-thread caches without a lock
// either way; with a few threads, the relay's processor time per frame was
// the same with one arena as with one per thread, within the noise of the
// measurement (pairs at 1 KiB and 1 MiB, 500 rooms).
void return_free_heap_periodically(boost::asio::io_context& context, std::chrono::seconds interval) {
  struct Trimmer {
    boost::asio::steady_timer timer;
    std::chrono::seconds interval;
    void arm(std::shared_ptr<Trimmer> self) {
      timer.expires_after(interval);
      timer.async_wait([self = std::move(self)](boost::system::error_code ec) mutable {
        if (ec) return;
        malloc_trim(0);
        self->arm(self);
      });
    }
  };
  auto trimmer = std::make_shared<Trimmer>(Trimmer{boost::asio::steady_timer(context), interval});
  trimmer->arm(trimmer);
}

}  // namespace pendra
