// experiments/orchestrator/thread_pool.cpp: the process-wide worker pool, its size and its behaviour across fork.
#include "experiments/orchestrator/thread_pool.hpp"

#include <pthread.h>
#include <sched.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <thread>
#include <utility>
#include <vector>

#include "math/failure.hpp"

namespace kestrane {

namespace {

/// How long the calling thread waits between two questions to `interrupt`.
constexpr auto kInterruptPollPeriod = std::chrono::milliseconds(30);

/// Stretches per worker: several, so that a worker that drew quick samples
/// takes over work instead of idling while a slow stretch finishes.
constexpr std::size_t kStretchesPerWorker = 4;

bool read_cancel_flag(void* context) {
  return static_cast<const std::atomic<bool>*>(context)->load(std::memory_order_relaxed);
}

/// Number of processors in this process's affinity mask, or 0 when it cannot
/// be read. The set grows until the kernel accepts its size, so machines with
/// more than CPU_SETSIZE processors are counted too.
std::size_t affinity_cpu_count() {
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
  return 0;
}

/// Thread marker: set while this thread is inside run_stretches, so that a
/// nested call (from the interrupt callback) fails instead of deadlocking.
thread_local bool t_running_stretches = false;

}  // namespace

StopCheck Stretch::stop() const noexcept {
  return StopCheck{&read_cancel_flag, const_cast<std::atomic<bool>*>(cancelled)};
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

std::size_t configured_thread_count() {
  if (auto parsed = parse_thread_count(std::getenv("KESTRANE_NUM_THREADS"))) return *parsed;
  std::size_t cpus = affinity_cpu_count();
  if (cpus == 0) cpus = std::thread::hardware_concurrency();
  return cpus == 0 ? 1 : cpus;
}

struct ThreadPool::Impl {
  /// Serialises callers: one indexed range at a time.
  std::mutex run_mutex;

  /// Guards everything below.
  std::mutex mutex;
  std::condition_variable work_ready;  // workers wait here for stretches
  std::condition_variable all_done;    // the caller waits here for the last stretch
  bool shutting_down = false;

  // The range being run: its stretches, the next one to hand out, how many
  // have not ended yet, and the first failure of any job.
  const std::function<void(const Stretch&)>* job = nullptr;
  std::vector<std::pair<std::size_t, std::size_t>> stretches;
  std::size_t next = 0;
  std::size_t remaining = 0;
  std::exception_ptr first_error;
  std::atomic<bool> cancelled{false};

  std::vector<std::thread> threads;

  void work() {
    std::unique_lock lock(mutex);
    for (;;) {
      work_ready.wait(lock, [&] { return shutting_down || next < stretches.size(); });
      if (shutting_down) return;
      const auto [begin, end] = stretches[next++];
      const auto* current_job = job;
      lock.unlock();

      std::exception_ptr error;
      if (!cancelled.load(std::memory_order_relaxed)) {
        try {
          (*current_job)(Stretch{begin, end, &cancelled});
        } catch (...) {
          error = std::current_exception();
        }
      }

      lock.lock();
      if (error && !first_error) {
        // The failure is stored before the flag is raised, so that runs
        // which stop because of the flag never count as the first failure.
        first_error = error;
        cancelled.store(true, std::memory_order_relaxed);
      }
      if (--remaining == 0) all_done.notify_all();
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
  if (t_running_stretches) {
    throw Failure("the worker pool was asked for a new range while this thread waits for one");
  }
  std::lock_guard run_lock(impl_->run_mutex);
  t_running_stretches = true;
  struct Unmark {
    ~Unmark() { t_running_stretches = false; }
  } unmark;

  Impl& pool = *impl_;
  {
    std::lock_guard lock(pool.mutex);
    /* Contiguous stretches of nearly equal length; the first `extra` ones
       are one index longer. An empty range still makes one (empty) stretch,
       so that its job runs once and builds whatever it builds per stretch. */
    const std::size_t wanted = pool.threads.size() * kStretchesPerWorker;
    const std::size_t pieces = count == 0 ? 1 : (count < wanted ? count : wanted);
    const std::size_t base = count / pieces;
    const std::size_t extra = count % pieces;
    pool.stretches.clear();
    pool.stretches.reserve(pieces);
    std::size_t begin = 0;
    for (std::size_t k = 0; k < pieces; ++k) {
      const std::size_t length = base + (k < extra ? 1 : 0);
      pool.stretches.emplace_back(begin, begin + length);
      begin += length;
    }
    pool.job = &job;
    pool.next = 0;
    pool.remaining = pieces;
    pool.first_error = nullptr;
    pool.cancelled.store(false, std::memory_order_relaxed);
  }
  pool.work_ready.notify_all();

  bool interrupted = false;
  std::exception_ptr interrupt_error;
  std::unique_lock lock(pool.mutex);
  while (!pool.all_done.wait_for(lock, kInterruptPollPeriod, [&] { return pool.remaining == 0; })) {
    if (interrupted || interrupt.poll == nullptr) continue;
    // The callback may run arbitrary code (signal handlers), so it is asked
    // without the pool's lock, and not again once it has answered yes.
    lock.unlock();
    bool stop = false;
    try {
      stop = interrupt();
    } catch (...) {
      interrupt_error = std::current_exception();
      stop = true;
    }
    lock.lock();
    if (stop) {
      interrupted = true;
      pool.cancelled.store(true, std::memory_order_relaxed);
    }
  }
  pool.job = nullptr;
  pool.stretches.clear();
  pool.next = 0;
  std::exception_ptr error = std::exchange(pool.first_error, nullptr);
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

/* A forked child has only the thread that called fork: the parent's worker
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
