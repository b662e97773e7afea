#pragma once
// Where the program keeps its files on this machine. Computed on each call; nothing is created.

#include <filesystem>

namespace kel::platform {

// $APPDATA/kelVORANT when APPDATA is set (tests set it); else $XDG_CONFIG_HOME/kelVORANT,
// else ~/.config/kelVORANT. Never the current folder.
std::filesystem::path data_dir();

// $LOCALAPPDATA/kelVORANT when set; else $XDG_CACHE_HOME/kelVORANT, else ~/.cache/kelVORANT.
std::filesystem::path local_data_dir();

// The running executable itself (from /proc/self/exe); empty when it cannot be read.
std::filesystem::path executable_path();

// The program a user (or a schedule) starts: the running executable, except that the desktop
// program (kelvorant-desktop) answers for the kelvorant beside it, which starts it.
std::filesystem::path user_program_path();

// The folder of the running executable (from /proc/self/exe); empty when it cannot be read.
std::filesystem::path executable_dir();

// Where files that live "beside the executable" go: the executable's folder when it is writable,
// else the data folder.
std::filesystem::path side_files_dir();

// The running executable's own path (from /proc/self/exe), or the system's error text.
std::filesystem::path executable_path(std::string& error);

// $XDG_CONFIG_HOME when set and absolute, else ~/.config: where autostart entries live.
std::filesystem::path config_home_dir();

// The user's home folder: $HOME, else the passwd entry; empty when neither is known.
std::filesystem::path home_dir();

}  // namespace kel::platform
