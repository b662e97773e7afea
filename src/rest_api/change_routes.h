#pragma once
// The routes that change the shared folder: create a folder, upload a file, delete several
// items, rename or move an item, delete one item. Each refreshes the file index after a change.
// None ever changes the shared root itself (403 "The shared folder itself cannot be changed."),
// and a path that is malformed or leads out of the share is refused (400 "Invalid path") rather
// than acted on under another name.

#include <string_view>

#include "rest_api/transfer_context.h"

namespace kel::rest {

// POST /api/folders<path>: the rest of the target, as sent (not percent-decoded), is the
// folder's path; missing parents are made, an existing folder is success.
void serve_create_folder(TransferContext& ctx);

// POST /api/upload?path=: the body, streamed into a hidden sibling of the target and renamed
// over it once whole. A body larger than the volume's free space is refused before anything is
// written; a client that goes away mid-body leaves the previous file and no temporary file.
void serve_upload(TransferContext& ctx);

// POST /api/files/delete with {"paths": [...]}.
void serve_batch_delete(TransferContext& ctx);

// PUT /api/files/rename with {"from": ..., "to": ...}: an existing file of the new name is
// replaced, an existing folder is not.
void serve_rename(TransferContext& ctx);

// DELETE /api/files<path>: the rest of the target, as sent, is the item's path; a folder goes
// with everything in it, a link as a link.
void serve_delete_item(TransferContext& ctx);

}  // namespace kel::rest
