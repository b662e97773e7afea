/*
 * Reads an old JSON index into a BackupIndexDatabase, strictly: the first problem found refuses
 * the whole file. The text must be valid UTF-8 and is then parsed through SAX events into a DOM,
 * with nesting bounded and repeated keys marked on the way. Reader afterwards walks that DOM from
 * the database record down to folders, file entries and search items, checking types, ranges and
 * the folder and file keys. Both stages keep their first error message, which becomes the result's
 * error.
 */
#include "index_store/legacy_index.h"

#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "shared/utf8.h"

namespace kel::index_store {
namespace {

using nlohmann::json;

// Marks, inside the object itself, a key that occurred twice. Maps keep the last value; records
// refuse the repetition.
constexpr std::string_view kDuplicateMark =
    "\x01"
    "duplicate:";

// Builds a DOM like nlohmann's own, remembering repeated keys and bounding the nesting.
class BoundedDomBuilder : public nlohmann::json_sax<json> {
 public:
  json root;
  std::string error;

  bool null() override { return put(json(nullptr)); }
  bool boolean(bool v) override { return put(json(v)); }
  bool number_integer(number_integer_t v) override { return put(json(v)); }
  bool number_unsigned(number_unsigned_t v) override { return put(json(v)); }
  bool number_float(number_float_t v, const string_t&) override { return put(json(v)); }
  bool string(string_t& v) override { return put(json(std::move(v))); }
  bool binary(binary_t&) override { return fail("unexpected binary value"); }
  bool start_object(std::size_t) override { return open(json::object()); }
  bool start_array(std::size_t) override { return open(json::array()); }
  bool end_object() override { return close(); }
  bool end_array() override { return close(); }
  // A repeated key is still stored, so the later value wins, but a marker entry is added beside
  // it: an object with size twice also holds the mark followed by size. Whether that matters is
  // decided later, when Reader knows if the object is a record or a map.
  bool key(string_t& k) override {
    json& obj = *stack_.back();
    if (obj.contains(k)) obj[std::string(kDuplicateMark) + k] = true;
    key_ = std::move(k);
    return true;
  }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& ex) override {
    return fail(ex.what());
  }

 private:
  // Returning false makes the SAX parser stop. The first message is kept, as it is closest to the
  // cause.
  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }
  // Stores a finished scalar or a newly opened container where the parse stands: as the root, at
  // the end of the open array, or under the last key seen. The returned address points into the
  // tree, which open() needs in order to fill the container later.
  json* place(json value) {
    if (stack_.empty()) {
      root = std::move(value);
      return &root;
    }
    json& parent = *stack_.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    json& slot = parent[key_];
    slot = std::move(value);
    return &slot;
  }
  bool put(json value) {
    place(std::move(value));
    return true;
  }
  bool open(json value) {
    // Counts the containers already open, so exactly kMaxLegacyIndexDepth levels are accepted and
    // the next one is refused before it is stored.
    if (static_cast<int>(stack_.size()) >= kMaxLegacyIndexDepth)
      return fail("legacy index nested too deeply");
    stack_.push_back(place(std::move(value)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  // The open containers, outermost first, pointing into root's tree. Growing an array may move its
  // elements, but a container gets a new element only after the child opened in it was closed and
  // popped, so no pointer kept here goes stale.
  std::vector<json*> stack_;
  std::string key_;
};

// Type names for error messages. The default covers unsigned numbers, the type nlohmann gives to
// integers without a minus sign.
const char* kind_of(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return "boolean";
    case json::value_t::string:
      return "string";
    case json::value_t::array:
      return "sequence";
    case json::value_t::object:
      return "map";
    case json::value_t::number_float:
      return "floating point";
    case json::value_t::number_integer:
      return v.get<int64_t>() < 0 ? "negative integer" : "integer";
    default:
      return "integer";
  }
}

// Turns the DOM into the index structures. Each check returns false after setting error, and the
// output may then be half filled, so callers must drop it.
struct Reader {
  std::string error;

  bool fail(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  // Refuses a record object that repeats one of its own keys.
  bool check_record(const json& obj, std::initializer_list<std::string_view> fields) {
    for (const auto& [k, v] : obj.items()) {
      if (k.rfind(kDuplicateMark, 0) != 0) continue;
      std::string_view name = std::string_view(k).substr(kDuplicateMark.size());
      for (auto f : fields)
        if (f == name) return fail("duplicate field `" + std::string(name) + "`");
    }
    return true;
  }

  // A null pointer means the field is absent, and error is set only if it was required; this is
  // why callers return !required. A JSON null is a present value and goes on to the caller's type
  // check.
  const json* field(const json& obj, const char* name, bool required) {
    auto it = obj.find(name);
    if (it == obj.end()) {
      if (required) fail(std::string("missing field `") + name + "`");
      return nullptr;
    }
    return &*it;
  }

  // An absent optional field leaves out untouched, so its default stands. Fractional notation such
  // as 1.0 is refused, and so is 18446744073709551616, which no longer fits 64 bits and reaches
  // this point as a floating point number.
  bool u64(const json& obj, const char* name, uint64_t max, uint64_t& out, bool required = true) {
    const json* v = field(obj, name, required);
    if (!v) return !required;
    if (v->is_number_unsigned() || (v->is_number_integer() && v->get<int64_t>() >= 0)) {
      uint64_t n = v->get<uint64_t>();
      if (n > max)
        return fail("invalid value: integer `" + std::to_string(n) + "`, expected " + name);
      out = n;
      return true;
    }
    return fail(std::string("invalid type: ") + kind_of(*v) + ", expected unsigned integer for `" +
                name + "`");
  }

  bool i64(const json& obj, const char* name, int64_t& out, bool required = true) {
    const json* v = field(obj, name, required);
    if (!v) return !required;
    // nlohmann's is_number_integer is also true for unsigned values, so they are excluded here and
    // get their own range check below: 9223372036854775807 passes, one more is refused.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
      return true;
    }
    if (v->is_number_unsigned()) {
      uint64_t n = v->get<uint64_t>();
      if (n > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return fail("invalid value: integer `" + std::to_string(n) + "`, expected i64");
      out = static_cast<int64_t>(n);
      return true;
    }
    return fail(std::string("invalid type: ") + kind_of(*v) + ", expected integer for `" + name +
                "`");
  }

  bool text(const json& obj, const char* name, std::string& out, bool required) {
    const json* v = field(obj, name, required);
    if (!v) return !required;
    if (!v->is_string())
      return fail(std::string("invalid type: ") + kind_of(*v) + ", expected a string for `" + name +
                  "`");
    out = v->get<std::string>();
    return true;
  }

  // Paths of the legacy file must stay below the root.
  bool safe_key(const std::string& key) {
    if (key.empty() || key == "__ROOT_FILES__") return true;
    bool bad = key.find('\0') != std::string::npos || key[0] == '/' || key[0] == '\\' ||
               (key.size() >= 2 && key[1] == ':');
    size_t start = 0;
    // Both separators split the key on every platform, so a/../b fails with either kind, while
    // a..b passes because its dots are part of a longer name. The loop runs up to and including
    // the key's size to cover what follows a last separator; start then moves past the size and
    // ends it.
    while (!bad && start <= key.size()) {
      size_t end = key.find_first_of("/\\", start);
      if (end == std::string::npos) end = key.size();
      if (key.compare(start, end - start, "..") == 0 && end - start == 2) bad = true;
      start = end + 1;
    }
    if (bad) return fail("legacy index path refused: `" + to_valid_utf8(key) + "`");
    return true;
  }

  bool file_entry(const json& v, FileIndexEntry& out) {
    if (!v.is_object())
      return fail(std::string("invalid type: ") + kind_of(v) + ", expected struct FileIndexEntry");
    if (!check_record(v, {"size", "modifiedMinute", "quick_hash"})) return false;
    if (!u64(v, "size", std::numeric_limits<uint64_t>::max(), out.size)) return false;
    if (!i64(v, "modifiedMinute", out.modifiedMinute)) return false;
    // A missing quick_hash and a null one are treated alike: the entry keeps its initial value.
    auto it = v.find("quick_hash");
    if (it != v.end() && !it->is_null()) {
      if (!it->is_string())
        return fail(std::string("invalid type: ") + kind_of(*it) +
                    ", expected a string for `quick_hash`");
      out.quick_hash = it->get<std::string>();
    }
    return true;
  }

  bool folder(const json& v, FolderIndexMeta& out) {
    if (!v.is_object())
      return fail(std::string("invalid type: ") + kind_of(v) + ", expected struct FolderIndexMeta");
    if (!check_record(v, {"time", "size", "filesCount", "childFolders", "fileMap"})) return false;
    if (!i64(v, "time", out.time)) return false;
    if (!u64(v, "size", std::numeric_limits<uint64_t>::max(), out.size)) return false;
    if (!u64(v, "filesCount", std::numeric_limits<uint64_t>::max(), out.filesCount)) return false;
    // The list may be absent, but a null in its place is refused, as is any element that is not a
    // string.
    if (auto it = v.find("childFolders"); it != v.end()) {
      if (!it->is_array())
        return fail(std::string("invalid type: ") + kind_of(*it) + ", expected a sequence");
      for (const auto& c : *it) {
        if (!c.is_string())
          return fail(std::string("invalid type: ") + kind_of(c) + ", expected a string");
        std::string s = c.get<std::string>();
        if (!safe_key(s)) return false;
        out.childFolders.push_back(std::move(s));
      }
    }
    const json* files = field(v, "fileMap", true);
    if (!files) return false;
    if (!files->is_object())
      return fail(std::string("invalid type: ") + kind_of(*files) + ", expected a map");
    for (const auto& [k, fv] : files->items()) {
      // In a map a repeated file name is allowed and its last value counts. The mark must be
      // skipped, since its value is true and file_entry would refuse it as not being an object.
      if (k.rfind(kDuplicateMark, 0) == 0) continue;
      if (!safe_key(k)) return false;
      FileIndexEntry e;
      if (!file_entry(fv, e)) return false;
      out.fileMap[k] = std::move(e);
    }
    return true;
  }

  bool search_item(const json& v, SearchIndexItem& out) {
    if (!v.is_object())
      return fail(std::string("invalid type: ") + kind_of(v) + ", expected struct SearchIndexItem");
    if (!check_record(
            v, {"name", "nameLower", "nameNormalized", "ext", "relPath", "relPathNormalized",
                "parentRelPath", "parentRelPathNormalized", "itemType", "size", "modifiedMinute"}))
      return false;
    // Set before the fields are read, so an item without itemType counts as a file.
    out.itemType = "FILE";
    // The chain stops at the first field that fails, and the error names that one. Fields passed
    // with false may be missing and then keep what the item already holds.
    return text(v, "name", out.name, true) && text(v, "nameLower", out.nameLower, true) &&
           text(v, "nameNormalized", out.nameNormalized, false) && text(v, "ext", out.ext, false) &&
           text(v, "relPath", out.relPath, true) &&
           text(v, "relPathNormalized", out.relPathNormalized, false) &&
           text(v, "parentRelPath", out.parentRelPath, true) &&
           text(v, "parentRelPathNormalized", out.parentRelPathNormalized, false) &&
           text(v, "itemType", out.itemType, false) &&
           u64(v, "size", std::numeric_limits<uint64_t>::max(), out.size, false) &&
           i64(v, "modifiedMinute", out.modifiedMinute, true);
  }

  bool database(const json& v, BackupIndexDatabase& out) {
    if (!v.is_object())
      return fail(std::string("invalid type: ") + kind_of(v) +
                  ", expected struct BackupIndexDatabase");
    if (!check_record(v, {"indexVersion", "createdAt", "folders", "searchItems"})) return false;
    uint64_t version = 0;
    // The bound makes the narrowing cast below lossless: 4294967295 is the highest version
    // accepted. Which versions are usable is not decided here.
    if (!u64(v, "indexVersion", std::numeric_limits<uint32_t>::max(), version)) return false;
    out.indexVersion = static_cast<uint32_t>(version);
    if (!i64(v, "createdAt", out.createdAt)) return false;
    const json* folders = field(v, "folders", true);
    if (!folders) return false;
    if (!folders->is_object())
      return fail(std::string("invalid type: ") + kind_of(*folders) + ", expected a map");
    for (const auto& [k, fv] : folders->items()) {
      // Skips the mark of a repeated folder key, as for file names; the folder's last record is
      // the one read.
      if (k.rfind(kDuplicateMark, 0) == 0) continue;
      if (!safe_key(k)) return false;
      FolderIndexMeta meta;
      if (!folder(fv, meta)) return false;
      out.folders[k] = std::move(meta);
    }
    if (auto it = v.find("searchItems"); it != v.end()) {
      if (!it->is_array())
        return fail(std::string("invalid type: ") + kind_of(*it) + ", expected a sequence");
      for (const auto& item : *it) {
        SearchIndexItem s;
        if (!search_item(item, s)) return false;
        out.searchItems.push_back(std::move(s));
      }
    }
    return true;
  }
};

}  // namespace

Result<BackupIndexDatabase> parse_legacy_json_index(std::string_view text) {
  // Checked up front, so the strings copied into the index later are known to come from valid
  // UTF-8.
  if (!is_valid_utf8(text)) return make_error("stream did not contain valid UTF-8");
  BoundedDomBuilder builder;
  // The last two arguments refuse anything but white space after the JSON value and do not allow
  // comments.
  bool ok = json::sax_parse(text.begin(), text.end(), &builder,
                            nlohmann::detail::input_format_t::json, true, false);
  if (!ok) return make_error(builder.error.empty() ? "invalid JSON" : builder.error);
  Reader reader;
  BackupIndexDatabase db;
  if (!reader.database(builder.root, db)) return make_error(reader.error);
  return db;
}

Result<BackupIndexDatabase> read_legacy_json_index(const std::filesystem::path& path) {
  std::error_code ec;
  // A link could make a backup root's file name any file of the machine.
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec)))
    return make_error("legacy index is a symbolic link: " + path.string());
  // Comes before the read so that an oversized file is refused without allocating memory for it. A
  // missing file also ends here, through ec.
  auto size = std::filesystem::file_size(path, ec);
  if (ec) return make_error(ec.message());
  if (size > kMaxLegacyIndexBytes)
    return make_error("legacy index is larger than " + std::to_string(kMaxLegacyIndexBytes) +
                      " bytes");
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error("cannot open " + path.string());
  std::string text;
  text.resize(size);
  in.read(text.data(), static_cast<std::streamsize>(size));
  // Cuts the buffer to the bytes really read. If the file shrank after its size was taken, the
  // parser would otherwise see trailing NUL bytes; if it grew, the extra bytes are not read.
  text.resize(static_cast<size_t>(in.gcount()));
  return parse_legacy_json_index(text);
}

}  // namespace kel::index_store
