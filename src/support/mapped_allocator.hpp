// An allocator that takes large blocks straight from the system.
#pragma once

#include <cstddef>
#include <new>

#if __has_include(<sys/mman.h>)
#include <sys/mman.h>
#define SUPPORT_HAS_MMAP 1
#endif

namespace support {

// Blocks of at least kMappedBlockBytes are mapped and unmapped on their own;
// smaller ones come from operator new. For large temporaries built and freed
// on the pool's threads: the general allocator keeps such blocks in its
// per-thread arenas once freed, where they stay resident and no other
// thread's later allocation can reuse them.
inline constexpr std::size_t kMappedBlockBytes = std::size_t{1} << 20;

template <class T>
struct MappedAllocator {
    static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__, "over-aligned types are not supported");
    using value_type = T;

    MappedAllocator() = default;
    template <class U>
    MappedAllocator(const MappedAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
#ifdef SUPPORT_HAS_MMAP
        if (bytes >= kMappedBlockBytes) {
            void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) throw std::bad_alloc();
            return static_cast<T*>(p);
        }
#endif
        return static_cast<T*>(::operator new(bytes));
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
#ifdef SUPPORT_HAS_MMAP
        if (bytes >= kMappedBlockBytes) {
            munmap(p, bytes);
            return;
        }
#endif
        ::operator delete(p);
    }

    template <class U>
    friend bool operator==(const MappedAllocator&, const MappedAllocator<U>&) noexcept {
        return true;
    }
};

}  // namespace support
