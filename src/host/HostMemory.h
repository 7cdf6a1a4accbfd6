// Typed access to host memory: variables at fixed host addresses and fields
// of host records. Every access goes through memcpy, so unaligned host
// variables and packed record fields are read and written without
// undefined behaviour.
#pragma once

#include <cstdint>
#include <cstring>
#include <type_traits>

static_assert(sizeof(void*) == 4, "the host is a 32-bit process");

using HostAddress = uint32_t;

inline void* HostPointer(HostAddress address) {
  return reinterpret_cast<void*>(static_cast<uintptr_t>(address));
}

template <typename T>
inline HostAddress AddressOf(T* pointer) {
  return static_cast<HostAddress>(reinterpret_cast<uintptr_t>(pointer));
}

template <typename T>
inline T ReadHost(HostAddress address) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, HostPointer(address), sizeof(T));
  return value;
}

template <typename T>
inline void WriteHost(HostAddress address, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(HostPointer(address), &value, sizeof(T));
}

// One aligned 32-bit store: a concurrent reader sees the old or the new
// word, never a mix.
inline void StoreHostWord(HostAddress address, uint32_t value) {
  __atomic_store_n(static_cast<uint32_t*>(HostPointer(address)), value, __ATOMIC_SEQ_CST);
}

// One locked read-modify-write of the host byte at address: a concurrent
// change of its other bits by the host is never undone, and the bytes
// around it are not touched. A byte is always aligned, so this holds for
// bytes of words that are themselves misaligned.
inline void OrHostByte(HostAddress address, uint8_t mask) {
  __atomic_fetch_or(static_cast<uint8_t*>(HostPointer(address)), mask, __ATOMIC_SEQ_CST);
}

inline void AndHostByte(HostAddress address, uint8_t mask) {
  __atomic_fetch_and(static_cast<uint8_t*>(HostPointer(address)), mask, __ATOMIC_SEQ_CST);
}

inline void XorHostByte(HostAddress address, uint8_t mask) {
  __atomic_fetch_xor(static_cast<uint8_t*>(HostPointer(address)), mask, __ATOMIC_SEQ_CST);
}

template <typename T>
inline T FieldAt(const void* record, uint32_t offset) {
  static_assert(std::is_trivially_copyable_v<T>);
  T value;
  std::memcpy(&value, static_cast<const uint8_t*>(record) + offset, sizeof(T));
  return value;
}

template <typename T>
inline void SetFieldAt(void* record, uint32_t offset, T value) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::memcpy(static_cast<uint8_t*>(record) + offset, &value, sizeof(T));
}

// A 32-bit host pointer stored in a record field.
inline uint8_t* PointerAt(const void* record, uint32_t offset) {
  return static_cast<uint8_t*>(HostPointer(FieldAt<uint32_t>(record, offset)));
}
