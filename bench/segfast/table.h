#pragma once
// The one table the benchmark prints: a row per fetcher and scenario, or per figure of the
// accelerator, with its ratios and the figure it must reach.
#include <cmath>
#include <string>
#include <vector>

namespace kq::bench {

inline constexpr double kNone = NAN;

struct Row {
  std::string scenario;
  std::string what;
  double value = kNone;
  std::string unit;           // "s", "%", "s/GiB", "MiB"
  double vs_sequential = kNone;
  double vs_limit = kNone;    // against the time the shared bandwidth needs
  long throttled = -1;        // 429 answers; -1 = not counted
  std::string exact;          // "n/m" fragments byte-exact
  std::size_t wrong = 0;      // fragments served with other bytes
  std::string target;         // what the figure must reach; empty = a reference figure
  int met = -1;               // 1 met, 0 missed, -1 no target
  std::string note;

  static Row of(std::string scenario, std::string what, double value = kNone, std::string unit = "s") {
    Row r;
    r.scenario = std::move(scenario);
    r.what = std::move(what);
    r.value = value;
    r.unit = std::move(unit);
    return r;
  }
  Row& noted(std::string text) {
    note = std::move(text);
    return *this;
  }
  Row& exactly(std::string n_of_m) {
    exact = std::move(n_of_m);
    return *this;
  }
  Row& aiming(std::string what_to_reach) {
    target = std::move(what_to_reach);
    return *this;
  }
};

void print_table(const std::vector<Row>& rows);

}  // namespace kq::bench
