/*
 * Prints the rows as aligned columns on standard output, with a dash or a blank where a row has no
 * figure.
 */
#include "table.h"

#include <cstdio>

namespace kq::bench {

namespace {

std::string number(double v, const char* format) {
  // kNone is NaN, which compares unequal even to itself, so isnan is the test that finds it.
  if (std::isnan(v)) return "-";
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  return buf;
}

}  // namespace

void print_table(const std::vector<Row>& rows) {
  std::printf("%-9s %-34s %10s %-6s %7s %7s %5s %8s %-22s %-6s %s\n", "scenario", "fetcher / figure", "value", "unit",
              "x seq", "x limit", "429s", "exact", "target", "", "note");
  for (const Row& r : rows) {
    const std::string verdict = r.met < 0 ? "" : (r.met ? "met" : "MISSED");
    // The widths repeat those of the heading and must change with them. The temporary strings
    // behind c_str() live until the printf call ends.
    std::printf("%-9s %-34s %10s %-6s %7s %7s %5s %8s %-22s %-6s %s\n", r.scenario.c_str(), r.what.c_str(),
                number(r.value, "%.3f").c_str(), r.unit.c_str(), number(r.vs_sequential, "%.2f").c_str(),
                number(r.vs_limit, "%.2f").c_str(), r.throttled < 0 ? "-" : std::to_string(r.throttled).c_str(),
                r.exact.empty() ? "-" : r.exact.c_str(), r.target.c_str(), verdict.c_str(), r.note.c_str());
  }
  std::fflush(stdout);
}

}  // namespace kq::bench
