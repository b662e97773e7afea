#pragma once
// Running a maintenance script and reporting its progress: the script's standard output is read
// line by line while it runs; step-marker lines ("__KEL_STEP__|STATE|step|message") become
// "console_task_log" events, known noise is dropped and every other line becomes a console line
// prefixed by the script's title. Standard error is reported after the output, line by line.

#include <string>
#include <string_view>
#include <vector>

#include "shared/result.h"

namespace kel::tools {

// The program the scripts run with; tests put a fake of that name first on PATH.
inline constexpr const char* kPowershellProgram = "powershell";

// The seven arguments that start a script invisibly: the options and the whole script text.
std::vector<std::string> powershell_arguments(std::string script_text);

// Runs `program` with `arguments` (argv, no shell) to its end, handing every line to
// handle_script_output_line. Succeeds on exit code 0; otherwise the error is "{title} completed
// with warnings/errors. Some items may need Administrator rights. {standard error, trimmed}".
// A program that cannot be started gives the system's error text and reports no line.
Status run_hidden_powershell(std::string_view title, const std::vector<std::string>& arguments,
                             const std::string& program = kPowershellProgram);

// One output line: a marker emits "console_task_log", noise is dropped, anything else not blank
// is emitted as the console line "{title}: {line}" (trimmed).
void handle_script_output_line(std::string_view title, std::string_view line);

// ASCII letters lower-cased, digits kept, every other character one "-"; runs of "-" become one
// and "-" is removed at both ends.
std::string slugify_step_id(std::string_view text);

// The text as a PowerShell single-quoted literal: quotes around, every "'" doubled. Bytes that
// are not UTF-8 become U+FFFD.
std::string quote_powershell_literal(std::string_view text);

}  // namespace kel::tools
