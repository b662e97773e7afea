#pragma once
// The pages' view state kept inside the profile: the font scale, the analyzer's view mode and
// hidden panels, and a main-window geometry record. The back end stores and hands these back;
// it does not restrict their values beyond their types.
//
// Reading follows shared/record_reader.h: an object (multi-word keys in snake_case or camelCase)
// or a positional array; null or any other kind fails. Writing always uses snake_case and writes
// every field.

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "shared/json_writer.h"
#include "shared/record_reader.h"
#include "shared/result.h"

namespace kel {

struct WindowUiState {
  std::uint32_t normal_width = 0;
  std::uint32_t normal_height = 0;
  bool maximized = false;
  bool fullscreen = false;
  std::string state;
  bool operator==(const WindowUiState&) const = default;
};

struct SeekUiState {
  std::string view_mode;  // "list" or "thumbnail" as the pages use it
  std::vector<std::string> hidden_panels;
  bool operator==(const SeekUiState&) const = default;
};

// A default-constructed UiState is the "empty" one a profile without `ui_state` holds: the
// font scale is 0 there. A `ui_state` present without its font key reads as 100.
struct UiState {
  WindowUiState window;
  std::uint32_t font_scale_percent = 0;
  SeekUiState seek;
  bool operator==(const UiState&) const = default;
};

// Key matchers: the field index an accepted key names (both spellings of a field give the same
// index, in declaration order), nothing for any other key.
std::optional<std::size_t> visit_ui_state_field(std::string_view key);
std::optional<std::size_t> visit_window_ui_state_field(std::string_view key);
std::optional<std::size_t> visit_seek_ui_state_field(std::string_view key);

// Readers over either input kind (a parsed value or file text). `out` is replaced as a whole.
Status read_ui_state(record::Input& in, UiState& out);
Status read_window_ui_state(record::Input& in, WindowUiState& out);
Status read_seek_ui_state(record::Input& in, SeekUiState& out);

// From a parsed value (command arguments).
Result<UiState> deserialize_ui_state(const nlohmann::json& value);
Result<WindowUiState> deserialize_window_ui_state(const nlohmann::json& value);
Result<SeekUiState> deserialize_seek_ui_state(const nlohmann::json& value);

// From a whole JSON text; messages end with the position.
Result<UiState> parse_ui_state(std::string_view text);

// Writes `ui_state` as an object with snake_case keys in declaration order.
void write_ui_state(JsonWriter& out, const UiState& ui_state);

}  // namespace kel
