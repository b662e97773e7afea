#pragma once
// The analyzer's commands that act on items: copy to either side, Save As, delete to the Trash,
// mirror and sync, open, open location, and the Quick Look pair (which only a native preview
// service could serve). Each answers a one-line text for the console or an error text.

#include "analyzer/analyzer_requests.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "shared/result.h"

namespace kel::analyzer {

Result<commands::Json> analyzer_copy_to_destination_command(const AnalyzerOperationRequest& r);
Result<commands::Json> analyzer_copy_to_source_command(const AnalyzerOperationRequest& r);
Result<commands::Json> analyzer_delete_command(const AnalyzerOperationRequest& r);
Result<commands::Json> analyzer_save_as_command(const AnalyzerItemRequest& r);
Result<commands::Json> analyzer_open_item_command(const AnalyzerItemRequest& r);
Result<commands::Json> analyzer_open_location_command(const AnalyzerItemRequest& r);
Result<commands::Json> analyzer_native_quicklook_command(const AnalyzerItemRequest& r);
Result<commands::Json> close_native_quicklook_command();
Result<commands::Json> analyzer_mirror_folder_command(const AnalyzerMirrorSyncRequest& r);
Result<commands::Json> analyzer_sync_folder_command(const AnalyzerMirrorSyncRequest& r);

// The `request` argument of each kind.
commands::ArgDecl<AnalyzerOperationRequest> analyzer_operation_request_arg();
commands::ArgDecl<AnalyzerItemRequest> analyzer_item_request_arg();
commands::ArgDecl<AnalyzerMirrorSyncRequest> analyzer_mirror_sync_request_arg();

}  // namespace kel::analyzer
