/*
 * Drives command entries from JSON arguments to the recorded reply, then tests the thread pool on
 * its own. An entry reads its arguments in order, calls the handler only when all of them are
 * good, and turns the handler's result into the answer. Quick entries run on the calling thread
 * and task entries on a worker, so the tests wait for a reply before they look at what a handler
 * wrote.
 */
#include "commands/command_entry.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace kel::commands {
namespace {

using namespace std::chrono_literals;

// The reply is shared, so the test can keep its own reference and wait on it while the invocation
// moves to another thread.
std::shared_ptr<CommandInvocation> make_call(std::string name, Json args,
                                             std::shared_ptr<RecordingReply> reply) {
  auto call = std::make_shared<CommandInvocation>();
  call->name = std::move(name);
  call->args.object = std::move(args);
  call->reply = std::move(reply);
  return call;
}

// Runs an entry the way the dispatcher does: quick on this thread, task on a worker.
RecordingReply::Answer run(const CommandEntry& entry, Json args) {
  auto reply = std::make_shared<RecordingReply>();
  auto call = make_call(std::string(entry.name), std::move(args), reply);
  if (entry.kind == CommandKind::quick) {
    entry.run(call);
  } else {
    // The entry is captured by reference and must outlive the job; the call is captured by value
    // and is kept alive by it.
    spawn_task([&entry, call] { entry.run(call); });
  }
  auto answer = reply->wait_for(10s);
  EXPECT_TRUE(answer.has_value());
  EXPECT_EQ(reply->delivered_count(), 1);
  // A missing answer fails the check above and gives a default answer here, so the test goes on
  // instead of throwing on an empty optional.
  return answer.value_or(RecordingReply::Answer{});
}

TEST(ArgumentReading, OptionalIntegerArgument) {
  std::atomic<int> runs{0};
  std::optional<std::uint64_t> seen;
  CommandEntry entry = quick("start_http_server", args(optional(integer("taskIndex"))),
                             [&](std::optional<std::uint64_t> task_index) -> Result<Json> {
                               ++runs;
                               seen = task_index;
                               return Json(true);
                             });
  const std::string frame = "invalid args `taskIndex` for command `start_http_server`: ";
  struct Case {
    Json args;
    std::optional<std::uint64_t> given;  // when the call succeeds
    // A "*" means that the call must fail but its text is not compared.
    std::string error;                   // when it fails
  };
  // A missing key and an explicit null both mean no value. The largest accepted number is
  // 18446744073709551615, which is 2^64 - 1; one more no longer fits and must fail instead of
  // wrapping to 0.
  for (const Case& c : std::vector<Case>{
           {Json::object(), std::nullopt, ""},
           {Json{{"taskIndex", nullptr}}, std::nullopt, ""},
           {Json::parse(R"({"taskIndex": 3})"), 3, ""},
           {Json::parse(R"({"taskIndex": 18446744073709551615})"), 18446744073709551615ull, ""},
           {Json::parse(R"({"taskIndex": -1})"), std::nullopt,
            frame + "invalid value: integer `-1`, expected u64"},
           {Json::parse(R"({"taskIndex": 1.5})"), std::nullopt,
            frame + "invalid type: floating point `1.5`, expected u64"},
           {Json::parse(R"({"taskIndex": "1"})"), std::nullopt,
            frame + "invalid type: string \"1\", expected u64"},
           {Json::parse(R"({"taskIndex": 18446744073709551616})"), std::nullopt, "*"},
       }) {
    runs = 0;
    // A leftover value that no case expects: nullopt afterwards can only come from the handler,
    // not from the case before.
    seen = 12345;
    RecordingReply::Answer answer = run(entry, c.args);
    if (c.error.empty()) {
      EXPECT_TRUE(answer.ok) << c.args.dump() << answer.error;
      EXPECT_EQ(answer.value, Json(true));
      EXPECT_EQ(seen, c.given) << c.args.dump();
      EXPECT_EQ(runs, 1);
    } else {
      EXPECT_FALSE(answer.ok) << c.args.dump();
      if (c.error != "*") {
        EXPECT_EQ(answer.error, c.error);
      }
      EXPECT_EQ(runs, 0) << "the handler does not run after an argument error";
    }
  }
}

TEST(ArgumentReading, FirstFailingArgumentDecidesAndSnakeCaseKeysAreIgnored) {
  std::atomic<int> runs{0};
  CommandEntry entry =
      task("cleanup_one_oldest_version", args(text("config"), integer("taskIndex")),
           [&](const std::string&, std::uint64_t) -> Result<Json> {
             ++runs;
             return Json("done");
           });
  // The config is good here, and task_index is not accepted for taskIndex, so the error is about a
  // missing key.
  RecordingReply::Answer answer = run(entry, Json{{"config", "x"}, {"task_index", 1}});
  EXPECT_EQ(answer.error,
            "invalid args `taskIndex` for command `cleanup_one_oldest_version`: command "
            "cleanup_one_oldest_version missing required key taskIndex");
  // Both arguments are wrong; the error names config because it is declared first.
  answer = run(entry, Json{{"config", 5}, {"taskIndex", "bad"}});
  EXPECT_EQ(answer.error,
            "invalid args `config` for command `cleanup_one_oldest_version`: invalid type: "
            "integer `5`, expected a string");
  // This covers both failed calls, before the good one below raises the count to 1.
  EXPECT_EQ(runs, 0);
  answer = run(entry, Json{{"config", "x"}, {"taskIndex", 0}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json("done"));
  EXPECT_EQ(runs, 1);
}

TEST(ArgumentReading, RecordReaderMessageEndsTheError) {
  // The reader yields a plain int, so the test needs no real config type. Its own error text is
  // put after the frame that names the key and the command.
  CommandEntry entry = quick(
      "save_profile",
      args(record_arg("config", "BackupConfig", ArgReader<int>([](const Json& v) -> Result<int> {
                        if (!v.is_object()) return make_error("invalid type: expected struct");
                        return 1;
                      }))),
      [](int) -> Result<Json> { return Json(nullptr); });
  EXPECT_EQ(run(entry, Json{{"config", nullptr}}).error,
            "invalid args `config` for command `save_profile`: invalid type: expected struct");
  EXPECT_TRUE(run(entry, Json{{"config", Json::object()}}).ok);
}

TEST(TaskCommands, HandlerRunsOffTheCallingThreadAndItsErrorIsTheAnswer) {
  // Written on the worker and read only after the answer has arrived.
  std::thread::id handler_thread;
  CommandEntry entry = task("view_log_file", no_args(), [&]() -> Result<Json> {
    handler_thread = std::this_thread::get_id();
    return make_error("Log file not found");
  });
  RecordingReply::Answer answer = run(entry, Json::object());
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.error, "Log file not found");
  EXPECT_NE(handler_thread, std::this_thread::get_id());
}

TEST(TaskCommands, HandlerWithReplyAnswersOnceFromWhereItsWorkEnds) {
  CommandEntry entry = task_with_reply("select_folder", args(text("fieldType")),
                                       [](ReplyPtr reply, const std::string& field) {
                                         // The handler returns while its work is still to come.
                                         // The job holds the reply by value, so the reply lives
                                         // until it is answered.
                                         spawn_blocking([reply, field] {
                                           reply->resolve(Json(field));
                                           // The first answer wins. The later resolve and reject
                                           // are ignored, and run() checks that one answer was
                                           // delivered.
                                           reply->resolve(Json("second answer is dropped"));
                                           reply->reject("and so is this");
                                         });
                                       });
  RecordingReply::Answer answer = run(entry, Json{{"fieldType", "source"}});
  EXPECT_TRUE(answer.ok);
  EXPECT_EQ(answer.value, Json("source"));
}

TEST(TaskCommands, HandlerMayTakeTheInvocation) {
  // A handler that takes the invocation itself can read more than its arguments, here the command
  // name.
  CommandEntry entry = quick("who", no_args(), [](const CommandInvocation& call) -> Result<Json> {
    return Json(call.name);
  });
  EXPECT_EQ(run(entry, Json::object()).value, Json("who"));
}

TEST(TaskCommands, ManyConcurrentTasksEachAnswerOnce) {
  std::atomic<int> runs{0};
  CommandEntry entry = task("n", args(integer("n")), [&](std::uint64_t n) -> Result<Json> {
    ++runs;
    return Json(n * 2);
  });
  std::vector<std::shared_ptr<RecordingReply>> replies;
  // All tasks are posted before the first wait so that they can overlap. Each has its own reply
  // and expects twice its own number, so an answer sent to the wrong reply would show.
  for (int i = 0; i < 200; ++i) {
    auto reply = std::make_shared<RecordingReply>();
    replies.push_back(reply);
    auto call = make_call("n", Json{{"n", i}}, reply);
    spawn_task([&entry, call] { entry.run(call); });
  }
  for (int i = 0; i < 200; ++i) {
    auto answer = replies[i]->wait_for(10s);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->value, Json(i * 2));
    EXPECT_EQ(replies[i]->delivered_count(), 1);
  }
  EXPECT_EQ(runs, 200);
}

TEST(BlockingPool, GrowsWhileEveryThreadIsHeld) {
  // Jobs that wait for each other only finish if each gets its own thread.
  ThreadPool pool(0, 16, 200ms);
  std::atomic<int> arrived{0};
  std::atomic<int> done{0};
  // Eight jobs stay below the pool's limit of 16. If the pool stopped growing before the eighth
  // thread, the jobs already running would wait forever for the rest.
  for (int i = 0; i < 8; ++i) {
    pool.post([&] {
      ++arrived;
      while (arrived.load() < 8) std::this_thread::sleep_for(1ms);
      ++done;
    });
  }
  while (done.load() < 8) std::this_thread::sleep_for(1ms);
  SUCCEED();
}

TEST(ThreadPoolShutdown, WaitsForRunningJobsDropsQueuedOnesAndRefusesNewOnes) {
  // With a single thread, the first job keeps the second in the queue until it is released.
  ThreadPool pool(1, 1, 1h);
  std::atomic<bool> release{false};
  std::atomic<bool> started{false};
  std::atomic<int> ran{0};
  pool.post([&] {
    started = true;
    while (!release.load()) std::this_thread::sleep_for(1ms);
    ++ran;
  });
  auto queued_reply = std::make_shared<int>(0);
  // The weak pointer shows when the queued job is destroyed. For that, the local reference is
  // dropped below, which leaves the job as the only owner.
  std::weak_ptr<int> queued_alive = queued_reply;
  pool.post([&, queued_reply] { ++ran; });
  queued_reply.reset();
  while (!started.load()) std::this_thread::sleep_for(1ms);

  // A job that has not ended yet keeps the pool from being done.
  EXPECT_FALSE(pool.shutdown(50ms));
  // The queued job was dropped with what it held.
  EXPECT_TRUE(queued_alive.expired());
  // Shutdown has begun, although its first wait timed out, so this job must be refused.
  pool.post([&] { ++ran; });
  release = true;
  // Shutdown may be called again to go on waiting; now the running job can end.
  EXPECT_TRUE(pool.shutdown(30s));
  // Only the first job ran: the second was dropped and the third refused.
  EXPECT_EQ(ran.load(), 1);
}

TEST(ThreadPoolShutdown, IdleThreadsLeaveAtOnce) {
  ThreadPool pool(4, 4, 1h);
  std::atomic<int> ran{0};
  // Waiting until all four jobs have counted leaves the threads with no work before shutdown is
  // called.
  for (int i = 0; i < 4; ++i) pool.post([&] { ++ran; });
  while (ran.load() < 4) std::this_thread::sleep_for(1ms);
  // Threads kept for an hour of idleness still leave when the pool shuts down.
  EXPECT_TRUE(pool.shutdown(30s));
}

}  // namespace
}  // namespace kel::commands
