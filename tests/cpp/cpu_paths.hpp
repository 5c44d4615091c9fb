// tests/cpp/cpu_paths.hpp: suites run once per CPU path that this machine offers.
#pragma once

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "math/cpu_features.hpp"

namespace kestrane {

/// baseline up to offered_cpu_path(): every path this machine can run.
inline std::vector<CpuPath> offered_paths() {
  std::vector<CpuPath> paths;
  for (const CpuPath path : {CpuPath::baseline, CpuPath::avx2_fma, CpuPath::avx512}) {
    if (path <= offered_cpu_path()) paths.push_back(path);
  }
  return paths;
}

inline std::string path_label(CpuPath path) { return std::string(cpu_path_name(path)); }

/// Makes a path the active one for the life of the object.
class ActivePath {
 public:
  explicit ActivePath(CpuPath path) { EXPECT_EQ(cap_cpu_path(path), path); }
  ~ActivePath() { cap_cpu_path(offered_cpu_path()); }
  ActivePath(const ActivePath&) = delete;
  ActivePath& operator=(const ActivePath&) = delete;
};

/// A setting made for the life of the object through `Set`, which makes it
/// and returns the one before, and then put back.
template <auto Set>
class ScopedSetting {
 public:
  explicit ScopedSetting(bool on) : before_(Set(on)) {}
  ~ScopedSetting() { Set(before_); }
  ScopedSetting(const ScopedSetting&) = delete;
  ScopedSetting& operator=(const ScopedSetting&) = delete;

 private:
  bool before_;
};

/// Whether the careful forms for subnormal operands are in use: they and
/// the plain operations give the same bits, and each machine uses one of
/// them, so tests of either run both.
using CarefulForms = ScopedSetting<set_careful_subnormals>;

/// A suite over (path, case) pairs: the case's test runs with the path active.
template <class Case>
class OnEveryPath : public ::testing::TestWithParam<std::tuple<CpuPath, Case>> {
 protected:
  void SetUp() override { active_.emplace(path()); }
  void TearDown() override { active_.reset(); }
  CpuPath path() const { return std::get<0>(this->GetParam()); }
  const Case& param() const { return std::get<1>(this->GetParam()); }

 private:
  std::optional<ActivePath> active_;
};

/// A suite over paths alone.
class OnEachPath : public ::testing::TestWithParam<CpuPath> {
 protected:
  void SetUp() override { active_.emplace(GetParam()); }
  void TearDown() override { active_.reset(); }

 private:
  std::optional<ActivePath> active_;
};

inline std::string path_name(const ::testing::TestParamInfo<CpuPath>& info) {
  return path_label(info.param);
}

}  // namespace kestrane
