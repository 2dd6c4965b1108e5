// An allocator for large arrays that come and go whole (the row ring when it
// doubles): blocks from 64 KiB up get a mapping of their own, so the memory of
// a block given up goes back to the system at once instead of staying in the
// heap as touched pages nothing else may reuse. Smaller ones use the heap.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace quorl::vtcore {

template <typename T>
struct MappedAllocator {
  using value_type = T;
  static constexpr std::size_t mapped_from = std::size_t{64} << 10;

  MappedAllocator() noexcept = default;
  template <typename U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}

  T* allocate(std::size_t n) {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < mapped_from) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, std::size_t n) noexcept {
    const std::size_t bytes = n * sizeof(T);
    if (bytes < mapped_from) {
      ::operator delete(p);
    } else {
      ::munmap(p, bytes);
    }
  }
  template <typename U>
  friend bool operator==(const MappedAllocator&, const MappedAllocator<U>&) noexcept {
    return true;
  }
};

}  // namespace quorl::vtcore
