// Where the time of one compare goes: listing both sides, building the reply and writing it.
//   kel_compare_phases SOURCE_ROOT DESTINATION_ROOT REL_PATH

#include <chrono>
#include <cstdio>

#include "analyzer/side_by_side.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s SOURCE DESTINATION REL_PATH\n", argv[0]);
    return 2;
  }
  using clock = std::chrono::steady_clock;
  auto ms = [](clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
  const auto t0 = clock::now();
  auto result = kel::analyzer::compare_source_destination({argv[1], argv[2]}, argv[3], 0, {});
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.error().c_str());
    return 1;
  }
  const auto t1 = clock::now();
  auto json = kel::analyzer::analyzer_result_json(*result);
  const auto t2 = clock::now();
  std::string text = json.dump();
  const auto t3 = clock::now();
  std::printf("rows %zu: compare %.1f ms, reply tree %.1f ms, text %.1f ms (%zu bytes)\n",
              result->rows.size(), ms(t1 - t0), ms(t2 - t1), ms(t3 - t2), text.size());
}
