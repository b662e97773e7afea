#pragma once
// Save As: a copy of one item of either side to a place the user picks in the host's dialog (a
// folder picker for a folder, a save dialog for anything else).

#include <filesystem>
#include <string>

#include "analyzer/analyzer_requests.h"
#include "shared/result.h"

namespace kel::analyzer {

// Asks for the place, then copies `item` there: a folder under a free name in the chosen folder
// (never into its own tree), a file at the chosen path (the dialog asked before replacing). The
// copy is made beside the target and renamed into place. "Analyzer Save As success: {target}",
// "Analyzer Save As cancelled." or the failure's text.
Result<std::string> save_item_as(const std::filesystem::path& item,
                                 const AnalyzerItemRequest& request);

}  // namespace kel::analyzer
