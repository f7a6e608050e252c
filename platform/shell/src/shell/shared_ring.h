#pragma once
// Shared memory between the UI process and one page's web process: a sealed memfd split into
// equal slots. Upload slots carry large request bodies from the page (the page writes, the
// backend reads them in place); reply slots carry large byte replies to the page (one slot per
// command, reused at its next call). The page only ever names a slot, an offset and a length;
// every bound is checked here, and a slot the backend still reads cannot be sent again.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/fd.h"
#include "base/result.h"
#include "shell/ring_layout.h"

namespace brindlecast_platform::shell {

class SharedRing : public std::enable_shared_from_this<SharedRing> {
 public:
  // The bytes of one request body in an upload slot. The slot stays taken until the last copy
  // of the returned pointer is gone.
  using UploadLease = std::shared_ptr<const std::span<const std::uint8_t>>;

  static brindlecast_base::Result<std::shared_ptr<SharedRing>> create(const RingLayout& layout);
  ~SharedRing();
  SharedRing(const SharedRing&) = delete;
  SharedRing& operator=(const SharedRing&) = delete;

  const RingLayout& layout() const { return layout_; }
  int fd() const { return fd_.get(); }                 // sealed: it cannot shrink or grow
  const std::string& token() const { return token_; }  // names this ring in the page's requests
  std::size_t total_bytes() const {
    return (layout_.upload_slots + layout_.reply_slots) * layout_.slot_bytes;
  }

  // The body the page placed in upload slot `slot` at [offset, offset + length). Fails when the
  // range leaves the slot or the slot is still taken by an earlier request.
  brindlecast_base::Result<UploadLease> take_upload(std::uint64_t slot, std::uint64_t offset,
                                                    std::uint64_t length);
  bool upload_taken(std::size_t slot) const;

  // Copies a byte reply of `command` into that command's reply slot; the slot index, or nothing
  // when the reply is below the threshold, does not fit or every reply slot belongs to other
  // commands (the reply then takes the plain path).
  std::optional<std::size_t> put_reply(std::string_view command,
                                       std::span<const std::uint8_t> bytes);
  std::span<const std::uint8_t> reply_memory(std::size_t slot) const;

 private:
  SharedRing(RingLayout layout, brindlecast_base::UniqueFd fd, std::uint8_t* base,
             std::string token);
  std::uint8_t* upload_base(std::size_t slot) const { return base_ + slot * layout_.slot_bytes; }
  std::uint8_t* reply_base(std::size_t slot) const {
    return base_ + (layout_.upload_slots + slot) * layout_.slot_bytes;
  }

  RingLayout layout_;
  brindlecast_base::UniqueFd fd_;
  std::uint8_t* base_;
  std::string token_;
  std::unique_ptr<std::atomic<bool>[]> taken_;
  std::mutex reply_mutex_;
  std::map<std::string, std::size_t, std::less<>> reply_owner_;
};

}  // namespace brindlecast_platform::shell
