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
}

// What the thresholds above keep is kept per arena, and glibc gives busy
// threads arenas of their own: the workers, the accepting thread and, in
// cluster mode, the thread of the link to Redis, which assembles frames
// from other nodes. Each arena can keep up to 16 MiB free at its top, plus
// whatever free memory lies between the buffers still in use, where the
// top trim never reaches. An hour of mixed load on a node that only
// received frames from other nodes let its arenas hold 16 MiB free for a
// third of a MiB in use, and its resident memory crept up by a sixth as
// more arenas filled. malloc_trim(0) returns the free pages of every arena,
// top and middle alike (madvise, the addresses stay mapped). Done every few
// seconds it costs the frames that follow one page fault per 4 KiB they
// touch again, a few milliseconds at most, and bounds what a quiet relay
// holds to what it uses.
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
