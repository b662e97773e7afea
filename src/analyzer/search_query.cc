/*
 * Turns typed text into terms, phrases and wildcard patterns, then ranks an item's name and
 * relative path against them. Query and item pass through the same folding, so case and the
 * accents of the fold table do not separate them. Scoring runs in a fixed order: a cheap rejection
 * on the path alone, the gates for phrases and patterns, then a ladder of tests in which the first
 * that holds decides. Filters by file type and folder scope stand apart from the score.
 */
#include "analyzer/search_query.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <optional>
#include <span>
#include <utility>

#include "analyzer/analyzer_path.h"
#include "analyzer/unicode_text.h"
#include "shared/wildcard.h"

namespace kel::analyzer {
namespace {

// Letters (after lower-casing) and the base letter each folds to.
constexpr std::pair<char, std::u32string_view> kFoldTable[] = {
    {'a', U"àáâãăạảấầẩẫậắằẳẵặ"},
    {'e', U"èéêẹẻẽếềểễệ"},
    {'i', U"ìíĩỉị"},
    {'o', U"òóôõơọỏốồổỗộớờởỡợ"},
    {'u', U"ùúũưụủứừửữự"},
    {'y', U"ýỳỵỷỹ"},
    {'d', U"đ"},
};

// The smallest letter in the fold table is à, U+00E0, so anything below it needs no search. The
// table lists lower-case letters only, so the text must be lower-cased first; 0 means no base
// letter.
char folded_letter(UChar32 c) {
  if (c < 0xE0) return 0;
  for (const auto& [base, letters] : kFoldTable)
    if (letters.find(static_cast<char32_t>(c)) != std::u32string_view::npos) return base;
  return 0;
}

void append_utf8(std::string& out, UChar32 c) {
  char buf[4];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

bool is_white(UChar32 c) { return u_isUWhiteSpace(c); }

bool is_alnum(UChar32 c) {
  // Below 0x80 the Unicode letters and numbers are exactly A-Z, a-z and 0-9; most names are
  // ASCII, and every candidate's words are split with this test.
  if (c >= 0 && c < 0x80)
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
  return u_isUAlphabetic(c) || (U_GET_GC_MASK(c) & U_GC_N_MASK) != 0;
}

// The code points of a UTF-8 text; ill-formed bytes as U+FFFD.
std::u32string code_points(std::string_view text) {
  std::u32string out;
  out.reserve(text.size());
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    out.push_back(c < 0 ? 0xFFFD : static_cast<char32_t>(c));
  }
  return out;
}

std::string_view trim_white(std::string_view text) { return trim_unicode_white(text); }

bool contains(std::string_view text, std::string_view needle) {
  return text.find(needle) != std::string_view::npos;
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The name up to its last dot: "photo.tar.gz" gives "photo.tar". A name whose only dot comes
// first, such as ".profile", is all stem.
std::string_view stem_of(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

// The four folded texts of a candidate; the holding folder's only once a test asks for it, as
// most never do.
struct Candidate {
  std::string n, s, r;
  Candidate(std::string_view name, std::string_view rel_path)
      : n(fold_search_text(name)),
        s(fold_search_text(stem_of(name))),
        r(fold_search_text(rel_path)),
        rel_path_(rel_path) {}
  // Folds the parent folder's path at the first call and keeps it. The constructor stores only a
  // view of the path, so the caller's text must outlive the candidate.
  const std::string& a() const {
    if (!a_) a_ = fold_search_text(parent_folder_rel_path(rel_path_));
    return *a_;
  }
  std::string_view trimmed_r() const {
    std::string_view t = r;
    while (!t.empty() && t.front() == '/') t.remove_prefix(1);
    return t;
  }

 private:
  std::string_view rel_path_;
  mutable std::optional<std::string> a_;
};

// Each phrase and each pattern must match at least one of the four texts, otherwise the item is
// out whatever else matches. Plain terms are not asked here; they only move the score.
bool passes_gates(const Candidate& c, const ParsedSearchQuery& q) {
  for (const auto& p : q.phrases)
    if (!contains(c.n, p) && !contains(c.s, p) && !contains(c.r, p) && !contains(c.a(), p))
      return false;
  for (const auto& p : q.patterns)
    if (!wildcard_match(p, c.n) && !wildcard_match(p, c.s) && !wildcard_match(p, c.r) &&
        !wildcard_match(p, c.a()))
      return false;
  return true;
}

bool word_of_name(const Candidate& c, std::string_view needle) {
  return has_equal_word(c.s, needle) || has_equal_word(c.n, needle);
}

template <class Pred>
int32_t count_if_terms(const std::vector<std::string>& terms, Pred pred) {
  return static_cast<int32_t>(std::count_if(terms.begin(), terms.end(), pred));
}

// The first rung that holds gives the score, so the order of the tests is the ranking. For "beach
// 2020", the name "2020 beach.jpg" has both words and gets 7900 + 280 = 8180; "beach_2020.jpg" has
// them in the typed order too, which adds 180.
int32_t general_score(const Candidate& c, const ParsedSearchQuery& q) {
  const std::string& Q = q.joined;
  if (!q.phrases.empty()) {
    int32_t k = count_if_terms(q.phrases, [&](const auto& p) {
      return contains(c.n, p) || contains(c.s, p);
    });
    // The gates have already found every phrase somewhere, so when the name holds none, the path
    // did, and the score is lower. Two phrases in the name give 7800 + 280 = 8080.
    if (k >= 1) return 7800 + 140 * k;
    return 5600 + 100 * static_cast<int32_t>(q.phrases.size());
  }
  const int32_t n = static_cast<int32_t>(q.terms.size());
  if (!q.patterns.empty() && n == 0) {
    const int32_t m = static_cast<int32_t>(q.patterns.size());
    int32_t k = count_if_terms(q.patterns, [&](const auto& p) {
      return wildcard_match(p, c.n) || wildcard_match(p, c.s);
    });
    return k == m ? 7600 + 120 * m : 5400 + 90 * m;
  }
  // Without phrases or patterns the joined text is just the terms, so it can be compared as a
  // whole. A pattern would put wildcard characters into it, so these rungs are skipped then.
  if (q.patterns.empty()) {
    if (Q.empty()) return 0;
    if (c.n == Q || c.s == Q) return 10000;
    if (c.r == Q || c.trimmed_r() == Q) return 9800;
    if (starts_with(c.n, Q) || starts_with(c.s, Q)) return 9000;
    if (word_of_name(c, Q)) return 8700;
    if (contains(c.n, Q) || contains(c.s, Q)) return 8000;
    if (has_equal_path_segment(c.r, Q)) return 7700;
  }
  if (n == 0) return 0;
  const auto& t = q.terms;
  int32_t w = count_if_terms(t, [&](const auto& x) { return word_of_name(c, x); });
  if (w == n) return 7900 + 140 * n + ordered_terms_bonus(c.n, t);
  int32_t cn = count_if_terms(t, [&](const auto& x) { return contains(c.n, x) || contains(c.s, x); });
  if (cn == n) return 7000 + 120 * n + ordered_terms_bonus(c.n, t);
  if (!Q.empty() && contains(c.r, Q)) return 5500;
  int32_t p = count_if_terms(t, [&](const auto& x) { return contains(c.r, x); });
  if (p == n) return 5000 + 90 * n + ordered_terms_bonus(c.r, t);
  // From here neither the name nor the path holds all the terms. A partial match still scores, and
  // terms in the name outweigh terms in the path.
  if (cn > 0) return 3000 + 100 * cn;
  if (p > 0) return 2000 + 60 * p;
  if (static_cast<int32_t>(std::max(count_fuzzy_terms(c.s, t), count_fuzzy_terms(c.n, t))) == n)
    return 1800 + 80 * n;
  if (static_cast<int32_t>(count_fuzzy_terms(c.r, t)) == n) return 1200 + 60 * n;
  return 0;
}

// The ladder for the image filter, with more weight on folders: a phrase in the path beats one
// found only in the name, and the parent folder has rungs of its own. The phrase "summer trip" on
// "summer trip/a.jpg" gives 8200 + 120 = 8320 here and 5700 on the general ladder.
int32_t image_score(const Candidate& c, const ParsedSearchQuery& q) {
  const std::string& Q = q.joined;
  if (!q.phrases.empty()) {
    int32_t k = count_if_terms(q.phrases, [&](const auto& p) {
      return contains(c.a(), p) || contains(c.r, p);
    });
    if (k >= 1) return 8200 + 120 * k;
    return 6000 + 100 * static_cast<int32_t>(q.phrases.size());
  }
  const int32_t n = static_cast<int32_t>(q.terms.size());
  if (!q.patterns.empty() && n == 0) {
    const int32_t m = static_cast<int32_t>(q.patterns.size());
    int32_t k = count_if_terms(q.patterns, [&](const auto& p) {
      return wildcard_match(p, c.n) || wildcard_match(p, c.s);
    });
    return k == m ? 7200 + 120 * m : 5800 + 100 * m;
  }
  if (q.patterns.empty()) {
    if (Q.empty()) return 0;
    if (c.n == Q || c.s == Q) return 10000;
    if (c.r == Q || c.trimmed_r() == Q) return 9300;
    if (starts_with(c.n, Q) || starts_with(c.s, Q)) return 9000;
    if (word_of_name(c, Q)) return 8600;
    if (contains(c.n, Q) || contains(c.s, Q)) return 8200;
    if (c.a() == Q || has_equal_path_segment(c.a(), Q)) return 7600;
    if (contains(c.a(), Q) || contains(c.r, Q)) return 6500;
  }
  if (n == 0) return 0;
  const auto& t = q.terms;
  int32_t cn = count_if_terms(t, [&](const auto& x) { return contains(c.n, x) || contains(c.s, x); });
  if (cn == n) return 7100 + 120 * n + ordered_terms_bonus(c.n, t);
  int32_t p =
      count_if_terms(t, [&](const auto& x) { return contains(c.r, x) || contains(c.a(), x); });
  if (p == n) return 5900 + 90 * n + ordered_terms_bonus(c.r, t);
  if (cn > 0) return 3900 + 100 * cn;
  if (p > 0) return 3100 + 80 * p;
  if (static_cast<int32_t>(std::max(count_fuzzy_terms(c.s, t), count_fuzzy_terms(c.n, t))) == n)
    return 1700 + 80 * n;
  if (static_cast<int32_t>(std::max(count_fuzzy_terms(c.a(), t), count_fuzzy_terms(c.r, t))) == n)
    return 1300 + 70 * n;
  return 0;
}

bool is_image_filter(std::string_view filter) {
  if (filter.size() != 5) return false;
  for (size_t i = 0; i < 5; ++i) {
    char ch = filter[i];
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    if (ch != "image"[i]) return false;
  }
  return true;
}

// The code point at `i` of a text of code points, or of an ASCII text.
char32_t code_point_at(std::u32string_view text, size_t i) { return text[i]; }
char32_t code_point_at(std::string_view ascii, size_t i) {
  return static_cast<unsigned char>(ascii[i]);
}

bool is_ascii(std::string_view text) {
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
  return true;
}

bool is_ascii_alnum(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
}

// Levenshtein distance of two code-point texts when it is at most `limit`; limit + 1 otherwise.
// Only the band |i - j| <= limit is computed, and the walk stops once a whole row exceeds it.
template <class TextA, class TextB>
size_t bounded_distance(TextA a, TextB b, size_t limit) {
  if (a.size() > b.size() + limit || b.size() > a.size() + limit) return limit + 1;
  const size_t big = limit + 1;
  std::array<size_t, 64> small_prev{}, small_cur{};
  std::vector<size_t> heap_prev, heap_cur;
  size_t* prev = small_prev.data();
  size_t* cur = small_cur.data();
  // A row needs one cell more than b has characters, so up to 63 fit the arrays on the stack and
  // longer words go to the heap.
  if (b.size() + 1 > small_prev.size()) {
    heap_prev.resize(b.size() + 1);
    heap_cur.resize(b.size() + 1);
    prev = heap_prev.data();
    cur = heap_cur.data();
  }
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j <= limit ? j : big;
  for (size_t i = 1; i <= a.size(); ++i) {
    // A cell farther than limit from the diagonal needs more than limit insertions or deletions.
    // With limit 1, row 3 covers at most columns 2 to 4.
    const size_t lo = i > limit ? i - limit : 1;
    const size_t hi = std::min(b.size(), i + limit);
    cur[0] = i <= limit ? i : big;
    // The row buffers are swapped and reused, so the cell left of the band may hold a value from
    // two rows back, and the first step reads it as cur[j - 1].
    if (lo > 1) cur[lo - 1] = big;
    size_t row_min = cur[0];
    for (size_t j = lo; j <= hi; ++j) {
      size_t v = prev[j - 1] + (code_point_at(a, i - 1) == code_point_at(b, j - 1) ? 0 : 1);
      v = std::min(v, prev[j] + 1);
      v = std::min(v, cur[j - 1] + 1);
      cur[j] = std::min(v, big);
      row_min = std::min(row_min, cur[j]);
    }
    // The next row's band reaches one column further and reads this cell from above, so it must
    // not keep an old value either.
    if (hi < b.size()) cur[hi + 1] = big;
    // No later row can hold less than the smallest value of this one, so the answer is already
    // known.
    if (row_min > limit) return big;
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Whether `test` holds for a word of ASCII `text`: a run of ASCII letters and digits, the words
// is_alnum finds there. Read in place: nothing is decoded or allocated.
template <class Test>
bool any_ascii_word(std::string_view text, Test test) {
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    if (!is_ascii_alnum(text[i])) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end < n && is_ascii_alnum(text[end])) ++end;
    if (test(text.substr(i, end - i))) return true;
    i = end;
  }
  return false;
}

// Whether a word of ASCII `text` lies within `d` edits of `term`.
template <class Term>
bool has_ascii_word_near(std::string_view text, Term term, size_t d) {
  return any_ascii_word(text, [&](std::string_view w) {
    if (w.size() + d < term.size() || term.size() + d < w.size()) return false;
    return bounded_distance(term, w, d) <= d;
  });
}

}  // namespace

// Lower-cases, drops combining marks and replaces the letters of the fold table: "Ảnh Đẹp" becomes
// "anh dep". Needle and text must both pass through here before they are compared. ASCII text
// skips the Unicode conversion.
std::string fold_search_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool ascii = true;
  for (char ch : text)
    if (static_cast<unsigned char>(ch) >= 0x80) {
      ascii = false;
      break;
    }
  if (ascii) {
    for (char ch : text) out.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
    return out;
  }
  const std::u16string lower = lower_case_utf16(text);
  const int32_t lower_length = static_cast<int32_t>(lower.size());
  for (int32_t i = 0; i < lower_length;) {
    UChar32 c = 0;
    U16_NEXT(lower.data(), i, lower_length, c);
    // Dropping combining marks makes a decomposed name, with "a" followed by U+0301, fold to the
    // same text as one holding "á".
    if (c >= 0x300 && c <= 0x36F) continue;
    if (char base = folded_letter(c)) {
      out.push_back(base);
      continue;
    }
    append_utf8(out, c);
  }
  return out;
}

ParsedSearchQuery parse_search_query(std::string_view text) {
  ParsedSearchQuery q;
  std::string word;
  bool in_quotes = false;
  auto take = [&](bool quoted) {
    std::string_view trimmed = trim_white(word);
    if (!trimmed.empty()) {
      std::string folded = fold_search_text(trim_white(trimmed));
      // A word made only of combining marks folds to nothing. An empty needle would be found in
      // every text, so it is left out.
      if (!folded.empty()) {
        // The quotes are asked first: a * inside a phrase stays a plain character.
        if (quoted)
          q.phrases.push_back(std::move(folded));
        else if (folded.find_first_of("*?") != std::string::npos)
          q.patterns.push_back(std::move(folded));
        else
          q.terms.push_back(std::move(folded));
      }
    }
    word.clear();
  };
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  for (int32_t i = 0; i < length;) {
    const int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    // A quote ends whatever is pending in the state before it, then flips the state, so ab"cd"
    // gives the term ab and the phrase cd.
    if (c == '"') {
      take(in_quotes);
      in_quotes = !in_quotes;
    } else if (c >= 0 && is_white(c) && !in_quotes) {
      take(false);
    } else {
      word.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
    }
  }
  // Takes what is pending at the end of the text; a quote never closed still makes a phrase of the
  // rest.
  take(in_quotes);
  for (const auto* list : {&q.terms, &q.phrases, &q.patterns})
    for (const auto& w : *list) {
      if (!q.joined.empty()) q.joined += ' ';
      q.joined += w;
    }
  return q;
}

// A word is an unbroken run of letters and digits, so a needle with a space or a dash in it never
// equals one. Non-ASCII text is decoded only to find the borders; the comparison is on bytes.
bool has_equal_word(std::string_view text, std::string_view needle) {
  if (needle.empty()) return false;
  if (is_ascii(text))
    return any_ascii_word(text, [&](std::string_view w) { return w == needle; });
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const int32_t length = static_cast<int32_t>(text.size());
  int32_t word_start = -1;
  // Runs once more with i at the end: that extra round counts as a separator and closes a word
  // reaching the end of the text.
  for (int32_t i = 0; i <= length;) {
    const int32_t at = i;
    bool alnum = false;
    if (i < length) {
      UChar32 c = 0;
      U8_NEXT(s, i, length, c);
      alnum = c >= 0 && is_alnum(c);
    } else {
      ++i;
    }
    if (alnum) {
      if (word_start < 0) word_start = at;
    } else if (word_start >= 0) {
      if (text.substr(static_cast<size_t>(word_start), static_cast<size_t>(at - word_start)) ==
          needle)
        return true;
      word_start = -1;
    }
  }
  return false;
}

// Splits at either slash and also compares each segment without its trailing dots, so "trip"
// equals the segment "trip..". An empty needle would equal an empty segment; the scorers rule it
// out beforehand.
bool has_equal_path_segment(std::string_view text, std::string_view needle) {
  size_t start = 0;
  while (true) {
    size_t sep = text.find_first_of("/\\", start);
    std::string_view segment =
        text.substr(start, sep == std::string_view::npos ? std::string_view::npos : sep - start);
    if (segment == needle) return true;
    std::string_view undotted = segment;
    while (!undotted.empty() && undotted.back() == '.') undotted.remove_suffix(1);
    if (undotted == needle) return true;
    if (sep == std::string_view::npos) return false;
    start = sep + 1;
  }
}

int32_t ordered_terms_bonus(std::string_view text, const std::vector<std::string>& terms) {
  if (terms.size() < 2) return 0;
  size_t from = 0;
  for (const auto& t : terms) {
    size_t at = text.find(t, from);
    if (at == std::string_view::npos) return 0;
    from = at + t.size();
  }
  return 180;
}

size_t count_fuzzy_terms(std::string_view text, const std::vector<std::string>& terms) {
  // Most names and paths are ASCII: their words are read in place.
  const bool ascii_text = is_ascii(text);
  std::u32string points;
  std::vector<std::u32string_view> words;
  bool decoded = false;
  size_t count = 0;
  for (const auto& term : terms) {
    const bool ascii_term = is_ascii(term);
    std::u32string t;
    if (!ascii_term) t = code_points(term);
    const size_t term_size = ascii_term ? term.size() : t.size();
    // A term under four characters is never counted, so a query holding one cannot reach the fuzzy
    // rungs of the scores, which want every term.
    if (term_size < 4) continue;
    // Four or five characters allow one edit, longer terms two: "beech" finds "beach", and
    // "hollyday" finds "holiday".
    const size_t d = term_size <= 5 ? 1 : 2;
    if (ascii_text) {
      if (ascii_term ? has_ascii_word_near(text, std::string_view(term), d)
                     : has_ascii_word_near(text, std::u32string_view(t), d))
        ++count;
      continue;
    }
    if (ascii_term) t = code_points(term);
    if (!decoded) {
      // Decoded for the first term that needs it and kept for the others. The words are views into
      // points, which must not change afterwards.
      points = code_points(text);
      size_t start = std::u32string::npos;
      for (size_t i = 0; i <= points.size(); ++i) {
        bool alnum = i < points.size() && is_alnum(static_cast<UChar32>(points[i]));
        if (alnum && start == std::u32string::npos) start = i;
        if (!alnum && start != std::u32string::npos) {
          words.emplace_back(points.data() + start, i - start);
          start = std::u32string::npos;
        }
      }
      decoded = true;
    }
    for (auto w : words) {
      if (w.size() + d < t.size() || t.size() + d < w.size()) continue;
      if (bounded_distance(std::u32string_view(t), w, d) <= d) {
        ++count;
        break;
      }
    }
  }
  return count;
}

namespace {

// Whether a candidate of plain terms cannot score, judged on its path alone. Where the name and
// the path are ASCII and the path ends with the name, the folded name and stem are pieces of the
// folded path, and their words are words of it: every test of the plain score then finds what it
// looks for in the path too. A path that holds no term, and not every term within the fuzzy
// distance, is no hit; most candidates of a walk are told so without folding the rest.
bool plain_terms_cannot_match(std::string_view name, std::string_view rel_path,
                              const ParsedSearchQuery& q) {
  if (q.terms.empty() || !q.phrases.empty() || !q.patterns.empty()) return false;
  if (rel_path.size() < name.size() || rel_path.substr(rel_path.size() - name.size()) != name)
    return false;
  // Without a slash before it the name could start inside a longer word: "a.jpg" ends
  // "trip/ba.jpg", yet "a" is no word of that path.
  if (rel_path.size() > name.size() && rel_path[rel_path.size() - name.size() - 1] != '/')
    return false;
  if (!is_ascii(rel_path)) return false;
  const std::string r = fold_search_text(rel_path);
  for (const auto& t : q.terms)
    if (contains(r, t)) return false;
  return count_fuzzy_terms(r, q.terms) < q.terms.size();
}

}  // namespace

// Higher is closer; 0 means an empty query, a failed gate or no rung reached. The early rejection
// must precede Candidate, whose folding it saves, and it covers only the general ladder.
std::int32_t score_search_match(std::string_view name, std::string_view rel_path,
                                const ParsedSearchQuery& query, std::string_view file_type_filter) {
  if (query.empty()) return 0;
  const bool image = is_image_filter(file_type_filter);
  if (!image && plain_terms_cannot_match(name, rel_path, query)) return 0;
  Candidate c(name, rel_path);
  if (!passes_gates(c, query)) return 0;
  return image ? image_score(c, query) : general_score(c, query);
}

// Smaller is closer, unlike the score, and the gates are not applied. For "beach" the file
// "beach.jpg" is 0, "beaches.jpg" 1, "old-beach.jpg" 2 and "beach/a.jpg" 3.
std::uint8_t classify_search_match(std::string_view name, std::string_view rel_path,
                                   const ParsedSearchQuery& q) {
  if (q.joined.empty()) return 4;
  Candidate c(name, rel_path);
  const std::string& Q = q.joined;
  if (q.patterns.empty() && q.phrases.empty()) {
    if (c.n == Q || c.s == Q) return 0;
    if (starts_with(c.n, Q) || starts_with(c.s, Q)) return 1;
    if (word_of_name(c, Q) || contains(c.n, Q) || contains(c.s, Q)) return 2;
    if (has_equal_path_segment(c.a(), Q) || contains(c.a(), Q) || contains(c.r, Q)) return 3;
  }
  const auto& t = q.terms;
  // Must come before the tests below: all_of over no terms is true, so a query of phrases or
  // patterns alone would be rated 0.
  if (t.empty()) return 5;
  auto in_name = [&](const std::string& x) { return contains(c.n, x) || contains(c.s, x); };
  if (std::all_of(t.begin(), t.end(), [&](const auto& x) { return word_of_name(c, x); })) return 0;
  if (std::all_of(t.begin(), t.end(), in_name)) return 1;
  if (std::any_of(t.begin(), t.end(), in_name)) return 2;
  if (std::any_of(t.begin(), t.end(),
                  [&](const auto& x) { return contains(c.r, x) || contains(c.a(), x); }))
    return 3;
  if (count_fuzzy_terms(c.s, t) > 0 || count_fuzzy_terms(c.n, t) > 0) return 4;
  return 5;
}

// An empty filter or "all" passes everything, folders included. Any other passes only items of
// type FILE, and a filter name outside the three groups passes all of those.
bool matches_file_type_filter(std::string_view name, std::string_view item_type,
                              std::string_view filter) {
  const std::string lowered = lower_case_text(trim_white(filter));
  if (lowered.empty() || lowered == "all") return true;
  if (item_type != "FILE") return false;
  static constexpr std::string_view kDocument[] = {"pdf", "doc", "docx", "xls", "xlsx",
                                                   "ppt", "pptx", "txt", "rtf", "csv",
                                                   "odt", "ods", "odp"};
  static constexpr std::string_view kImage[] = {"jpg",  "jpeg", "png",  "gif",  "bmp", "webp",
                                                "tif",  "tiff", "heic", "heif", "svg"};
  static constexpr std::string_view kMedia[] = {"mp3", "wma", "wav", "aac", "flac",
                                                "m4a", "ogg", "mp4", "mkv", "mov",
                                                "avi", "wmv", "ts",  "m4v", "webm"};
  std::span<const std::string_view> list;
  if (lowered == "document")
    list = kDocument;
  else if (lowered == "image")
    list = kImage;
  else if (lowered == "media")
    list = kMedia;
  else
    return true;
  // The last dot decides, and a leading one does not count: "scan.old.PDF" is a pdf, while ".jpg"
  // has no extension and is in no list.
  size_t dot = name.rfind('.');
  std::string ext;
  if (dot != std::string_view::npos && dot != 0) {
    // Extensions of the lists are ASCII; a non-ASCII one can never pass, so ASCII lowering is
    // enough to decide.
    for (char ch : name.substr(dot + 1))
      ext.push_back(ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + 32) : ch);
  }
  return std::find(list.begin(), list.end(), ext) != list.end();
}

// Whether the path is the scope itself or lies below it; an empty scope holds everything. Both
// lose their empty pieces first, so "/photos//2020/" becomes "photos/2020". Case and accents count
// here.
bool is_within_scope(std::string_view rel_path, std::string_view scope) {
  auto clean = [](std::string_view text) {
    std::string out;
    size_t start = 0;
    while (start <= text.size()) {
      size_t slash = text.find('/', start);
      std::string_view piece = text.substr(
          start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
      if (!piece.empty()) {
        if (!out.empty()) out += '/';
        out.append(piece);
      }
      if (slash == std::string_view::npos) break;
      start = slash + 1;
    }
    return out;
  };
  const std::string s = clean(scope);
  if (s.empty()) return true;
  const std::string p = clean(rel_path);
  // The slash after the prefix is needed: "photos" holds "photos/a.jpg" but not "photos2/a.jpg".
  return p == s || (p.size() > s.size() && p.compare(0, s.size(), s) == 0 && p[s.size()] == '/');
}

// Joins the components with "/" whatever the platform's separator. Meant for relative paths, as a
// root directory would come in as a component. Components that are empty, "." or not valid UTF-8
// are left out, while ".." stays.
std::string to_slash_rel_path(const std::filesystem::path& path) {
  std::string out;
  bool first = true;
  for (const auto& component : path) {
    std::string text = component.string();
    if (text.empty() || text == ".") continue;
    const auto* s = reinterpret_cast<const uint8_t*>(text.data());
    bool valid = true;
    for (int32_t i = 0, n = static_cast<int32_t>(text.size()); i < n && valid;) {
      UChar32 c = 0;
      U8_NEXT(s, i, n, c);
      valid = c >= 0;
    }
    if (!valid) continue;
    if (!first) out += '/';
    out += text;
    first = false;
  }
  return out;
}

}  // namespace kel::analyzer
