#pragma once
// Reading regular files beneath a ConfinedRoot for the LAN servers: only a regular file is ever
// opened for reading (a FIFO would block the reader, a device would serve its contents), and
// reads go by offset, so one descriptor can serve ranges and streams.

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <system_error>

#include "platform/confined_root.h"
#include "platform/unique_fd.h"

namespace kel::platform {

// Opens `rel` for reading (links inside the root followed) and fills `st` from the descriptor.
// ENOENT-like errors as the system gives them; EISDIR for a folder, EINVAL for anything else
// that is not a regular file.
std::error_code open_regular_file(const ConfinedRoot& root, std::string_view rel, UniqueFd& out,
                                  ConfinedStat& st);

// Up to `size` bytes at `offset`: the count read (0 at the end of the file), -1 on an error.
long read_file_at(int fd, char* buffer, std::size_t size, std::uint64_t offset);

}  // namespace kel::platform
