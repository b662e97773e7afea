#include "shared/wildcard.h"

#include <cstddef>

namespace kel {

bool wildcard_match(std::string_view pattern, std::string_view name) {
  std::size_t i = 0;
  std::size_t j = 0;
  bool marked = false;
  std::size_t star = 0;    // pattern position of the last "*"
  std::size_t resume = 0;  // name position that "*" has absorbed up to
  while (j < name.size()) {
    // A literal or "?" is tried before "*", so a "*" facing a "*" in the name is first taken
    // as the same byte.
    if (i < pattern.size() && (pattern[i] == '?' || pattern[i] == name[j])) {
      ++i;
      ++j;
    } else if (i < pattern.size() && pattern[i] == '*') {
      marked = true;
      star = i;
      resume = j;
      ++i;
    } else if (marked) {
      ++resume;
      j = resume;
      i = star + 1;
    } else {
      return false;
    }
  }
  while (i < pattern.size() && pattern[i] == '*') ++i;
  return i == pattern.size();
}

}  // namespace kel
