// Cost of judging one search candidate: score and class of generated names and paths against a
// few typical queries, reported by Google Benchmark as ns per candidate.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "analyzer/search_query.h"

namespace {

struct Candidate {
  std::string name, rel_path;
};

// Built on the first call and shared by the three benchmarks. The seed is fixed, so one build
// makes the same list on each run; the order of the rng() calls inside one expression is left to
// the compiler, so another compiler may make a different list.
const std::vector<Candidate>& candidates() {
  static const std::vector<Candidate> list = [] {
    // The 14 and 7 used as moduli below are the lengths of these two arrays and must change with
    // them, or an index could run past the end.
    const char* words[] = {"photo", "Report", "holiday", "invoice", "Đặng", "beach", "résumé",
                           "scan", "IMG", "notes", "budget", "Müller", "draft", "final"};
    const char* exts[] = {".jpg", ".pdf", ".docx", ".png", ".txt", ".mp4", ""};
    std::mt19937 rng(7);
    std::vector<Candidate> out;
    const std::size_t count = 1'000'000;
    out.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
      std::string name = std::string(words[rng() % 14]) + "_" + std::to_string(rng() % 100000) +
                         " " + words[rng() % 14] + exts[rng() % 7];
      std::string folder = std::string(words[rng() % 14]) + "/" + std::to_string(rng() % 2020) +
                           "/" + words[rng() % 14];
      out.push_back({name, folder + "/" + name});
    }
    return out;
  }();
  return list;
}

void judge(benchmark::State& state, const char* text, const char* filter) {
  const auto& list = candidates();
  // The list and the parsed query are ready before the loop, so neither counts towards the time.
  const auto query = kel::analyzer::parse_search_query(text);
  std::int64_t judged = 0;
  for (auto _ : state) {
    for (const auto& c : list) {
      std::int32_t score = kel::analyzer::score_search_match(c.name, c.rel_path, query, filter);
      // Only a candidate that scores is classified, so a query with many matches also pays for
      // more classifying.
      if (score > 0) benchmark::DoNotOptimize(kel::analyzer::classify_search_match(c.name, c.rel_path, query));
      benchmark::DoNotOptimize(score);
    }
    judged += static_cast<std::int64_t>(list.size());
  }
  state.SetItemsProcessed(judged);
  // Rate plus invert gives seconds per candidate: 1,000,000 judged in 0.25 s is 4,000,000 per
  // second, inverted 2.5e-7.
  state.counters["ns_per_candidate"] = benchmark::Counter(
      static_cast<double>(judged), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_term(benchmark::State& s) { judge(s, "holiday", "all"); }
// Both terms are misspellings of words in the list, so no name holds them literally.
void BM_two_terms_fuzzy(benchmark::State& s) { judge(s, "holdiay beech", "all"); }
void BM_phrase_pattern(benchmark::State& s) { judge(s, "\"dang\" *.jpg", "image"); }

BENCHMARK(BM_term)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_two_terms_fuzzy)->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_phrase_pattern)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
