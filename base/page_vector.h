// PageVector<T> is a vector of trivially copyable values for large
// contiguous data: an answer's body, a frame's column. Below
// kMinMappedBytes its storage comes from the C library's heap; from there on
// from PageMemory::Default() (whole pages, huge ones from 2 MiB, grown by
// moving pages rather than copying them, and kept warm for the next buffer
// after use within that budget).
//
// Unlike std::vector it can grow without initializing what it adds
// (Extend), and give back the pages of a prefix that is no longer needed
// (DiscardPrefix). Running out of memory throws std::bad_alloc, as the
// standard containers do.
//
// Thread-compatible: one thread changes a vector at a time.
#ifndef QUARNIX_BASE_PAGE_VECTOR_H_
#define QUARNIX_BASE_PAGE_VECTOR_H_

#include <algorithm>
#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <span>
#include <type_traits>
#include <utility>

#include "base/page_memory.h"

namespace quarnix {

template <typename T>
class PageVector {
  static_assert(std::is_trivially_copyable_v<T>, "a PageVector moves its values as bytes");

 public:
  // Storage of at least this many bytes is mapped pages.
  static constexpr size_t kMinMappedBytes = size_t{256} << 10;

  PageVector() = default;
  PageVector(const PageVector& other) { append(other.data(), other.size()); }
  PageVector(PageVector&& other) noexcept { swap(other); }
  PageVector& operator=(const PageVector& other) {
    if (this != &other) {
      clear();
      append(other.data(), other.size());
    }
    return *this;
  }
  PageVector& operator=(PageVector&& other) noexcept {
    PageVector moved(std::move(other));
    swap(moved);
    return *this;
  }
  ~PageVector() { Release(); }

  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  bool empty() const { return size_ == 0; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  operator std::span<const T>() const { return {data_, size_}; }

  // Whether the storage is mapped pages.
  bool mapped() const { return static_cast<bool>(mapping_); }

  // Makes the capacity at least `n` values.
  void reserve(size_t n) {
    if (n > capacity_) Reallocate(n);
  }

  // The same without throwing: false, and nothing changed, when the memory
  // cannot be had.
  bool TryReserve(size_t n) {
    try {
      reserve(n);
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }

  // Adds `n` values whose contents the caller writes through the returned
  // pointer (whatever the memory held before until then).
  T* Extend(size_t n) {
    if (n > capacity_ - size_) Reallocate(std::max(size_ + n, capacity_ * 2));
    T* added = data_ + size_;
    size_ += n;
    return added;
  }

  void push_back(const T& v) {
    if (size_ == capacity_) Reallocate(std::max<size_t>(16, capacity_ * 2));
    data_[size_++] = v;
  }

  void append(const T* values, size_t n) {
    if (n == 0) return;
    std::memcpy(static_cast<void*>(Extend(n)), values, n * sizeof(T));
  }

  // Adds `n` copies of `v`.
  void append(size_t n, const T& v) { std::fill_n(Extend(n), n, v); }

  // Gives back the mapped pages past the values (whole huge pages from one
  // huge page on), so that a vector sized from an estimate holds no more
  // than its values take.
  void ShrinkToFit() {
    if (!mapped()) return;
    mapping_ = PageMemory::Shrink(mapping_, size_ * sizeof(T));
    capacity_ = std::min(capacity_, mapping_.size / sizeof(T));
    CheckCounters();
  }

  // Drops the values; the capacity stays.
  void clear() { size_ = 0; }
  // Keeps the first `n` values, n <= size().
  void Truncate(size_t n) { size_ = std::min(size_, n); }

  // Drops the values and gives the storage up.
  void Release() {
    if (mapped()) {
      PageMemory::Default().Unmap(mapping_, /*warm=*/true);
    } else {
      std::free(data_);
    }
    data_ = nullptr;
    size_ = capacity_ = 0;
    mapping_ = {};
  }

  // Gives back the whole huge pages (PageMemory::kGranule) that hold only
  // values before index `n`, beyond those given back already (mapped
  // storage only; heap storage is left as it is). Those values read as zeros
  // afterwards, and the storage is not kept warm when given up. Cheap when
  // there is nothing new to give back, so a reader may call it as it goes.
  void DiscardPrefix(size_t n) {
    if (!mapped()) return;
    const size_t to = std::min(n, size_) * sizeof(T) / PageMemory::kGranule * PageMemory::kGranule;
    if (to <= mapping_.discarded) return;
    PageMemory::Discard(mapping_.data + mapping_.discarded, mapping_.data + to);
    mapping_.discarded = to;
    CheckCounters();
  }

  // Bytes from the start of mapped storage whose pages were in memory when
  // it was mapped (PageMapping::warm), with the granules that TakeGranule
  // moved in since; 0 for heap storage. What was written since is not
  // counted.
  size_t WarmBytes() const { return mapping_.warm; }

  // Moves the granule (PageMemory::kGranule) of `source`'s mapped storage
  // that starts at byte `from` into this vector's mapped storage at byte
  // `to` (both multiples of the granule, inside the storage), replacing
  // what was there: its pages, with the values they hold, without a copy.
  // `source` reads zeros there afterwards and counts it as given back (see
  // DiscardPrefix). False, and nothing changed, when either storage is not
  // mapped whole granules or the system refuses.
  template <typename U>
  bool TakeGranule(size_t to, PageVector<U>& source, size_t from) {
    constexpr size_t kGranule = PageMemory::kGranule;
    if (!mapped() || !source.mapped() || to % kGranule != 0 || from % kGranule != 0 || mapping_.size % kGranule != 0 ||
        source.mapping_.size % kGranule != 0 || to + kGranule > mapping_.size ||
        from + kGranule > source.mapping_.size) {
      return false;
    }
    if (!PageMemory::MoveGranule(source.mapping_.data + from, mapping_.data + to)) return false;
    if (to <= mapping_.warm) mapping_.warm = std::max(mapping_.warm, to + kGranule);
    if (from <= source.mapping_.discarded)
      source.mapping_.discarded = std::max(source.mapping_.discarded, from + kGranule);
    CheckCounters();
    source.CheckCounters();
    return true;
  }

  void swap(PageVector& other) noexcept {
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    std::swap(capacity_, other.capacity_);
    std::swap(mapping_, other.mapping_);
  }

 private:
  void Reallocate(size_t n) {
    const size_t bytes = n * sizeof(T);
    if (!mapped() && bytes < kMinMappedBytes) {
      void* grown = std::realloc(data_, bytes);
      if (grown == nullptr) throw std::bad_alloc();
      data_ = static_cast<T*>(grown);
      capacity_ = n;
      return;
    }
    PageMemory& memory = PageMemory::Default();
    PageMapping mapping;
    if (mapped()) {
      mapping = memory.Grow(mapping_, bytes);
    } else {
      mapping = memory.Map(bytes);
      if (mapping && size_ > 0) std::memcpy(mapping.data, static_cast<const void*>(data_), size_ * sizeof(T));
      if (mapping) std::free(data_);
    }
    if (!mapping) throw std::bad_alloc();
    data_ = reinterpret_cast<T*>(mapping.data);
    mapping_ = mapping;
    capacity_ = mapping.size / sizeof(T);
    CheckCounters();
  }

  // After each change of mapped storage, in debug builds: the rules of the
  // mapping's counters (PageMapping), and the values within it.
  void CheckCounters() const {
    assert(!mapped() || (mapping_.Consistent() && mapping_.data == reinterpret_cast<const char*>(data_) &&
                         size_ <= capacity_ && capacity_ * sizeof(T) <= mapping_.size));
  }

  template <typename>
  friend class PageVector;

  T* data_ = nullptr;
  size_t size_ = 0;
  size_t capacity_ = 0;
  PageMapping mapping_;  // the storage when mapped (then at data_), else empty
};

// Appends the bytes of `value` to a column of bytes (a fixed-width value as
// it lies in memory).
template <typename T>
void AppendBytes(PageVector<char>& out, const T& value) {
  static_assert(std::is_trivially_copyable_v<T>, "only plain values go as bytes");
  std::memcpy(out.Extend(sizeof value), &value, sizeof value);
}

}  // namespace quarnix

#endif  // QUARNIX_BASE_PAGE_VECTOR_H_
