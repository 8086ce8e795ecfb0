#pragma once
// Drives one hiredis asynchronous context from an Asio event loop, the way
// hiredis's own adapters do for libevent or libuv: hiredis asks for read and
// write readiness on its one socket through five hooks (addRead, delRead,
// addWrite, delWrite, cleanup), and the adapter waits for that readiness with
// a stream_descriptor and calls redisAsyncHandleRead/Write. Nothing blocks.
//
// Threading: everything runs on the thread of the io_context given to
// attach(), which must be run by exactly one thread; the context must be
// used only from there.
//
// Lifetime: the adapter is owned by whoever attached it (the shared pointer
// attach() returns) and by its pending waits. hiredis calls cleanup when it
// frees the context (possibly twice, possibly from inside a read); cleanup
// forgets the context and hands the socket back without closing it (hiredis
// closes it), so the adapter can outlive the context safely.

#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/system/error_code.hpp>

struct redisAsyncContext;

namespace pendra {

class AsioHiredis : public std::enable_shared_from_this<AsioHiredis> {
 public:
  // Installs the hooks on `ac`, which has none yet. `after_write` runs on the
  // loop after hiredis handled a write event, while the context lives (the
  // owner feeds more commands then). Returns null with `ec` set when the
  // socket cannot be registered with the loop.
  static std::shared_ptr<AsioHiredis> attach(redisAsyncContext* ac, boost::asio::io_context& io,
                                             std::function<void()> after_write, boost::system::error_code& ec);

  AsioHiredis(redisAsyncContext* ac, boost::asio::io_context& io, std::function<void()> after_write);
  AsioHiredis(const AsioHiredis&) = delete;
  AsioHiredis& operator=(const AsioHiredis&) = delete;

 private:
  static void add_read(void* self);
  static void del_read(void* self);
  static void add_write(void* self);
  static void del_write(void* self);
  static void cleanup(void* self);

  void arm_read();
  void arm_write();
  void on_readable(const boost::system::error_code& ec);
  void on_writable(const boost::system::error_code& ec);

  redisAsyncContext* ac_;  // null once hiredis cleaned up
  boost::asio::posix::stream_descriptor socket_;
  std::function<void()> after_write_;
  bool want_read_ = false;
  bool want_write_ = false;
  bool read_waiting_ = false;
  bool write_waiting_ = false;
};

}  // namespace pendra
