// parallel/thread_pool.cpp: the process-wide worker pool, its size and its behaviour across fork.
#include "parallel/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "math/failure.hpp"
#include "parallel/fork_generation.hpp"

namespace kestrane {

namespace {

/// How long the calling thread waits between two questions to `interrupt`.
constexpr auto kInterruptPollPeriod = std::chrono::milliseconds(30);

/// Stretches per worker: many, so that a worker that drew quick samples
/// takes over work instead of idling while a slow stretch finishes; with
/// four, the last stretch alone left one of two workers idle for several
/// percent of a study.
constexpr std::size_t kStretchesPerWorker = 16;

bool read_cancel_flag(void* context) {
  return static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed);
}

bool ask_stretch(void* context) { return static_cast<const Stretch*>(context)->is_cancelled(); }

/// Number of processors in this process's affinity mask, or 0 when it cannot
/// be read (or the system has no such mask: the caller then counts them all).
/// The set grows until the kernel accepts its size, so machines with more
/// than CPU_SETSIZE processors are counted too.
std::size_t affinity_cpu_count() {
#if defined(CPU_ALLOC)
  for (int cpus = CPU_SETSIZE; cpus <= (1 << 20); cpus *= 2) {
    cpu_set_t* set = CPU_ALLOC(static_cast<std::size_t>(cpus));
    if (set == nullptr) return 0;
    const std::size_t bytes = CPU_ALLOC_SIZE(static_cast<std::size_t>(cpus));
    CPU_ZERO_S(bytes, set);
    const int rc = sched_getaffinity(0, bytes, set);
    const int count = rc == 0 ? CPU_COUNT_S(bytes, set) : -1;
    CPU_FREE(set);
    if (rc == 0) return static_cast<std::size_t>(count);
    if (errno != EINVAL) return 0;
  }
#endif
  return 0;
}

}  // namespace

bool Stretch::is_cancelled() const {
  if (cancelled->load(std::memory_order_relaxed)) return true;
  if (caller_interrupt.poll == nullptr || !caller_interrupt()) return false;
  cancelled->store(true, std::memory_order_relaxed);
  return true;
}

StopCheck Stretch::stop() const noexcept {
  if (caller_interrupt.poll != nullptr) return StopCheck{&ask_stretch, const_cast<Stretch*>(this)};
  return StopCheck{&read_cancel_flag, cancelled};
}

std::optional<std::size_t> parse_thread_count(const char* text) {
  if (text == nullptr || *text == '\0') return std::nullopt;
  std::size_t value = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    const auto digit = static_cast<std::size_t>(*p - '0');
    if (value > (std::numeric_limits<std::size_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  if (value == 0) return std::nullopt;
  return value;
}

std::optional<std::string> rejected_thread_setting() {
  const char* text = std::getenv("KESTRANE_NUM_THREADS");
  if (text == nullptr || parse_thread_count(text)) return std::nullopt;
  return std::string(text);
}

std::size_t configured_thread_count() {
  if (auto parsed = parse_thread_count(std::getenv("KESTRANE_NUM_THREADS"))) return *parsed;
  std::size_t cpus = affinity_cpu_count();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

/// The range being run on the workers: its stretches, how far they have been
/// handed out, how many have not ended, and the first failure of any. It
/// lives on the caller's stack; the pool's lock guards every field but the flag.
struct ThreadPool::Batch {
  const std::function<void(const Stretch&)>* job = nullptr;
  // Contiguous stretches of nearly equal length; the first `extra` ones are
  // one index longer. An empty range still makes one (empty) stretch, so
  // that its job runs once and builds whatever it builds per stretch.
  std::size_t pieces = 1;
  std::size_t length = 0;
  std::size_t extra = 0;
  std::size_t next = 0;        // the next stretch to hand out
  std::size_t unfinished = 0;  // stretches that have not ended (handed out or not)
  std::exception_ptr first_error;
  std::atomic<bool> cancelled{false};

  Batch(std::size_t count, std::size_t workers, const std::function<void(const Stretch&)>& j)
      : job(&j) {
    const std::size_t wanted = workers * kStretchesPerWorker;
    pieces = count == 0 ? 1 : (count < wanted ? count : wanted);
    length = count / pieces;
    extra = count % pieces;
    unfinished = pieces;
  }

  Stretch stretch(std::size_t k) noexcept {
    const std::size_t begin = k * length + (k < extra ? k : extra);
    return Stretch{begin, begin + length + (k < extra ? 1 : 0), &cancelled};
  }

  /// Stretches that no worker has taken are dropped: they count as ended.
  void withdraw() noexcept {
    unfinished -= pieces - next;
    next = pieces;
  }
};

struct ThreadPool::Impl {
  /// Guards everything below and the fields of the current batch.
  std::mutex mutex;
  std::condition_variable work_ready;  // workers wait here for stretches
  std::condition_variable all_done;    // the caller waits here for the last stretch
  bool shutting_down = false;

  /// The range on the workers, from its caller's start until it returns.
  Batch* current = nullptr;

  std::vector<std::thread> threads;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] {
        return shutting_down || (current != nullptr && current->next < current->pieces);
      });
      if (shutting_down) return;
      Batch& batch = *current;
      const Stretch stretch = batch.stretch(batch.next++);
      const bool more = batch.next < batch.pieces;
      lock.unlock();
      // Workers wake one another, one at a time. Woken all at once by the
      // caller, while the caller still held its processor, two of them
      // often landed on the same one, and a short call then ran at the
      // speed of one worker; woken now, the next finds the processors
      // that the caller and this worker left idle.
      if (more) work_ready.notify_one();

      std::exception_ptr error;
      if (!batch.cancelled.load(std::memory_order_relaxed)) {
        try {
          (*batch.job)(stretch);
        } catch (...) {
          error = std::current_exception();
        }
      }

      lock.lock();
      if (error && !batch.first_error) {
        // The failure is stored before the flag is raised, so that runs
        // which stop because of the flag never count as the first failure.
        batch.first_error = error;
        batch.cancelled.store(true, std::memory_order_relaxed);
        batch.withdraw();
      }
      // The caller may destroy the batch as soon as the lock is released.
      if (--batch.unfinished == 0) all_done.notify_all();
    }
  }

  void stop_workers() noexcept {
    {
      std::lock_guard lock(mutex);
      shutting_down = true;
    }
    work_ready.notify_all();
    for (auto& thread : threads) {
      if (thread.joinable()) thread.join();
    }
    threads.clear();
  }
};

ThreadPool::ThreadPool(std::size_t size) : impl_(std::make_unique<Impl>()) {
  impl_->threads.reserve(size);
  try {
    for (std::size_t i = 0; i < size; ++i) impl_->threads.emplace_back([this] { impl_->work(); });
  } catch (...) {
    // Threads already started must be joined before the vector goes away.
    impl_->stop_workers();
    throw;
  }
}

ThreadPool::~ThreadPool() { impl_->stop_workers(); }

std::size_t ThreadPool::size() const noexcept { return impl_->threads.size(); }

void ThreadPool::run_stretches(std::size_t count, const std::function<void(const Stretch&)>& job,
                               StopCheck interrupt) {
  Impl& pool = *impl_;
  const std::uint64_t generation = fork_generation();
  Batch batch(count, pool.threads.size(), job);
  std::unique_lock lock(pool.mutex);
  if (pool.current != nullptr) {
    lock.unlock();
    /* Another call is under way: this one runs inside that call's interrupt
       callback, or on a thread that got in while the callback let it. The
       first call cannot return before this one has, so waiting for the
       workers it occupies could wait for ever; the calling thread does the
       work itself, asking `interrupt` through the stretch's stop checks. */
    std::atomic<bool> cancelled{false};
    const Stretch whole{0, count, &cancelled, interrupt};
    job(whole);
    if (cancelled.load(std::memory_order_relaxed)) throw Interrupted();
    return;
  }
  pool.current = &batch;
  pool.work_ready.notify_one();  // that worker wakes the next (see work)

  bool interrupted = false;
  std::exception_ptr interrupt_error;
  while (!pool.all_done.wait_for(lock, kInterruptPollPeriod, [&] { return batch.unfinished == 0; })) {
    if (interrupted || interrupt.poll == nullptr) continue;
    // The callback may run arbitrary code (signal handlers, the collector,
    // other threads while it sleeps), so no lock of ours is held meanwhile,
    // and it is not asked again once it has answered yes.
    lock.unlock();
    bool stop = false;
    try {
      stop = interrupt();
    } catch (...) {
      interrupt_error = std::current_exception();
      stop = true;
    }
    if (fork_generation() != generation) {
      /* A handler forked and this is the child: the workers, and perhaps
         the lock's owner, exist only in the parent. The batch and the old
         pool are left as they are, never to be touched again. */
      throw Failure(
          "the process forked during the study: the child has none of the worker threads that "
          "were running it");
    }
    lock.lock();
    if (stop) {
      interrupted = true;
      batch.cancelled.store(true, std::memory_order_relaxed);
      batch.withdraw();
    }
  }
  pool.current = nullptr;
  std::exception_ptr error = std::exchange(batch.first_error, nullptr);
  lock.unlock();

  if (interrupt_error) std::rethrow_exception(interrupt_error);
  if (interrupted) throw Interrupted();
  if (error) std::rethrow_exception(error);
}

namespace {

/// The process's pool and the lock that guards its creation. Both live in
/// static storage that is never destroyed by the fork handler below.
struct PoolSlot {
  std::mutex mutex;
  std::unique_ptr<ThreadPool> pool;
};

PoolSlot& pool_slot() {
  static PoolSlot slot;
  return slot;
}

/* (One of the three fork handlers: parallel/fork_generation.hpp.)
   A forked child has only the thread that called fork: the parent's worker
   threads do not exist there, and the pool's mutexes (or the slot's) may
   have been held by one of them at the moment of the fork. The child must
   therefore never touch the old pool. It forgets it: the unique_ptr lets go
   without destroying it (destroying would join threads that are not there
   and lock mutexes that may stay locked forever), and the creation lock is
   rebuilt in place. The child's first study then creates a fresh pool. The
   old object's memory is intentionally leaked in the child. */
void forget_pool_in_child() noexcept {
  PoolSlot& slot = pool_slot();
  (void)slot.pool.release();
  new (&slot.mutex) std::mutex();
}

[[maybe_unused]] const int fork_handler_registered =
    pthread_atfork(nullptr, nullptr, &forget_pool_in_child);

}  // namespace

ThreadPool& ThreadPool::instance() {
  PoolSlot& slot = pool_slot();
  std::lock_guard lock(slot.mutex);
  if (!slot.pool) slot.pool.reset(new ThreadPool(configured_thread_count()));
  return *slot.pool;
}

}  // namespace kestrane
