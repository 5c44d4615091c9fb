// math/block_cache.cpp: the process-wide cache of freed large blocks, mapped straight from the system.
#include "math/block_cache.hpp"

#include <pthread.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>

#if defined(__unix__) || defined(__APPLE__)
#include <sys/mman.h>
#include <unistd.h>
#define KESTRANE_MAPPED_BLOCKS 1
#else
#define KESTRANE_MAPPED_BLOCKS 0
#endif

namespace kestrane {

namespace {

/* Every block carries a header just before the storage it hands out: how
 * many bytes the caller may use, and how the block was obtained. Large
 * blocks are whole mappings of their own, so a freed one that the cache
 * does not keep goes back to the system at once, and the kept ones sit
 * outside the allocator's heap: they cannot pin freed heap memory around
 * them, and nothing the allocator does with its free lists moves them into
 * the process's resident set. The cache's bound is then a bound on resident
 * memory too. Small blocks come from malloc, the header in front. */
struct BlockHeader {
  std::size_t usable;  // bytes the caller may use
  std::size_t mapped;  // bytes of the mapping the block starts; 0 for malloc's blocks
};

/* Large blocks start this far into their mapping, so that the storage is
 * aligned to a cache line; the header sits just before it. */
constexpr std::size_t kMappedOffset = 64;
static_assert(sizeof(BlockHeader) <= kMappedOffset);
/* Small blocks: the header alone in front, keeping malloc's alignment. */
constexpr std::size_t kMallocOffset = 16;
static_assert(sizeof(BlockHeader) == kMallocOffset);

BlockHeader& header_of(void* data) noexcept {
  return *reinterpret_cast<BlockHeader*>(static_cast<char*>(data) - sizeof(BlockHeader));
}

struct CachedBlock {
  void* data;
  std::size_t bytes;  // the mapping's bytes, which is what the block keeps resident
  std::chrono::steady_clock::time_point freed;
};

/* The cache: a few entries, oldest first (so also by the time they were
 * freed, since a released block is appended and taking one keeps the order). The lock is held only around
 * these few loads and stores, never around Python code or the system's own
 * work. */
struct Cache {
  static constexpr std::size_t kEntries = 16;
  std::mutex lock;
  CachedBlock blocks[kEntries] = {};
  std::size_t count = 0;
  std::size_t bytes = 0;

  void remove(std::size_t i) noexcept {
    bytes -= blocks[i].bytes;
    for (std::size_t k = i + 1; k < count; ++k) blocks[k - 1] = blocks[k];
    --count;
  }
};

/// Blocks taken out of the cache under its lock, to go back to the system
/// after the lock is let go (munmap of a large block is slow).
struct Evicted {
  void* data[Cache::kEntries + 1];
  std::size_t count = 0;
  std::size_t bytes = 0;

  void take_oldest(Cache& c) noexcept {
    data[count++] = c.blocks[0].data;
    bytes += c.blocks[0].bytes;
    c.remove(0);
  }
  /// The oldest blocks, while they have been idle for the limit by `now`.
  void take_idle(Cache& c, std::chrono::steady_clock::time_point now) noexcept {
    while (c.count > 0 && now - c.blocks[0].freed >= kCachedBlockIdleLimit) take_oldest(c);
  }
};

/* Never destroyed: blocks may be released while static objects are torn
 * down at exit, and the memory goes back with the process. */
Cache& cache() noexcept {
  static Cache* const instance = [] {
    auto* made = new Cache;
    /* (One of the three fork handlers: parallel/fork_generation.hpp.)
       A fork made while another thread holds the lock would leave the
       child's cache locked for good; the forking thread holds it across
       the fork instead, and both sides let it go. The child inherits the
       kept mappings as private copies, so both sides may hand them out. */
    pthread_atfork([] { cache().lock.lock(); }, [] { cache().lock.unlock(); },
                   [] { cache().lock.unlock(); });
    return made;
  }();
  return *instance;
}

#if KESTRANE_MAPPED_BLOCKS

std::size_t page_bytes() noexcept {
  static const std::size_t page = [] {
    const long size = sysconf(_SC_PAGESIZE);
    return size > 0 ? static_cast<std::size_t>(size) : std::size_t{4096};
  }();
  return page;
}

/// A fresh mapping holding `bytes` after its header; its pages are zero
/// until written. nullptr when the system refuses.
void* map_block(std::size_t bytes) noexcept {
  const std::size_t page = page_bytes();
  if (bytes > std::numeric_limits<std::size_t>::max() - kMappedOffset - page) return nullptr;
  const std::size_t length = (bytes + kMappedOffset + page - 1) / page * page;
  void* mapping = mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (mapping == MAP_FAILED) return nullptr;
  void* data = static_cast<char*>(mapping) + kMappedOffset;
  header_of(data) = BlockHeader{length - kMappedOffset, length};
  return data;
}

void unmap_block(void* data) noexcept {
  const std::size_t length = header_of(data).mapped;
  munmap(static_cast<char*>(data) - kMappedOffset, length);
}

#endif

/// Storage of `bytes` from malloc (zeroed by calloc when asked), the header
/// in front; nullptr when refused.
void* malloc_block(std::size_t bytes, bool zeroed) noexcept {
  if (bytes > std::numeric_limits<std::size_t>::max() - kMallocOffset) return nullptr;
  void* raw = zeroed ? std::calloc(1, bytes + kMallocOffset) : std::malloc(bytes + kMallocOffset);
  if (raw == nullptr) return nullptr;
  void* data = static_cast<char*>(raw) + kMallocOffset;
  header_of(data) = BlockHeader{bytes, 0};
  return data;
}

/// Any block back to the system, whichever way it was obtained.
void give_back(void* data) noexcept {
#if KESTRANE_MAPPED_BLOCKS
  if (header_of(data).mapped != 0) {
    unmap_block(data);
    return;
  }
#endif
  std::free(static_cast<char*>(data) - kMallocOffset);
}

/// The smallest kept block of at least `bytes` and at most twice that,
/// taken out; nullptr when none fits. The lock is held.
void* take_fitting(Cache& c, std::size_t bytes) noexcept {
  std::size_t best = c.count;
  for (std::size_t i = 0; i < c.count; ++i) {
    const std::size_t size = header_of(c.blocks[i].data).usable;
    if (size >= bytes && size / 2 <= bytes &&
        (best == c.count || size < header_of(c.blocks[best].data).usable)) {
      best = i;
    }
  }
  if (best == c.count) return nullptr;
  void* data = c.blocks[best].data;
  c.remove(best);
  return data;
}

/// Every evicted block back to the system; their bytes.
std::size_t give_back_all(const Evicted& evicted) noexcept {
  for (std::size_t i = 0; i < evicted.count; ++i) give_back(evicted.data[i]);
  return evicted.bytes;
}

/// The smallest cached block of at least `bytes` and at most twice that,
/// taken out of the cache, after the idle blocks are given back; nullptr
/// when none fits.
void* take_cached(std::size_t bytes) noexcept {
  Cache& c = cache();
  Evicted idle;
  void* data = nullptr;
  {
    const std::lock_guard<std::mutex> guard(c.lock);
    idle.take_idle(c, std::chrono::steady_clock::now());
    data = take_fitting(c, bytes);
  }
  give_back_all(idle);
  return data;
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
#if KESTRANE_MAPPED_BLOCKS
    // A fresh mapping's pages are zero already, at no cost until touched.
    return static_cast<double*>(map_block(bytes));
#endif
  }
  // calloc's fresh pages are zero already too.
  return static_cast<double*>(malloc_block(bytes, zeroed));
}

void release_block(double* p) noexcept {
  if (p == nullptr) return;
  const BlockHeader header = header_of(p);
  // What the block keeps resident: the whole mapping, or malloc's share.
  const std::size_t bytes = header.mapped != 0 ? header.mapped : header.usable;
  if (header.usable < kCachedBlockBytes || bytes > kCacheCapacityBytes) {
    give_back(p);
    return;
  }
  const auto now = std::chrono::steady_clock::now();
  Evicted evicted;
  {
    Cache& c = cache();
    const std::lock_guard<std::mutex> guard(c.lock);
    evicted.take_idle(c, now);
    // Room for the newest block: the oldest go back to the system.
    while (c.count > 0 && (c.count == Cache::kEntries || c.bytes + bytes > kCacheCapacityBytes)) {
      evicted.take_oldest(c);
    }
    c.blocks[c.count++] = CachedBlock{p, bytes, now};
    c.bytes += bytes;
  }
  give_back_all(evicted);
}

std::size_t release_cached_blocks() noexcept {
  Evicted kept;
  {
    Cache& c = cache();
    const std::lock_guard<std::mutex> guard(c.lock);
    while (c.count > 0) kept.take_oldest(c);
  }
  return give_back_all(kept);
}

std::size_t release_idle_blocks(std::chrono::steady_clock::time_point now) noexcept {
  Evicted idle;
  {
    Cache& c = cache();
    const std::lock_guard<std::mutex> guard(c.lock);
    idle.take_idle(c, now);
  }
  return give_back_all(idle);
}

std::size_t cached_bytes() noexcept {
  Cache& c = cache();
  const std::lock_guard<std::mutex> guard(c.lock);
  return c.bytes;
}

}  // namespace kestrane
