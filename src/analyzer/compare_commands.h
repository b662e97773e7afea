#pragma once
// The two compare commands: analyze_space lists both sides from the file system;
// analyze_space_indexed lists each side from the index where it holds a real listing of the
// folder, compares folders by their aggregate sizes, and lists one side alone when `side` names
// it. Both answer an AnalyzerResult (side_by_side.h) or an error text.

#include "analyzer/analyzer_requests.h"
#include "commands/args.h"
#include "commands/reply.h"
#include "shared/result.h"

namespace kel::analyzer {

Result<commands::JsonText> analyze_space_command(const AnalyzerRequest& request);
Result<commands::JsonText> analyze_space_indexed_command(const AnalyzerRequest& request);

// args(analyzer_request_arg()) in a table entry: the `request` argument.
commands::ArgDecl<AnalyzerRequest> analyzer_request_arg();

}  // namespace kel::analyzer
