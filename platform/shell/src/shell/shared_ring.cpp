/*
 * Builds a sealed memory file, maps it and hands out its slots in two directions. create() checks
 * the layout, draws a token, then sizes, seals and maps the memory before a SharedRing exists.
 * Uploads are claimed through one atomic flag per slot, which the lease's deleter clears. Replies
 * go through a table that ties a command to a slot under a mutex.
 */
#include "shell/shared_ring.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <unistd.h>

#include <cstring>

#include "base/os_error.h"

namespace brindlecast_platform::shell {

namespace bb = brindlecast_base;

namespace {

// getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop goes on
// until all 16 are drawn. Each byte becomes two hex digits, high half first (0xa7 gives "a7"), so
// the token has 32 characters.
bb::Result<std::string> random_token() {
  std::uint8_t raw[16];
  std::size_t got = 0;
  while (got < sizeof raw) {
    ssize_t n = getrandom(raw + got, sizeof raw - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return bb::Err("cannot draw a ring token: " + bb::errno_text());
    }
    got += static_cast<std::size_t>(n);
  }
  static const char* const kHex = "0123456789abcdef";
  std::string out;
  for (std::uint8_t b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

bb::Result<std::shared_ptr<SharedRing>> SharedRing::create(const RingLayout& layout) {
  if (layout.slot_bytes == 0 || layout.slot_bytes % 4096 != 0 ||
      layout.upload_slots + layout.reply_slots == 0)
    return bb::Err(std::string("a ring needs whole pages per slot and at least one slot"));
  auto token = random_token();
  if (!token) return bb::Err(token.error());
  bb::UniqueFd fd(memfd_create("brindlecast-ring", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (!fd) return bb::Err("cannot create the shared ring: " + bb::errno_text());
  std::size_t total = (layout.upload_slots + layout.reply_slots) * layout.slot_bytes;
  // The size must be set before sealing, since F_SEAL_GROW would refuse this call. The default
  // layout gives (4 + 4) * 32 MiB = 256 MiB.
  if (ftruncate(fd.get(), static_cast<off_t>(total)) != 0)
    return bb::Err("cannot size the shared ring: " + bb::errno_text());
  // The web process gets the same descriptor: sealed, it cannot shrink the memory under the
  // backend's reads (which would fault) nor make it grow.
  if (fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL) != 0)
    return bb::Err("cannot seal the shared ring: " + bb::errno_text());
  void* base = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, fd.get(), 0);
  if (base == MAP_FAILED) return bb::Err("cannot map the shared ring: " + bb::errno_text());
  // The constructor is private, so make_shared cannot reach it. The ring must be owned by a
  // shared_ptr because take_upload calls shared_from_this.
  return std::shared_ptr<SharedRing>(
      new SharedRing(layout, std::move(fd), static_cast<std::uint8_t*>(base), std::move(*token)));
}

SharedRing::SharedRing(RingLayout layout, bb::UniqueFd fd, std::uint8_t* base, std::string token)
    : layout_(layout),
      fd_(std::move(fd)),
      base_(base),
      token_(std::move(token)),
      taken_(new std::atomic<bool>[layout.upload_slots]) {
  for (std::size_t i = 0; i < layout_.upload_slots; ++i) taken_[i] = false;
}

SharedRing::~SharedRing() { munmap(base_, total_bytes()); }

bb::Result<SharedRing::UploadLease> SharedRing::take_upload(std::uint64_t slot,
                                                            std::uint64_t offset,
                                                            std::uint64_t length) {
  if (slot >= layout_.upload_slots) return bb::Err(std::string("no such shared buffer"));
  // Comparing offset first keeps the subtraction from wrapping. In a 4096-byte slot, offset 4090
  // leaves 6 bytes, so length 6 passes and 7 is refused. Both range checks come before the claim,
  // so a refused range leaves the slot free.
  if (offset > layout_.slot_bytes || length > layout_.slot_bytes - offset)
    return bb::Err(std::string("the body does not lie inside its shared buffer"));
  bool expected = false;
  // The exchange tests and sets the flag in one step, so of two racing requests for a slot just
  // one gets it.
  if (!taken_[slot].compare_exchange_strong(expected, true))
    return bb::Err(std::string("the shared buffer is still in use by an earlier request"));
  auto self = shared_from_this();
  auto* view = new std::span<const std::uint8_t>(upload_base(slot) + offset, length);
  // The deleter holds the ring itself, so the mapping outlives the last lease even when every
  // other owner has let go.
  return UploadLease(view, [self, slot](const std::span<const std::uint8_t>* v) {
    delete v;
    self->taken_[slot] = false;
  });
}

bool SharedRing::upload_taken(std::size_t slot) const {
  return slot < layout_.upload_slots && taken_[slot];
}

std::optional<std::size_t> SharedRing::put_reply(std::string_view command,
                                                 std::span<const std::uint8_t> bytes) {
  if (bytes.size() < layout_.reply_threshold || bytes.size() > layout_.slot_bytes ||
      layout_.reply_slots == 0)
    return std::nullopt;
  std::size_t slot;
  {
    std::lock_guard lock(reply_mutex_);
    auto it = reply_owner_.find(command);
    if (it != reply_owner_.end()) {
      slot = it->second;
    } else {
      if (reply_owner_.size() >= layout_.reply_slots) return std::nullopt;
      // Entries are never erased, so the table's size is the next unused slot. With four reply
      // slots the first four commands with large replies keep theirs for the ring's life, and a
      // fifth gets nullopt.
      slot = reply_owner_.size();
      reply_owner_.emplace(std::string(command), slot);
    }
  }
  std::memcpy(reply_base(slot), bytes.data(), bytes.size());
  return slot;
}

// The view spans the whole slot, not the length of the last reply, so the caller has to keep that
// length itself.
std::span<const std::uint8_t> SharedRing::reply_memory(std::size_t slot) const {
  if (slot >= layout_.reply_slots) return {};
  return {reply_base(slot), layout_.slot_bytes};
}

}  // namespace brindlecast_platform::shell
