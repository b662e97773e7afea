#pragma once
// The names of the versions a backup keeps of a replaced file: "report_2024.03.07_14.05.09.pdf"
// beside "report.pdf". Pure text functions: they read no file and work on a name's bytes as they
// are, valid UTF-8 or not.

#include <re2/re2.h>

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

namespace kel::backup {

// The length of a version stamp, "2024.03.07_14.05.09".
inline constexpr std::size_t kVersionStampBytes = 19;

// How many later seconds a replacement tries when the version name of its stamp is taken.
inline constexpr int kVersionNameTries = 64;

// The stamp of a version made now: the local time, "%Y.%m.%d_%H.%M.%S".
std::string local_version_stamp();

// Whether `text` is exactly a stamp in the form "dddd.dd.dd_dd.dd.dd" (digits where d stands).
bool is_version_stamp(std::string_view text);

// The fields of a stamp (checked with is_version_stamp first), with no time zone applied.
std::tm version_stamp_fields(std::string_view stamp);

// `name` cut to at most `max_bytes` without splitting a UTF-8 sequence.
std::string_view utf8_prefix(std::string_view name, std::size_t max_bytes);

// "_\d{4}\.\d{2}\.\d{2}_\d{2}\.\d{2}\.\d{2}", unanchored: a name holding it anywhere is a version
// file. Compiled once, on first use; safe to share between threads.
const re2::RE2& version_stamp_regex();

// The stem and ".ext" of a file name, split at the last dot. A name without a dot, or whose only
// dot is its first character, is all stem and has an empty ext. Both keep the name's bytes as
// they are, valid UTF-8 or not.
struct FileNameParts {
  std::string stem;
  std::string ext;
};
FileNameParts split_file_name(std::string_view name);

// stem + "_" + stamp + ext, the stamp being the local time of the replacement formatted
// "%Y.%m.%d_%H.%M.%S": report.pdf -> report_2024.03.07_14.05.09.pdf. A name too long for that
// (the result past 255 bytes) has its stem cut at a character boundary and marked with "~" and
// eight hex digits of the whole stem, so each long name keeps versions of its own.
std::string version_file_name(std::string_view name, std::string_view stamp);

// The stem and ext a version name of `name` is made of (the cut stem of a long name).
FileNameParts version_name_parts(std::string_view name);

// The stamp of `version` when it is a version name made of `parts`; empty otherwise. Bytes are
// compared as they are: names need not be valid UTF-8.
std::string_view stamp_of_version(std::string_view version, const FileNameParts& parts);

// The stamp one second after `stamp` ("%Y.%m.%d_%H.%M.%S", calendar carried); empty when
// `stamp` is not in that form.
std::string next_version_stamp(std::string_view stamp);

// The expression that matches exactly the version names of one file, stem and ext escaped.
std::string version_name_pattern(const FileNameParts& parts);

}  // namespace kel::backup
