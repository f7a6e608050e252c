// Bounds-checked little-endian fields over bytes from outside (sockets, pages, files).
//
// ByteReader reads fields in order; a read that does not fit in what is left clears ok(), answers
// zero (or an empty span) and consumes nothing, and every read after it answers zero too, so a
// parser reads all its fields and checks ok() once at the end.
// ByteWriter writes fields in order, either into a fixed buffer or appending to a vector; a write
// that does not fit in a fixed buffer clears ok() and writes nothing, nor does any write after it.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace brindlecast_base {

class ByteReader {
 public:
  explicit ByteReader(std::span<const std::uint8_t> data) : data_(data) {}
  ByteReader(const std::uint8_t* data, std::size_t size) : data_(data, size) {}

  bool ok() const { return ok_; }
  std::size_t remaining() const { return data_.size(); }
  bool at_end() const { return data_.empty(); }

  std::uint8_t u8() { return static_cast<std::uint8_t>(get(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(get(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(get(4)); }
  std::uint64_t u64() { return get(8); }
  std::int32_t i32() { return static_cast<std::int32_t>(u32()); }
  std::int64_t i64() { return static_cast<std::int64_t>(u64()); }
  float f32() { return std::bit_cast<float>(u32()); }

  // The next `n` bytes (a view into the reader's data).
  std::span<const std::uint8_t> bytes(std::size_t n) {
    if (!take(n)) return {};
    auto out = data_.first(n);
    data_ = data_.subspan(n);
    return out;
  }
  void skip(std::size_t n) {
    if (take(n)) data_ = data_.subspan(n);
  }
  // For parsers of larger structures: what was read does not make sense, so the input is refused
  // as a short read would be (ok() false, zeros from now on).
  void fail() { ok_ = false; }

 private:
  bool take(std::size_t n) {
    if (ok_ && n <= data_.size()) return true;
    ok_ = false;
    return false;
  }
  std::uint64_t get(std::size_t n) {
    if (!take(n)) return 0;
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t{data_[i]} << (8 * i);
    data_ = data_.subspan(n);
    return v;
  }

  std::span<const std::uint8_t> data_;
  bool ok_ = true;
};

class ByteWriter {
 public:
  // Writes into `out` from its start; at most out.size() bytes.
  explicit ByteWriter(std::span<std::uint8_t> out) : fixed_(out) {}
  // Appends to `out` (which must outlive the writer); never runs out of room.
  explicit ByteWriter(std::vector<std::uint8_t>& out) : grow_(&out) {}

  bool ok() const { return ok_; }
  // Bytes written by this writer so far.
  std::size_t size() const { return size_; }

  void u8(std::uint8_t v) { put(v, 1); }
  void u16(std::uint16_t v) { put(v, 2); }
  void u32(std::uint32_t v) { put(v, 4); }
  void u64(std::uint64_t v) { put(v, 8); }
  void i32(std::int32_t v) { put(static_cast<std::uint32_t>(v), 4); }
  void i64(std::int64_t v) { put(static_cast<std::uint64_t>(v), 8); }
  void f32(float v) { put(std::bit_cast<std::uint32_t>(v), 4); }
  void bytes(std::span<const std::uint8_t> b) {
    std::uint8_t* p = room(b.size());
    if (p != nullptr && !b.empty()) std::copy(b.begin(), b.end(), p);
  }

 private:
  // Where the next `n` bytes go, or nullptr (and ok() cleared) when they do not fit.
  std::uint8_t* room(std::size_t n) {
    if (!ok_) return nullptr;
    if (grow_ != nullptr) {
      grow_->resize(grow_->size() + n);
      size_ += n;
      return grow_->data() + grow_->size() - n;
    }
    if (n > fixed_.size() - size_) {
      ok_ = false;
      return nullptr;
    }
    std::uint8_t* p = fixed_.data() + size_;
    size_ += n;
    return p;
  }
  void put(std::uint64_t v, std::size_t n) {
    std::uint8_t* p = room(n);
    if (p == nullptr) return;
    for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
  }

  std::span<std::uint8_t> fixed_;
  std::vector<std::uint8_t>* grow_ = nullptr;
  std::size_t size_ = 0;
  bool ok_ = true;
};

}  // namespace brindlecast_base
