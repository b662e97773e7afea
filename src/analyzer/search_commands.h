#pragma once
// analyzer_search answers the first page as an array of hits (the totals come with the final
// event) and makes its request id the active one; load_more_search_results runs the same search
// again for a later page and answers {"items", "total", "hasMore"} without touching the active id.

#include "analyzer/analyzer_requests.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "shared/result.h"

namespace kel::analyzer {

Result<commands::Json> analyzer_search_command(const AnalyzerSearchRequest& request);
Result<commands::Json> load_more_search_results_command(const AnalyzerSearchRequest& request);

commands::ArgDecl<AnalyzerSearchRequest> analyzer_search_request_arg();

}  // namespace kel::analyzer
