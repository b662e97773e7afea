#pragma once
// GET /api/download-folder: a folder as a ZIP archive, written to the connection while it is
// built, so neither the archive nor any file in it is held in memory.

#include <functional>
#include <string>
#include <string_view>

#include "platform/confined_root.h"
#include "rest_api/transfer_context.h"

namespace kel::rest {

// Receives the archive's bytes in order; false stops the archive (the client went away).
using ArchiveSink = std::function<bool(std::string_view)>;

// Writes the ZIP of the folder `rel` ("" for the root) to `sink`: one entry per folder and per
// readable regular file below it, in listing order, a folder before its contents; names are the
// paths below the folder joined with "/" (folders end in "/"), flagged UTF-8 (names that are not
// UTF-8 have U+FFFD for their bad bytes); folders stored with mode 040755, files deflated at
// level 6 with mode 100644 and ZIP64 records where their size needs them; every time
// 1980-01-01 00:00. A link is taken as what it points to only while that lies inside the root,
// and a folder reached through a link is an empty entry, never walked. Unreadable entries are
// left out. False when the sink refused bytes or the archive could not be started or finished.
bool write_folder_zip(const platform::ConfinedRoot& root, const std::string& rel,
                      const ArchiveSink& sink);

// The route: 403 on a read-only server, 404 unless the path names a folder of the share, else
// 200 with the streamed archive (no Content-Length: the end of the connection ends it).
void serve_download_folder(TransferContext& ctx);

}  // namespace kel::rest
