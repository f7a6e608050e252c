// The shared ring's bounds, slot ownership, reply slots and seals, without a window system.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <numeric>

#include "shell/request.h"
#include "shell/shared_ring.h"

namespace sh = brindlecast_platform::shell;

namespace {

// Checks who may use which bytes of a block of shared memory, and for how long, on a small ring
// with two upload and two reply slots of 8192 bytes. An upload slot is handed out as a counted
// lease and stays taken until the last copy is gone. A reply slot stays with the command that
// first used it. Tests build their own ring, so no slot state carries over between them.
std::shared_ptr<sh::SharedRing> small_ring() {
  sh::RingLayout layout;
  layout.upload_slots = 2;
  layout.reply_slots = 2;
  layout.slot_bytes = 8192;
  layout.reply_threshold = 16;
  auto ring = sh::SharedRing::create(layout);
  EXPECT_TRUE(ring) << ring.error();
  return *ring;
}

TEST(SharedRing, UploadRangesOutsideTheirSlotAreRefused) {
  auto ring = small_ring();
  struct Case {
    std::uint64_t slot, offset, length;
    bool ok;
  } cases[] = {
      {0, 0, 8192, true},        {1, 8191, 1, true},        {1, 8192, 0, true},
      {0, 0, 8193, false},       {0, 1, 8192, false},       {0, 8193, 0, false},
      {2, 0, 1, false},          {3, 0, 0, false},          {0, UINT64_MAX, 2, false},
      {0, 2, UINT64_MAX, false}, {UINT64_MAX, 0, 1, false},
  };
  // A range fits if the slot is 0 or 1 and offset plus length is at most 8192, so 8191 + 1 passes
  // and 1 + 8192 does not. UINT64_MAX + 2 wraps round to 1, so a plain sum would let it through.
  // Each lease ends with its turn of the loop, freeing the slot for the next case.
  for (const auto& c : cases) {
    auto lease = ring->take_upload(c.slot, c.offset, c.length);
    EXPECT_EQ(lease.ok(), c.ok) << c.slot << " " << c.offset << " " << c.length;
    if (lease) {
      EXPECT_EQ((*lease)->size(), c.length);
    }
  }
}

TEST(SharedRing, ASlotIsTakenUntilTheLastCopyOfItsLeaseIsGone) {
  auto ring = small_ring();
  auto first = ring->take_upload(0, 0, 100);
  ASSERT_TRUE(first);
  EXPECT_TRUE(ring->upload_taken(0));
  auto again = ring->take_upload(0, 200, 10);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "the shared buffer is still in use by an earlier request");
  EXPECT_TRUE(ring->take_upload(1, 0, 10));  // the other slot is free (and freed again at once)
  sh::Request request;
  request.kind = sh::Request::BodyKind::Raw;
  // Moved, not copied, so that first no longer holds the slot. The two requests are then its only
  // owners, and it becomes free when the second is cleared.
  request.shared_body = std::move(*first);
  sh::Request copy = request;
  request = sh::Request();
  EXPECT_TRUE(ring->upload_taken(0));
  copy = sh::Request();
  EXPECT_FALSE(ring->upload_taken(0));
  EXPECT_TRUE(ring->take_upload(0, 0, 1));
}

TEST(SharedRing, ALeaseKeepsTheMemoryAfterTheRingIsDropped) {
  auto ring = small_ring();
  auto lease = ring->take_upload(1, 10, 4);
  ASSERT_TRUE(lease);
  std::memcpy(const_cast<std::uint8_t*>((*lease)->data()), "abcd", 4);
  sh::SharedRing::UploadLease held = std::move(*lease);
  // The lease is now the only thing left that can keep the memory mapped.
  ring.reset();
  EXPECT_EQ(std::memcmp(held->data(), "abcd", 4), 0);
}

TEST(SharedRing, RequestBodyIsTheSharedBytesOrThePlainOnes) {
  auto ring = small_ring();
  sh::Request plain;
  plain.body = {1, 2, 3};
  EXPECT_EQ(plain.raw_body().size(), 3u);
  // Equal pointers show that the body is viewed in place, not copied.
  EXPECT_EQ(plain.raw_body().data(), plain.body.data());
  auto lease = ring->take_upload(0, 8, 5);
  ASSERT_TRUE(lease);
  sh::Request shared;
  shared.shared_body = *lease;
  EXPECT_EQ(shared.raw_body().data(), (*lease)->data());
  EXPECT_EQ(shared.raw_body().size(), 5u);
}

TEST(SharedRing, ReplySlotsBelongToCommandsAndSmallOrOversizedRepliesStayPlain) {
  auto ring = small_ring();
  // 1000 bytes lie between the threshold of 16 and the slot size of 8192, so size is no reason to
  // refuse this reply.
  std::vector<std::uint8_t> bytes(1000);
  std::iota(bytes.begin(), bytes.end(), 0);
  auto a = ring->put_reply("a", bytes);
  auto b = ring->put_reply("b", bytes);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(ring->put_reply("a", bytes), a);  // the same command reuses its slot
  EXPECT_FALSE(ring->put_reply("c", bytes));  // every slot has its command
  EXPECT_FALSE(ring->put_reply("a", std::vector<std::uint8_t>(15)));    // below the threshold
  EXPECT_FALSE(ring->put_reply("a", std::vector<std::uint8_t>(8193)));  // larger than a slot
  EXPECT_EQ(std::memcmp(ring->reply_memory(*b).data(), bytes.data(), bytes.size()), 0);
  // The slots are numbered 0 and 1, so 2 gives an empty range.
  EXPECT_TRUE(ring->reply_memory(2).empty());
}

TEST(SharedRing, TheDescriptorIsSealedAgainstShrinkingAndGrowing) {
  auto ring = small_ring();
  int seals = fcntl(ring->fd(), F_GET_SEALS);
  EXPECT_EQ(seals & (F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL),
            F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_SEAL);
  // Four slots of 8192 bytes need at least 32768, so 4096 would shrink the file, while 1 << 20 is
  // meant to grow it.
  EXPECT_NE(ftruncate(ring->fd(), 4096), 0);
  EXPECT_NE(ftruncate(ring->fd(), 1 << 20), 0);
  // F_SEAL_SEAL forbids adding further seals, so this fails whatever seal is asked for.
  EXPECT_NE(fcntl(ring->fd(), F_ADD_SEALS, F_SEAL_WRITE), 0);
  EXPECT_EQ(fcntl(ring->fd(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
}

TEST(SharedRing, TokensDifferBetweenRings) {
  auto a = small_ring();
  auto b = small_ring();
  EXPECT_EQ(a->token().size(), 32u);
  EXPECT_NE(a->token(), b->token());
}

TEST(SharedRing, ALayoutWithoutWholePagesIsRefused) {
  sh::RingLayout layout;
  // 1000 is not a multiple of the page size, unlike the 8192 used elsewhere, which is two pages of
  // 4096.
  layout.slot_bytes = 1000;
  EXPECT_FALSE(sh::SharedRing::create(layout));
}

}  // namespace
