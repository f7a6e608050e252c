#pragma once
// A bounds-checked reader for the flatbuffer binary layout (little-endian): a root offset at the
// start, tables that point back to a vtable of 16-bit field offsets, vectors led by a 32-bit
// length, strings as byte vectors. Every read checks that it stays inside the buffer; a read that
// would leave it yields an invalid view or the field's default, and marks the reader failed.

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string_view>

namespace brindlecast_platform::segment::fb {

class Buffer;

// One table inside a Buffer. A default-constructed Table is absent: every field reads as its
// default.
class Table {
 public:
  Table() = default;
  bool present() const noexcept { return buf_ != nullptr; }

  // The scalar in field `index`, or `fallback` when the field is absent.
  template <class T>
  T scalar(unsigned index, T fallback) const noexcept;
  Table table(unsigned index) const noexcept;
  std::string_view string(unsigned index) const noexcept;
  // A vector of scalars as raw little-endian bytes with its element count.
  template <class T>
  std::optional<std::span<const std::uint8_t>> scalars(unsigned index,
                                                       std::uint32_t* count) const noexcept;
  // The element count of a vector field (0 when absent).
  std::uint32_t length(unsigned index) const noexcept;
  // Element `i` of a vector of tables.
  Table table_at(unsigned index, std::uint32_t i) const noexcept;
  // Element `i` of a vector of 32-bit integers.
  std::int32_t int_at(unsigned index, std::uint32_t i, std::int32_t fallback) const noexcept;

 private:
  friend class Buffer;
  Table(const Buffer* buf, std::uint32_t pos) : buf_(buf), pos_(pos) {}
  // The absolute position of field `index`, or 0 when it is absent.
  std::uint32_t field(unsigned index) const noexcept;
  // The absolute position of the vector an offset field refers to (at its length word), or 0.
  std::uint32_t vector(unsigned index, std::uint32_t* count,
                       std::uint32_t element_size) const noexcept;

  const Buffer* buf_ = nullptr;
  std::uint32_t pos_ = 0;
};

class Buffer {
 public:
  explicit Buffer(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // The root table, absent when the buffer is too short or its offset leaves it.
  Table root() const noexcept;
  // False once any read went outside the buffer.
  bool ok() const noexcept { return ok_; }
  std::span<const std::uint8_t> bytes() const noexcept { return bytes_; }

  // Reads a T at `pos` when `pos + sizeof(T)` fits; otherwise marks the reader failed.
  template <class T>
  bool read(std::uint64_t pos, T* out) const noexcept {
    if (pos > bytes_.size() || bytes_.size() - pos < sizeof(T)) {
      ok_ = false;
      return false;
    }
    std::memcpy(out, bytes_.data() + pos, sizeof(T));
    return true;
  }
  bool fits(std::uint64_t pos, std::uint64_t size) const noexcept {
    if (pos > bytes_.size() || bytes_.size() - pos < size) {
      ok_ = false;
      return false;
    }
    return true;
  }
  Table table_at(std::uint32_t pos) const noexcept;

 private:
  std::span<const std::uint8_t> bytes_;
  mutable bool ok_ = true;
};

template <class T>
T Table::scalar(unsigned index, T fallback) const noexcept {
  const std::uint32_t at = field(index);
  T value;
  if (at == 0 || !buf_->read(at, &value)) return fallback;
  return value;
}

template <class T>
std::optional<std::span<const std::uint8_t>> Table::scalars(unsigned index,
                                                            std::uint32_t* count) const noexcept {
  const std::uint32_t at = vector(index, count, sizeof(T));
  if (at == 0) return std::nullopt;
  return buf_->bytes().subspan(at + 4, std::size_t{*count} * sizeof(T));
}

}  // namespace brindlecast_platform::segment::fb
