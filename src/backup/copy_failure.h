#pragma once
// A file that a backup or a retry failed to copy, and the category its error text falls in.
// The categories let the pages group failures and tell the retry which items to re-check.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "shared/result.h"

namespace kel::backup {

inline constexpr std::string_view kPathTooLong = "path_too_long";
inline constexpr std::string_view kPermissionDenied = "permission_denied";
inline constexpr std::string_view kDisconnected = "disconnected";
inline constexpr std::string_view kLocked = "locked";
inline constexpr std::string_view kCopyError = "copy_error";

// Texts of the two length failures, given without classification.
inline constexpr std::string_view kSourcePathTooLongText =
    "Source or destination path exceeds the path length limit.";
inline constexpr std::string_view kDestinationPathTooLongText = "Destination path is too long.";

struct FailedBackupItem {
  std::uint64_t task_index = 0;  // 0-based row of the task in the profile
  std::string source;
  std::string destination;
  std::string category;
  std::string error;

  bool operator==(const FailedBackupItem&) const = default;
};

// Appends at the end: lists keep the order in which the failures happened.
void push_failed_item(std::vector<FailedBackupItem>& list, FailedBackupItem item);

// How an operating-system failure is shown: the system's message for the error, then
// " (os error N)". classify_copy_error reads the number back.
std::string os_error_text(const std::error_code& ec);

// The category of an error text: "path_too_long", "permission_denied", "disconnected", "locked"
// or "copy_error". A text ending in "(os error N)" is judged by its error number first; what the
// number does not decide (and every text without one) goes through the word tests, in order:
// "permission", "access is denied", "network", "not connected", "os error 53" (only for texts
// that carry no error number of this system), "used by another process", "locked",
// "sharing violation"; ASCII case is ignored.
std::string classify_copy_error(std::string_view error_text);

// {"task_index", "source", "destination", "category", "error"}, in that order.
nlohmann::ordered_json to_json(const FailedBackupItem& item);

// Reads an item sent back by the pages: an object with all five keys (others ignored), or an
// array of exactly the five values in field order. The error text says what is wrong.
Result<FailedBackupItem> failed_item_from_json(const nlohmann::json& value);

}  // namespace kel::backup
