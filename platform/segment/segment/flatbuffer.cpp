/*
 * Follows offsets from the root table to nested tables, vectors and strings. Each present Table
 * comes from Buffer::table_at(), which checks the vtable once so that field() can rely on it; the
 * other accessors build on field() and vector(), where position 0 means absent. Positions are
 * added in 64 bits, so a hostile 32-bit offset can't wrap around and pass a bounds check.
 */
#include "segment/flatbuffer.h"

namespace brindlecast_platform::segment::fb {

Table Buffer::root() const noexcept {
  std::uint32_t offset = 0;
  if (!read(0, &offset)) return {};
  return table_at(offset);
}

Table Buffer::table_at(std::uint32_t pos) const noexcept {
  // A table starts with a signed offset back to its vtable, whose first two 16-bit words are the
  // vtable's and the table's sizes.
  std::int32_t back = 0;
  if (!read(pos, &back)) return {};
  // The offset is signed, so the vtable may lie on either side: at position 100, 20 leads to 80
  // and -20 to 120.
  const std::int64_t vtable = std::int64_t{pos} - back;
  std::uint16_t vsize = 0;
  if (vtable < 0 || !read(static_cast<std::uint64_t>(vtable), &vsize)) return {};
  if (vsize < 4 || !fits(static_cast<std::uint64_t>(vtable), vsize)) return {};
  return Table(this, pos);
}

std::uint32_t Table::field(unsigned index) const noexcept {
  if (!buf_) return 0;
  std::int32_t back = 0;
  // The results of this read and the next need no check, because table_at() has already read both
  // places.
  buf_->read(pos_, &back);
  const auto vtable = static_cast<std::uint64_t>(std::int64_t{pos_} - back);
  std::uint16_t vsize = 0;
  buf_->read(vtable, &vsize);
  const std::uint64_t slot = 4 + 2 * std::uint64_t{index};
  // A vtable may end before the field. With 8 bytes it holds fields 0 and 1; field 2 has slot 8
  // and is absent, which is not an error.
  if (slot + 2 > vsize) return 0;
  std::uint16_t offset = 0;
  if (!buf_->read(vtable + slot, &offset) || offset == 0) return 0;
  const std::uint64_t at = std::uint64_t{pos_} + offset;
  if (!buf_->fits(at, 1)) return 0;
  return static_cast<std::uint32_t>(at);
}

std::uint32_t Table::vector(unsigned index, std::uint32_t* count,
                            std::uint32_t element_size) const noexcept {
  *count = 0;
  const std::uint32_t at = field(index);
  std::uint32_t offset = 0;
  if (at == 0 || !buf_->read(at, &offset)) return 0;
  const std::uint64_t vec = std::uint64_t{at} + offset;
  std::uint32_t n = 0;
  if (!buf_->read(vec, &n)) return 0;
  // Checks the whole vector at once, so callers need only compare an index with the count.
  if (!buf_->fits(vec + 4, std::uint64_t{n} * element_size)) return 0;
  *count = n;
  return static_cast<std::uint32_t>(vec);
}

Table Table::table(unsigned index) const noexcept {
  const std::uint32_t at = field(index);
  std::uint32_t offset = 0;
  if (at == 0 || !buf_->read(at, &offset)) return {};
  const std::uint64_t target = std::uint64_t{at} + offset;
  if (target > UINT32_MAX) return {};
  return buf_->table_at(static_cast<std::uint32_t>(target));
}

std::string_view Table::string(unsigned index) const noexcept {
  std::uint32_t n = 0;
  const std::uint32_t at = vector(index, &n, 1);
  if (at == 0) return {};
  return std::string_view(reinterpret_cast<const char*>(buf_->bytes().data()) + at + 4, n);
}

std::uint32_t Table::length(unsigned index) const noexcept {
  std::uint32_t n = 0;
  vector(index, &n, 4);
  return n;
}

Table Table::table_at(unsigned index, std::uint32_t i) const noexcept {
  std::uint32_t n = 0;
  const std::uint32_t at = vector(index, &n, 4);
  if (at == 0 || i >= n) return {};
  // Element offsets count from their own slot: for a vector at 40, element 2 has slot 52, and an
  // offset of 30 leads to 82.
  const std::uint64_t slot = std::uint64_t{at} + 4 + 4 * std::uint64_t{i};
  std::uint32_t offset = 0;
  if (!buf_->read(slot, &offset)) return {};
  const std::uint64_t target = slot + offset;
  if (target > UINT32_MAX) return {};
  return buf_->table_at(static_cast<std::uint32_t>(target));
}

std::int32_t Table::int_at(unsigned index, std::uint32_t i, std::int32_t fallback) const noexcept {
  std::uint32_t n = 0;
  const std::uint32_t at = vector(index, &n, 4);
  std::int32_t value = fallback;
  if (at == 0 || i >= n || !buf_->read(std::uint64_t{at} + 4 + 4 * std::uint64_t{i}, &value)) {
    return fallback;
  }
  return value;
}

}  // namespace brindlecast_platform::segment::fb
