#pragma once
// The program's data folder (profile, LAN log, failed-files list, index databases).

#include <filesystem>

namespace kel {

// $APPDATA/kelVORANT when APPDATA is set; else $XDG_CONFIG_HOME/kelVORANT (by default
// ~/.config/kelVORANT). Never the current folder. Computed on each call; nothing is created:
// each writer creates the folder when it writes.
std::filesystem::path app_data_dir();

}  // namespace kel
