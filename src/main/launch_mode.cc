/*
 * Picks the start mode by comparing the arguments with fixed words in order of precedence, with
 * the desktop as the fallback.
 */
#include "main/launch_mode.h"

#include <algorithm>
#include <string_view>

namespace kel::shell {
namespace {

bool equals_ascii_nocase(std::string_view a, std::string_view b) {
  // Sizes are compared first because std::equal reads as many characters from b as a has.
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // Folds A to Z without the locale, so non-ASCII bytes must match exactly.
           auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; };
           return lower(x) == lower(y);
         });
}

}  // namespace

LaunchMode choose_launch_mode(const std::vector<std::string>& args) {
  auto any = [&](std::string_view word) {
    return std::any_of(args.begin(), args.end(),
                       [&](const std::string& a) { return equals_ascii_nocase(a, word); });
  };
  if (any("--auto-widget")) return LaunchMode::kAutoWidget;
  if (any("--auto") || any("-auto")) return LaunchMode::kHeadless;
  return LaunchMode::kDesktop;
}

}  // namespace kel::shell
