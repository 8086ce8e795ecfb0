#include "cluster/asio_hiredis.h"

#include <sys/ioctl.h>

#include <hiredis/async.h>
#include <hiredis/hiredis.h>

namespace pendra {
namespace {

// hiredis reads at most 16 KiB per call. A large message (a relayed frame of
// a megabyte) would otherwise take one loop turn, and one readiness wait, per
// 16 KiB; reading on while the socket has bytes waiting, up to this many
// calls per event, keeps other work on the thread from waiting long.
constexpr int READS_PER_EVENT = 256;

}  // namespace

std::shared_ptr<AsioHiredis> AsioHiredis::attach(redisAsyncContext* ac, boost::asio::io_context& io,
                                                 std::function<void()> after_write,
                                                 boost::system::error_code& ec) {
  auto adapter = std::make_shared<AsioHiredis>(ac, io, std::move(after_write));
  adapter->socket_.assign(ac->c.fd, ec);
  if (ec) {
    adapter->ac_ = nullptr;
    return nullptr;
  }
  ac->ev.data = adapter.get();
  ac->ev.addRead = &AsioHiredis::add_read;
  ac->ev.delRead = &AsioHiredis::del_read;
  ac->ev.addWrite = &AsioHiredis::add_write;
  ac->ev.delWrite = &AsioHiredis::del_write;
  ac->ev.cleanup = &AsioHiredis::cleanup;
  return adapter;
}

AsioHiredis::AsioHiredis(redisAsyncContext* ac, boost::asio::io_context& io, std::function<void()> after_write)
    : ac_(ac), socket_(io), after_write_(std::move(after_write)) {}

void AsioHiredis::add_read(void* self) {
  auto* a = static_cast<AsioHiredis*>(self);
  a->want_read_ = true;
  a->arm_read();
}

void AsioHiredis::del_read(void* self) { static_cast<AsioHiredis*>(self)->want_read_ = false; }

void AsioHiredis::add_write(void* self) {
  auto* a = static_cast<AsioHiredis*>(self);
  a->want_write_ = true;
  a->arm_write();
}

void AsioHiredis::del_write(void* self) { static_cast<AsioHiredis*>(self)->want_write_ = false; }

void AsioHiredis::cleanup(void* self) {
  auto* a = static_cast<AsioHiredis*>(self);
  if (a->ac_ == nullptr) return;  // hiredis may call this twice
  a->ac_ = nullptr;
  a->want_read_ = false;
  a->want_write_ = false;
  a->after_write_ = nullptr;
  // Pending waits finish with operation_aborted; hiredis closes the socket.
  a->socket_.release();
}

void AsioHiredis::arm_read() {
  if (read_waiting_ || ac_ == nullptr) return;
  read_waiting_ = true;
  socket_.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
}

void AsioHiredis::arm_write() {
  if (write_waiting_ || ac_ == nullptr) return;
  write_waiting_ = true;
  socket_.async_wait(boost::asio::posix::stream_descriptor::wait_write,
                     [self = shared_from_this()](const boost::system::error_code& ec) { self->on_writable(ec); });
}

void AsioHiredis::on_readable(const boost::system::error_code& ec) {
  read_waiting_ = false;
  if (ac_ == nullptr || ec == boost::asio::error::operation_aborted || !want_read_) return;
  // Any other error is left for hiredis's read to find and report.
  for (int i = 0; i < READS_PER_EVENT && ac_ != nullptr; ++i) {
    int fd = ac_->c.fd;
    redisAsyncHandleRead(ac_);  // may free the context (cleanup clears ac_)
    int waiting = 0;
    if (ac_ == nullptr || ::ioctl(fd, FIONREAD, &waiting) != 0 || waiting <= 0) break;
  }
  if (ac_ != nullptr && want_read_) arm_read();
}

void AsioHiredis::on_writable(const boost::system::error_code& ec) {
  write_waiting_ = false;
  if (ac_ == nullptr || ec == boost::asio::error::operation_aborted || !want_write_) return;
  redisAsyncHandleWrite(ac_);  // connects, or writes; may free the context
  if (ac_ != nullptr && want_write_) arm_write();
  if (ac_ != nullptr && after_write_) after_write_();
}

}  // namespace pendra
