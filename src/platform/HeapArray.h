// A growable array of plain records on the heap that never throws. The
// module is built without exceptions and without the C++ runtime, so this
// stands in for std::vector: growth that finds no memory leaves the array
// as it was and says so, and the caller decides what an unmet need means.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <type_traits>

template <typename T>
class HeapArray {
  static_assert(std::is_trivially_copyable_v<T>, "entries are moved as bytes");

 public:
  HeapArray() = default;
  ~HeapArray() { std::free(items_); }
  HeapArray(const HeapArray&) = delete;
  HeapArray& operator=(const HeapArray&) = delete;

  // Room for at least count entries in one allocation. False, with the
  // array unchanged, when the memory cannot be had.
  [[nodiscard]] bool reserve(uint32_t count) {
    if (count <= capacity_) return true;
    if (count > kMaxCount) return false;
    void* grown = std::realloc(items_, static_cast<size_t>(count) * sizeof(T));
    if (grown == nullptr) return false;
    items_ = static_cast<T*>(grown);
    capacity_ = count;
    return true;
  }

  // Appends a copy of item. False, with the array unchanged, when the array
  // is full and cannot grow.
  [[nodiscard]] bool push_back(const T& item) {
    if (count_ == capacity_ && (count_ == kMaxCount || !reserve(GrownCapacity()))) return false;
    std::memcpy(static_cast<void*>(items_ + count_), &item, sizeof(T));
    ++count_;
    return true;
  }

  // Room behind the entries for at least one more, grown as push_back grows
  // it: the first free place, with the number of free places in room. Null,
  // with the array unchanged, when the array is full and cannot grow. The
  // count of entries stays as it is; extend counts what the caller wrote.
  [[nodiscard]] T* free_room(uint32_t& room) {
    if (count_ == capacity_ && (count_ == kMaxCount || !reserve(GrownCapacity()))) return nullptr;
    room = capacity_ - count_;
    return items_ + count_;
  }

  // Counts count more entries, written into the room that free_room gave
  // (at most the places it gave).
  void extend(uint32_t count) { count_ += count; }

  // Empties the array and keeps its storage.
  void clear() { count_ = 0; }

  uint32_t size() const { return count_; }
  uint32_t capacity() const { return capacity_; }
  bool empty() const { return count_ == 0; }
  T* data() { return items_; }
  const T* data() const { return items_; }
  T& operator[](uint32_t index) { return items_[index]; }
  const T& operator[](uint32_t index) const { return items_[index]; }

 private:
  // The most entries whose bytes a signed size still counts.
  static constexpr uint32_t kMaxCount =
      static_cast<uint32_t>((PTRDIFF_MAX / sizeof(T)) < UINT32_MAX ? PTRDIFF_MAX / sizeof(T) : UINT32_MAX);

  uint32_t GrownCapacity() const {
    if (capacity_ < 8) return 8;
    return capacity_ > kMaxCount / 2 ? kMaxCount : capacity_ * 2;
  }

  T* items_ = nullptr;
  uint32_t count_ = 0;
  uint32_t capacity_ = 0;
};
