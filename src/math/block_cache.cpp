// math/block_cache.cpp: the process-wide cache of freed large blocks.
#include "math/block_cache.hpp"

#include <pthread.h>

#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <unordered_map>

namespace kestrane {

namespace {

struct CachedBlock {
  void* data;
  std::size_t bytes;  // as requested when the block was made
};

/* The cache: a few entries, oldest first, and the sizes of the large blocks
 * handed out (the C library tells a block's size only through calls of its
 * own, such as glibc's malloc_usable_size, so the size is kept here). Every
 * acquire sets the entry of the address it returns, so an entry is never
 * stale. The lock is held only around these few loads and stores, never
 * around Python code or the allocator's own work. */
struct Cache {
  static constexpr std::size_t kEntries = 16;
  std::mutex lock;
  CachedBlock blocks[kEntries] = {};
  std::size_t count = 0;
  std::size_t bytes = 0;
  std::unordered_map<void*, std::size_t> handed_out;

  void remove(std::size_t i) noexcept {
    bytes -= blocks[i].bytes;
    for (std::size_t k = i + 1; k < count; ++k) blocks[k - 1] = blocks[k];
    --count;
  }
};

/* Never destroyed: blocks may be released while static objects are torn
 * down at exit, and the memory goes back with the process. */
Cache& cache() noexcept {
  static Cache* const instance = [] {
    auto* made = new Cache;
    /* A fork made while another thread holds the lock would leave the
       child's cache locked for good; the forking thread holds it across
       the fork instead, and both sides let it go. */
    pthread_atfork([] { cache().lock.lock(); }, [] { cache().lock.unlock(); },
                   [] { cache().lock.unlock(); });
    return made;
  }();
  return *instance;
}

/// The smallest cached block of at least `bytes` and at most twice that,
/// taken out of the cache and recorded as handed out; nullptr when none fits.
void* take_cached(std::size_t bytes) noexcept {
  Cache& c = cache();
  const std::lock_guard<std::mutex> guard(c.lock);
  std::size_t best = c.count;
  for (std::size_t i = 0; i < c.count; ++i) {
    const std::size_t size = c.blocks[i].bytes;
    if (size >= bytes && size / 2 <= bytes && (best == c.count || size < c.blocks[best].bytes)) {
      best = i;
    }
  }
  if (best == c.count) return nullptr;
  const CachedBlock block = c.blocks[best];
  try {
    c.handed_out[block.data] = block.bytes;
  } catch (const std::bad_alloc&) {
    return nullptr;  // the block stays cached
  }
  c.remove(best);
  return block.data;
}

/// Records the size of a block fresh from the allocator (large ones only);
/// false when memory for the record is refused.
bool record_fresh(void* p, std::size_t bytes) noexcept {
  Cache& c = cache();
  const std::lock_guard<std::mutex> guard(c.lock);
  if (bytes < kCachedBlockBytes) {
    c.handed_out.erase(p);
    return true;
  }
  try {
    c.handed_out[p] = bytes;
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

}  // namespace

double* acquire_block(std::size_t n, bool zeroed) noexcept {
  if (n > std::numeric_limits<std::size_t>::max() / sizeof(double)) return nullptr;
  const std::size_t bytes = n * sizeof(double);
  if (bytes >= kCachedBlockBytes) {
    if (void* reused = take_cached(bytes)) {
      if (zeroed) std::memset(reused, 0, bytes);
      return static_cast<double*>(reused);
    }
  }
  // calloc's fresh pages are zero already, at no cost until touched.
  void* p = zeroed ? std::calloc(n, sizeof(double)) : std::malloc(bytes);
  if (p != nullptr && !record_fresh(p, bytes)) {
    std::free(p);
    return nullptr;
  }
  return static_cast<double*>(p);
}

void release_block(double* p) noexcept {
  if (p == nullptr) return;
  void* evicted[Cache::kEntries + 1];
  std::size_t n_evicted = 0;
  {
    Cache& c = cache();
    const std::lock_guard<std::mutex> guard(c.lock);
    const auto entry = c.handed_out.find(p);
    const std::size_t bytes = entry == c.handed_out.end() ? 0 : entry->second;
    if (entry != c.handed_out.end()) c.handed_out.erase(entry);
    if (bytes < kCachedBlockBytes || bytes > kCacheCapacityBytes) {
      evicted[n_evicted++] = p;
    } else {
      // Room for the newest block: the oldest go back to the system.
      while (c.count > 0 &&
             (c.count == Cache::kEntries || c.bytes + bytes > kCacheCapacityBytes)) {
        evicted[n_evicted++] = c.blocks[0].data;
        c.remove(0);
      }
      c.blocks[c.count++] = CachedBlock{p, bytes};
      c.bytes += bytes;
    }
  }
  for (std::size_t i = 0; i < n_evicted; ++i) std::free(evicted[i]);
}

std::size_t cached_bytes() noexcept {
  Cache& c = cache();
  const std::lock_guard<std::mutex> guard(c.lock);
  return c.bytes;
}

}  // namespace kestrane
