#pragma once
// GET /api/download (one file, whole or one byte range, sent from the file by sendfile) and
// GET /api/thumbnails (a thumbnail as a data URI, from the thumbnail cache's own decoders).

#include "rest_api/transfer_context.h"

namespace kel::rest {

// Only a regular file is served; a folder, a FIFO or a device answers 404. While the server is
// locked the reply may be cached by the client alone.
void serve_download(TransferContext& ctx);

// Never runs a thumbnailer program on a client's file; a source larger than the cache's source
// limit is not read into memory (404).
void serve_thumbnail(TransferContext& ctx);

}  // namespace kel::rest
