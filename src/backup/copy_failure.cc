/*
 * Gives copy failures a category and carries them to and from JSON. os_error_text writes the
 * system's message with its number behind it; classify_copy_error reads that number back and turns
 * to word tests when it decides nothing, so the marker must stay the same in both.
 * failed_item_from_json returns a whole item or an error text, never a half-filled item.
 */
#include "backup/copy_failure.h"

#include <cerrno>
#include <charconv>
#include <optional>
#include <utility>

namespace kel::backup {
namespace {

// Changes only A to Z, whatever the locale; the bytes of other UTF-8 characters stay as they are.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The number of a trailing "(os error N)", as os_error_text writes it.
std::optional<int> os_error_number(std::string_view lowered) {
  constexpr std::string_view kMarker = "(os error ";
  // The last marker counts, since the text before it may hold another one.
  const auto at = lowered.rfind(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  const std::string_view digits = lowered.substr(at + kMarker.size());
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // At least one digit and a following ')' are required, and the end test stands before *end so
  // that nothing is read past the text. "(os error 13)" gives 13, "(os error 13" gives nothing.
  // What follows the ')' is not looked at, so a number inside outer parentheses is found too.
  if (ec != std::errc{} || end == digits.data() || end == digits.data() + digits.size() ||
      *end != ')') {
    return std::nullopt;
  }
  return value;
}

// This system's error numbers whose meaning is certain. The word tests were written for the
// messages of another system; Linux says "Text file busy" or "No such device" where those
// messages spoke of locks and lost drives.
std::optional<std::string_view> category_of_errno(int err) {
  switch (err) {
    // The only way to path_too_long: no word test returns it.
    case ENAMETOOLONG:
      return kPathTooLong;
    case EACCES:
    case EPERM:
      return kPermissionDenied;
    case ENOTCONN:
    case ENETDOWN:
    case ENETUNREACH:
    case ENETRESET:
    case ECONNABORTED:
    case ECONNRESET:
    case ECONNREFUSED:
    case EHOSTDOWN:
    case EHOSTUNREACH:
    case ETIMEDOUT:
    case ESHUTDOWN:
    case ESTALE:
    case ENOMEDIUM:
    case ENODEV:
    case ENXIO:
    case ENOLINK:
    case ECOMM:
    case EREMOTEIO:
      return kDisconnected;
    case ETXTBSY:
    case EBUSY:
    case EAGAIN:
    case EDEADLK:
    case ENOLCK:
      return kLocked;
    default:
      // ENOSPC, for one, ends here; its plain message matches no word test either, so it becomes
      // copy_error.
      return std::nullopt;
  }
}

bool contains(std::string_view text, std::string_view word) {
  return text.find(word) != std::string_view::npos;
}

}  // namespace

void push_failed_item(std::vector<FailedBackupItem>& list, FailedBackupItem item) {
  list.push_back(std::move(item));
}

std::string os_error_text(const std::error_code& ec) {
  return ec.message() + " (os error " + std::to_string(ec.value()) + ")";
}

std::string classify_copy_error(std::string_view error_text) {
  const std::string text = ascii_lower(error_text);
  const std::optional<int> err = os_error_number(text);
  if (err) {
    if (auto category = category_of_errno(*err)) return std::string(*category);
  }
  // The first match wins: a text with both "permission" and "network" is permission_denied.
  if (contains(text, "permission") || contains(text, "access is denied")) {
    return std::string(kPermissionDenied);
  }
  if (contains(text, "network") || contains(text, "not connected")) {
    return std::string(kDisconnected);
  }
  // 53 is "network path not found" only in the numbering the word tests were written for; here
  // it is an unrelated error, so the number test applies only to texts from elsewhere.
  if (!err && contains(text, "os error 53")) return std::string(kDisconnected);
  if (contains(text, "used by another process") || contains(text, "locked") ||
      contains(text, "sharing violation")) {
    return std::string(kLocked);
  }
  return std::string(kCopyError);
}

nlohmann::ordered_json to_json(const FailedBackupItem& item) {
  nlohmann::ordered_json j;
  j["task_index"] = item.task_index;
  j["source"] = item.source;
  j["destination"] = item.destination;
  j["category"] = item.category;
  j["error"] = item.error;
  return j;
}

Result<FailedBackupItem> failed_item_from_json(const nlohmann::json& value) {
  static constexpr const char* kKeys[] = {"task_index", "source", "destination", "category",
                                          "error"};
  // Pointers into `value`, in the order of kKeys, so that objects and arrays share the checks
  // below.
  const nlohmann::json* fields[5] = {};
  if (value.is_object()) {
    for (int i = 0; i < 5; ++i) {
      const auto it = value.find(kKeys[i]);
      if (it == value.end()) return make_error(std::string("missing field `") + kKeys[i] + "`");
      fields[i] = &*it;
    }
  } else if (value.is_array()) {
    if (value.size() != 5) {
      return make_error("invalid length " + std::to_string(value.size()) +
                        ", expected struct FailedBackupItem with 5 elements");
    }
    for (int i = 0; i < 5; ++i) fields[i] = &value[static_cast<std::size_t>(i)];
  } else {
    return make_error("invalid type: expected struct FailedBackupItem");
  }

  FailedBackupItem item;
  const nlohmann::json& index = *fields[0];
  // A non-negative number may be stored as signed or unsigned, and both pass; -1 and 3.0 are
  // refused.
  if (!index.is_number_integer() ||
      (!index.is_number_unsigned() && index.get<std::int64_t>() < 0)) {
    return make_error("invalid type for `task_index`: expected a non-negative integer");
  }
  item.task_index = index.get<std::uint64_t>();
  std::string* texts[4] = {&item.source, &item.destination, &item.category, &item.error};
  // Field 0 is the number handled above, so field i goes to texts[i - 1]: field 1, "source", to
  // texts[0].
  for (int i = 1; i < 5; ++i) {
    if (!fields[i]->is_string()) {
      return make_error(std::string("invalid type for `") + kKeys[i] + "`: expected a string");
    }
    *texts[i - 1] = fields[i]->get<std::string>();
  }
  return item;
}

}  // namespace kel::backup
