// math/stop_check.hpp: the question a long computation asks now and then: must I stop?
#pragma once

namespace kestrane {

/// A cheap, optional callback. Long loops call it every so often (never per
/// step) and stop with `Interrupted` when it answers true. The default asks
/// nothing and never stops.
struct StopCheck {
  bool (*poll)(void* context) = nullptr;
  void* context = nullptr;

  bool operator()() const { return poll != nullptr && poll(context); }
};

}  // namespace kestrane
