/*
 * Instantiates the pool for std::allocator<char> and shares one lazily built instance.
 */
#include "nb/memory_pool.hpp"

namespace nb {

template class MemoryPool<std::allocator<char>>;

MemoryPool<std::allocator<char>>& globalMemoryPool() {
    static MemoryPool<std::allocator<char>> pool;
    return pool;
}

}  // namespace nb
