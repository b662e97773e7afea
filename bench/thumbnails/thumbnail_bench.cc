// Drives get_or_create_thumbnail for bench/thumbnails/run.sh.
//
//   kel_thumbnail_bench generate DIR COUNT WIDTH HEIGHT   writes COUNT JPEG photos
//   kel_thumbnail_bench run DIR CACHE THREADS             thumbnails every photo once; seconds
//   kel_thumbnail_bench hits DIR CACHE                    p50 of one cache hit, microseconds

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "thumbnail_cache/codecs.h"
#include "thumbnail_cache/generator.h"

namespace fs = std::filesystem;
using kel::thumbs::Image;

namespace {

// A directory iterator promises no order, so the paths are sorted to make each run visit the
// photos alike. Subfolders are not entered, and the extension must be exactly ".jpg".
std::vector<fs::path> photos(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".jpg") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

kel::ThumbnailCacheParams params() {
  kel::ThumbnailCacheParams p;
  p.max_thumbnail_dimension = 400;
  p.jpeg_quality = 86;
  p.max_cache_mb = 1ULL << 44;  // no trim inside the timed loop
  return p;
}

// Threads claim photo numbers from one atomic counter. A photo's pixels depend only on its number
// and size, so the number of threads does not change them.
int generate(const fs::path& dir, int count, std::uint32_t w, std::uint32_t h) {
  fs::create_directories(dir);
  std::atomic<int> next{0};
  std::vector<std::thread> threads;
  // hardware_concurrency may return 0, and halving 1 also gives 0; the maximum keeps one worker.
  for (unsigned t = 0; t < std::max(1u, std::thread::hardware_concurrency() / 2); ++t) {
    threads.emplace_back([&] {
      for (int i = next++; i < count; i = next++) {
        // Widening w first keeps the product from wrapping in 32 bits.
        Image image{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
        std::uint32_t seed = 2654435761u * std::uint32_t(i + 1);
        for (std::uint32_t y = 0; y < h; ++y) {
          for (std::uint32_t x = 0; x < w; ++x) {
            // One step of a linear congruential generator, wrapping at 32 bits. The grain comes
            // from the top bits because the low ones repeat after short periods.
            seed = seed * 1664525u + 1013904223u;
            std::uint8_t* p = &image.rgb[(std::size_t(y) * w + x) * 3];
            // A photo-like mix: smooth shading, edges and a little grain.
            p[0] = std::uint8_t((x * 255 / w + i * 7) & 0xFF);
            // Blocks 53 wide and 37 high alternate between 60 and 200. At x=60, y=10 the sum is 1,
            // giving 200 plus grain of 0 to 15, so at most 215 and no overflow of the byte.
            p[1] = std::uint8_t(((y / 37 + x / 53) % 2 ? 200 : 60) + (seed >> 28));
            p[2] = std::uint8_t((y * 255 / h) ^ (seed >> 29));
          }
        }
        auto jpeg = kel::thumbs::encode_jpeg(image, 90);
        char name[32];
        std::snprintf(name, sizeof name, "photo-%05d.jpg", i);
        std::ofstream(dir / name, std::ios::binary) << jpeg.value();
      }
    });
  }
  for (auto& t : threads) t.join();
  return 0;
}

// Listing the photos stays outside the measured time; starting and joining the threads is inside
// it.
int run(const fs::path& dir, const fs::path& cache, int threads) {
  auto files = photos(dir);
  const auto p = params();
  std::atomic<std::size_t> next{0};
  std::atomic<int> failures{0};
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&] {
      for (std::size_t i = next++; i < files.size(); i = next++) {
        auto r = kel::thumbs::get_or_create_thumbnail(files[i], p, cache);
        // A thumbnail served from the cache counts as a failure too, since the figure is meant for
        // generation. A CACHE folder that already holds these thumbnails makes the run return 1.
        if (!r.ok() || r->cache_source != "generated") ++failures;
      }
    });
  }
  for (auto& t : pool) t.join();
  const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("%.3f\n", s);
  return failures.load() == 0 ? 0 : 1;
}

int hits(const fs::path& dir, const fs::path& cache) {
  auto files = photos(dir);
  const auto p = params();
  std::vector<double> us;
  // The first call puts the thumbnail in place and is not timed; the second must then report
  // "disk-cache", or the function returns 1 without printing a figure.
  for (const auto& f : files) {
    (void)kel::thumbs::get_or_create_thumbnail(f, p, cache);
    const auto start = std::chrono::steady_clock::now();
    auto r = kel::thumbs::get_or_create_thumbnail(f, p, cache);
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r.ok() || r->cache_source != "disk-cache") return 1;
  }
  std::sort(us.begin(), us.end());
  std::printf("%.1f\n", us[us.size() / 2]);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "generate") {
    return generate(a[1], std::atoi(a[2].c_str()), std::uint32_t(std::atoi(a[3].c_str())),
                    std::uint32_t(std::atoi(a[4].c_str())));
  }
  if (a.size() == 4 && a[0] == "run") return run(a[1], a[2], std::atoi(a[3].c_str()));
  if (a.size() == 3 && a[0] == "hits") return hits(a[1], a[2]);
  std::fprintf(stderr, "usage: see the head of thumbnail_bench.cc\n");
  return 2;
}
