/*
 * Converts the pages' view state between JSON and structs. Three field tables list the accepted
 * keys; each reader hands its table's shape to the record input, which calls back with a field
 * index, and the callback reads the value into the matching member. The top-level reader passes
 * its nested objects on to the other two readers. Parsed values and raw text go through the same
 * readers, so they share defaults and key rules, while writing spells out the keys by hand.
 */
#include "shared/ui_state.h"

namespace kel {
namespace {

// A row's position is the index the readers switch on, so reordering or inserting rows means
// changing the case numbers in the matching reader too. An empty second entry means the key has
// one spelling.
constexpr record::Field kUiStateFields[] = {
    {"window", {}},
    {"font_scale_percent", "fontScalePercent"},
    {"seek", {}},
};
constexpr record::Field kWindowFields[] = {
    {"normal_width", "normalWidth"},
    {"normal_height", "normalHeight"},
    {"maximized", {}},
    {"fullscreen", {}},
    {"state", {}},
};
constexpr record::Field kSeekFields[] = {
    {"view_mode", "viewMode"},
    {"hidden_panels", "hiddenPanels"},
};

constexpr record::Shape kUiStateShape{"struct UiState", kUiStateFields};
constexpr record::Shape kWindowShape{"struct WindowUiState", kWindowFields};
constexpr record::Shape kSeekShape{"struct SeekUiState", kSeekFields};

std::optional<std::size_t> visit(std::span<const record::Field> fields, std::string_view key) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    // The emptiness test keeps an empty key from matching a field without an alias: otherwise ""
    // would give index 0 in the top-level table. "fontScalePercent" and "font_scale_percent" both
    // give 1.
    if (fields[i].key == key || (!fields[i].alias.empty() && fields[i].alias == key)) return i;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::size_t> visit_ui_state_field(std::string_view key) {
  return visit(kUiStateFields, key);
}
std::optional<std::size_t> visit_window_ui_state_field(std::string_view key) {
  return visit(kWindowFields, key);
}
std::optional<std::size_t> visit_seek_ui_state_field(std::string_view key) {
  return visit(kSeekFields, key);
}

Status read_window_ui_state(record::Input& in, WindowUiState& out) {
  out = WindowUiState{};
  return in.read_record(kWindowShape, [&out](record::Input& v, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return record::read(v, out.normal_width);
      case 1:
        return record::read(v, out.normal_height);
      case 2:
        return record::read(v, out.maximized);
      case 3:
        return record::read(v, out.fullscreen);
      default:
        return record::read(v, out.state);
    }
  });
}

Status read_seek_ui_state(record::Input& in, SeekUiState& out) {
  out = SeekUiState{};
  return in.read_record(kSeekShape, [&out](record::Input& v, std::size_t field) -> Status {
    if (field == 0) return record::read(v, out.view_mode);
    return record::read(v, out.hidden_panels);
  });
}

Status read_ui_state(record::Input& in, UiState& out) {
  out = UiState{};
  // Has to come after the reset, which leaves 0, and before the read, so that 100 stays only when
  // the input has no font scale. A stored 0 is still read as 0.
  out.font_scale_percent = 100;
  return in.read_record(kUiStateShape, [&out](record::Input& v, std::size_t field) -> Status {
    switch (field) {
      case 0:
        return read_window_ui_state(v, out.window);
      case 1:
        return record::read(v, out.font_scale_percent);
      default:
        return read_seek_ui_state(v, out.seek);
    }
  });
}

Result<UiState> deserialize_ui_state(const nlohmann::json& value) {
  return record::from_value<UiState>(value, read_ui_state);
}
Result<WindowUiState> deserialize_window_ui_state(const nlohmann::json& value) {
  return record::from_value<WindowUiState>(value, read_window_ui_state);
}
Result<SeekUiState> deserialize_seek_ui_state(const nlohmann::json& value) {
  return record::from_value<SeekUiState>(value, read_seek_ui_state);
}
Result<UiState> parse_ui_state(std::string_view text) {
  return record::from_text<UiState>(text, read_ui_state);
}

// The keys written here must stay equal to the first spellings in the field tables, or saved text
// would not read back into the same members. Each nested object is closed before the next outer
// key is written.
void write_ui_state(JsonWriter& out, const UiState& ui) {
  out.begin_object();
  out.key("window");
  out.begin_object();
  out.key("normal_width");
  out.number(std::uint64_t{ui.window.normal_width});
  out.key("normal_height");
  out.number(std::uint64_t{ui.window.normal_height});
  out.key("maximized");
  out.boolean(ui.window.maximized);
  out.key("fullscreen");
  out.boolean(ui.window.fullscreen);
  out.key("state");
  out.string(ui.window.state);
  out.end_object();
  out.key("font_scale_percent");
  out.number(std::uint64_t{ui.font_scale_percent});
  out.key("seek");
  out.begin_object();
  out.key("view_mode");
  out.string(ui.seek.view_mode);
  out.key("hidden_panels");
  out.begin_array();
  for (const auto& panel : ui.seek.hidden_panels) out.string(panel);
  out.end_array();
  out.end_object();
  out.end_object();
}

}  // namespace kel
