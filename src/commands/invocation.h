#pragma once
// One command call as the host hands it over: the name, the arguments, the calling window and the
// reply channel. The dispatcher takes it over; a task command moves it into its task.

#include <string>

#include "commands/reply.h"

namespace kel::commands {

// The argument object of a call. A JSON value that is not an object counts as an object without
// members; a raw byte body (`raw_body`) fails every command that reads an argument.
struct CommandArgs {
  Json object = Json::object();
  bool raw_body = false;
};

struct CommandInvocation {
  std::string name;  // compared byte for byte with the table's names
  CommandArgs args;
  std::string window;  // label of the calling window ("main", "widget", ...); empty when unknown
  ReplyPtr reply;
};

}  // namespace kel::commands
