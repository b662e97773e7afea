/*
 * Pins how the text of a copy error is sorted into a category and how a failed item travels as
 * JSON. The classification cases mix texts built from this system's errno values with fixed
 * sentences, since the classifier sees a string and no error code. The JSON test writes an item,
 * reads it back as an object and as an array, and then feeds in malformed input that must be
 * refused.
 */
#include "backup/copy_failure.h"

#include <gtest/gtest.h>

#include <cerrno>

namespace kel::backup {
namespace {

// Goes through os_error_text so that the cases carry the wording and number of the running system
// instead of hard-coded ones.
std::string from_errno(int err) {
  return os_error_text(std::error_code(err, std::generic_category()));
}

TEST(ClassifyCopyError, ErrorNumbersThenWords) {
  struct Case {
    std::string text;
    std::string category;
  };
  // Both numbers and words can decide, in any letter case. Where two categories fit, permission
  // wins: "permission lost on a network share" is permission_denied. "os error 531" counts as
  // disconnected, so the number is matched without regard to a digit after it. Text that fits
  // nothing, the empty string included, falls back to copy_error.
  const std::vector<Case> cases = {
      // This system's error numbers, as the copy reports them.
      {from_errno(EACCES), "permission_denied"},
      {from_errno(EPERM), "permission_denied"},
      {from_errno(ENAMETOOLONG), "path_too_long"},
      {from_errno(ENOTCONN), "disconnected"},
      {from_errno(EHOSTDOWN), "disconnected"},
      {from_errno(ENODEV), "disconnected"},
      {from_errno(ESTALE), "disconnected"},
      {from_errno(ETXTBSY), "locked"},
      {from_errno(EBUSY), "locked"},
      {from_errno(EAGAIN), "locked"},
      {from_errno(ENOENT), "copy_error"},
      {from_errno(ENOSPC), "copy_error"},
      {from_errno(EIO), "copy_error"},
      // 53 means something else here than the number the word tests were written for.
      {from_errno(53), "copy_error"},
      // Texts from elsewhere (items sent back by the pages) and the engine's own sentences.
      {"Access is denied. (os error 5)", "permission_denied"},
      {"ACCESS IS DENIED", "permission_denied"},
      {"The network path was not found. (os error 53)", "disconnected"},
      {"The specified network name is no longer available. (os error 64)", "disconnected"},
      {"The process cannot access the file because it is being used by another process. "
       "(os error 32)",
       "locked"},
      {"The process cannot access the file because another process has locked a portion of the "
       "file. (os error 33)",
       "locked"},
      {"The system cannot find the path specified. (os error 3)", "copy_error"},
      {"Copy verification failed: source 10 bytes, copied 10 bytes, destination 0 bytes.",
       "copy_error"},
      {"permission lost on a network share", "permission_denied"},
      {"device not connected", "disconnected"},
      {"failed: os error 531", "disconnected"},
      {"Sharing violation", "locked"},
      {"Source or destination path still exceeds the path length limit.", "copy_error"},
      {"Destination has no parent directory.", "copy_error"},
      {"", "copy_error"},
  };
  for (const auto& c : cases) EXPECT_EQ(classify_copy_error(c.text), c.category) << c.text;
}

TEST(FailedBackupItemJson, WritesAndReadsBothForms) {
  const FailedBackupItem item{2, "/s/a", "/d/a", "locked", "Text file busy (os error 26)"};
  // Comparing the dumped text and not the parsed value also fixes the order of the keys.
  EXPECT_EQ(to_json(item).dump(),
            R"j({"task_index":2,"source":"/s/a","destination":"/d/a","category":"locked",)j"
            R"j("error":"Text file busy (os error 26)"})j");

  // An unknown key must be ignored on reading, so that an item which gained a field on its way
  // still equals the original.
  auto with_extra = to_json(item);
  with_extra["label"] = "added by the page";
  auto read = failed_item_from_json(nlohmann::json::parse(with_extra.dump()));
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(*read, item);

  // The array form has no keys, so its five values must stand in the same order as the object's
  // fields.
  auto positional = failed_item_from_json(
      nlohmann::json::parse(R"j([2, "/s/a", "/d/a", "locked", "Text file busy (os error 26)"])j"));
  ASSERT_TRUE(positional.ok()) << positional.error();
  EXPECT_EQ(*positional, item);

  // In turn: a missing error, a negative index, a fractional index, a number in place of a string,
  // an array one value short, one value too long, and JSON that is neither object nor array.
  const std::vector<std::string> refused = {
      R"j({"task_index":0,"source":"a","destination":"b","category":"c"})j",
      R"j({"task_index":-1,"source":"a","destination":"b","category":"c","error":"e"})j",
      R"j({"task_index":1.5,"source":"a","destination":"b","category":"c","error":"e"})j",
      R"j({"task_index":0,"source":1,"destination":"b","category":"c","error":"e"})j",
      R"j([0,"a","b","c"])j",
      R"j([0,"a","b","c","e","f"])j",
      R"j("item")j",
  };
  for (const auto& text : refused) {
    EXPECT_FALSE(failed_item_from_json(nlohmann::json::parse(text)).ok()) << text;
  }
}

}  // namespace
}  // namespace kel::backup
