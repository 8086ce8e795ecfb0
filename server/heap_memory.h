#pragma once
// How the process's heap keeps and returns freed memory (glibc malloc).
// Both calls are made by main: the first before any thread starts, the
// second with the context whose thread does the periodic return.

#include <chrono>

#include <boost/asio/io_context.hpp>

namespace pendra {

// Keeps freed frame buffers below 16 MiB in the heap for the next frames,
// gives buffers of 16 MiB and more memory of their own, and has every
// thread allocate from one heap.
void keep_freed_frame_memory();

// Every `interval`, on `context`'s thread, hands the heap's free pages back
// to the kernel.
void return_free_heap_periodically(boost::asio::io_context& context, std::chrono::seconds interval);

}  // namespace pendra
