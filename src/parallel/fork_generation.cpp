// parallel/fork_generation.cpp: the fork count, raised by one fork handler.
#include "parallel/fork_generation.hpp"

#include <pthread.h>

#include <atomic>

namespace kestrane {

namespace {

std::atomic<std::uint64_t> g_fork_generation{0};

void count_fork_in_child() noexcept { g_fork_generation.fetch_add(1); }

[[maybe_unused]] const int fork_counter_registered =
    pthread_atfork(nullptr, nullptr, &count_fork_in_child);

}  // namespace

std::uint64_t fork_generation() noexcept { return g_fork_generation.load(); }

}  // namespace kestrane
