/*
 * Exercises the state shared between a running backup and the threads that steer or watch it. A
 * capacity question blocks one thread until another stores an answer, and a pause request takes
 * effect when the engine reaches a checkpoint. Transfer snapshots, the last progress and the last
 * console line are kept for readers to poll. This state lives outside the test objects, so the
 * fixture clears the pause and swaps the event sink around each of its tests. The network path
 * test stands apart and works on a mount list passed in.
 */
#include "shared/run_state.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <limits>
#include <thread>

#include "shared/event_sink.h"
#include "shared/network_path.h"

namespace kel {
namespace {

using namespace std::chrono_literals;

// Waits until the recording sink has seen `count` events named `name` (the test's own deadline
// only guards against a hang; nothing is timed).
bool wait_for_events(const RecordingEventSink& sink, std::string_view name, std::size_t count) {
  // 2000 rounds of 5 ms give up after about 10 s. More events than asked for also count as
  // success.
  for (int i = 0; i < 2000; ++i) {
    if (sink.payloads_of(name).size() >= count) return true;
    std::this_thread::sleep_for(5ms);
  }
  return false;
}

class RunStateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_shared<RecordingEventSink>();
    set_event_sink(sink_);
    // The pause state outlives a test object, so it is cleared on both sides of a test. A request
    // left standing would block the next pause_checkpoint call.
    clear_backup_pause();
  }
  void TearDown() override {
    clear_backup_pause();
    set_event_sink(nullptr);
  }
  std::shared_ptr<RecordingEventSink> sink_;
};

TEST_F(RunStateTest, CapacityWaiterWakesWithTheStoredAnswer) {
  for (const char* answer : {"continue", "recheck", "cancel"}) {
    // Without this, the warning recorded in the previous round would satisfy the wait at once. The
    // answer could then be stored before the new question empties the slot, and the waiter would
    // never get it.
    sink_->clear();
    // The async policy forces a separate thread. A deferred call would not start until get(), so
    // the warning awaited below would not appear.
    auto waiter = std::async(std::launch::async, [] {
      return ask_capacity_decision({{"taskIndex", 0}});
    });
    ASSERT_TRUE(wait_for_events(*sink_, "backup_capacity_warning", 1));
    store_capacity_decision(answer);
    EXPECT_EQ(waiter.get(), answer);
    EXPECT_FALSE(peek_capacity_decision().has_value()) << "the answer is taken out of the slot";
  }
}

TEST_F(RunStateTest, AnswerNoQuestionTookIsDiscardedByTheNextQuestion) {
  store_capacity_decision("continue");
  store_capacity_decision("cancel");
  EXPECT_EQ(peek_capacity_decision(), "cancel") << "a later answer replaces an earlier one";

  auto waiter = std::async(std::launch::async, [] { return ask_capacity_decision({}); });
  ASSERT_TRUE(wait_for_events(*sink_, "backup_capacity_warning", 1));
  // The question has emptied the slot and is waiting for a fresh answer.
  EXPECT_FALSE(peek_capacity_decision().has_value());
  // A timeout shows that the question did not take the stale "cancel" and return with it.
  EXPECT_EQ(waiter.wait_for(50ms), std::future_status::timeout);
  store_capacity_decision("recheck");
  EXPECT_EQ(waiter.get(), "recheck");
}

// Counts announcements; the engine loop counts the checkpoints it has passed.
class CountingAnnouncer final : public PauseAnnouncer {
 public:
  // Called on the engine thread while the test thread reads the counts, hence the atomics.
  void announce_paused() override { paused.fetch_add(1); }
  void announce_resumed() override { resumed.fetch_add(1); }
  std::atomic<int> paused{0};
  std::atomic<int> resumed{0};
};

TEST_F(RunStateTest, PauseIsAcknowledgedOnlyAtACheckpointAndResumeReleasesIt) {
  CountingAnnouncer announcer;
  std::atomic<bool> stop{false};
  std::atomic<bool> at_safe_point{false};
  std::atomic<int> passed{0};
  std::thread engine([&] {
    while (!stop.load()) {
      // Between checkpoints the engine is "in the middle of a file": no pause can land here.
      at_safe_point.store(false);
      std::this_thread::sleep_for(1ms);
      at_safe_point.store(true);
      pause_checkpoint(announcer);
      // Counted after pause_checkpoint returns, so the number stands still while the engine is
      // held inside it.
      passed.fetch_add(1);
    }
  });

  request_backup_pause();
  ASSERT_TRUE(wait_for_pause_ack(10s));
  EXPECT_TRUE(at_safe_point.load()) << "acknowledged while the engine stands at a checkpoint";
  EXPECT_EQ(announcer.paused.load(), 1);
  // Taken after the acknowledgement, when the engine is already held. An earlier reading could
  // still grow.
  const int frozen = passed.load();
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(passed.load(), frozen) << "a paused engine passes no further checkpoint";

  request_backup_pause();  // a second request changes nothing
  EXPECT_EQ(announcer.paused.load(), 1);

  // The release must come before stop and join: an engine held in the checkpoint does not get back
  // to the loop condition, and join would hang.
  clear_backup_pause();
  while (passed.load() <= frozen) std::this_thread::sleep_for(1ms);
  stop.store(true);
  engine.join();
  EXPECT_EQ(announcer.paused.load(), 1);
  EXPECT_EQ(announcer.resumed.load(), 1);
  EXPECT_EQ(read_backup_pause_state().requested, false);
  EXPECT_EQ(read_backup_pause_state().announced, false);
}

TEST_F(RunStateTest, PauseClearedBeforeAnyCheckpointIsNeverAnnounced) {
  CountingAnnouncer announcer;
  request_backup_pause();
  clear_backup_pause();
  // Runs on the test's own thread, so a request still standing here would block the test for good.
  pause_checkpoint(announcer);
  EXPECT_EQ(announcer.paused.load(), 0);
  EXPECT_EQ(announcer.resumed.load(), 0);
}

TEST_F(RunStateTest, PauseWaitGivesUpWhenNoCheckpointAcknowledges) {
  request_backup_pause();
  // No thread reaches a checkpoint here, so the wait runs its full 250 ms.
  EXPECT_FALSE(wait_for_pause_ack(250ms));
  EXPECT_FALSE(read_backup_pause_state().announced);
}

// The first comparison needs a process in which no transfer has begun yet, because ending one
// keeps its task index and bytes. Tests that begin a transfer must therefore run after this one.
TEST(TransferSnapshot, LifecycleKeepsLastTaskAndSaturates) {
  // Before any task: every member zero or false, and updates before a begin change nothing.
  add_copied_bytes(5);
  end_backup_transfer();
  EXPECT_EQ(read_backup_transfer_snapshot(), BackupTransferSnapshot{});

  begin_backup_transfer(2, "//nas/share/photos", "relative/dest");
  BackupTransferSnapshot s = read_backup_transfer_snapshot();
  EXPECT_EQ(s, (BackupTransferSnapshot{true, 2, 0, true, false}));

  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  // The two additions would wrap round to 89 in 64 bits; the counter stops at the maximum instead.
  add_copied_bytes(kMax - 10);
  add_copied_bytes(100);
  EXPECT_EQ(read_backup_transfer_snapshot().copied_bytes, kMax);

  end_backup_transfer();
  EXPECT_EQ(read_backup_transfer_snapshot(), (BackupTransferSnapshot{false, 2, kMax, true, false}));
  EXPECT_EQ(to_json(read_backup_transfer_snapshot()).dump(),
            R"({"active":false,"taskIndex":2,"copiedBytes":18446744073709551615,)"
            R"("sourceNetwork":true,"destinationNetwork":false})");

  // A new begin sets the byte count back to 0 and judges both paths afresh.
  begin_backup_transfer(0, "\\\\nas\\backup", "//srv/x");
  EXPECT_EQ(read_backup_transfer_snapshot(), (BackupTransferSnapshot{true, 0, 0, true, true}));
  end_backup_transfer();
}

TEST(TransferSnapshot, ReadersAlwaysSeeAWholeRecord) {
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (std::uint64_t task = 0; task < 200; ++task) {
      begin_backup_transfer(task, "/a", "/b");
      // Adding the task index itself keeps the byte count a multiple of it, which the reader can
      // check without locking anything.
      for (int i = 0; i < 10; ++i) add_copied_bytes(task);
      end_backup_transfer();
    }
    stop.store(true);
  });
  while (!stop.load()) {
    BackupTransferSnapshot s = read_backup_transfer_snapshot();
    // A torn record breaks the multiple: bytes 70 from task 7 read with index 8 leave 6. Task 0
    // uses 1 as divisor to avoid dividing by zero.
    if (s.active) EXPECT_EQ(s.copied_bytes % (s.task_index == 0 ? 1 : s.task_index), 0u);
  }
  writer.join();
}

TEST(NetworkPath, JudgedByTheLongestLeadingMount) {
  // The ext4 mount inside the nfs4 one makes the longest match matter: "/mnt/share/local/x" is
  // local although "/mnt/share" also leads it.
  std::vector<platform::MountedVolume> mounts = {
      {.mount_point = "/", .file_system = "ext4"},
      {.mount_point = "/mnt/share", .file_system = "nfs4"},
      {.mount_point = "/mnt/share/local", .file_system = "ext4"},
      {.mount_point = "/media/nas", .file_system = "smbfs"},
      {.mount_point = "/media/disk", .file_system = "ntfs"},
  };
  struct Case {
    const char* path;
    bool network;
  };
  for (const Case& c : std::vector<Case>{
           {"//nas/backup", true},
           {"\\\\nas\\backup", true},
           {"/mnt/share", true},
           {"/mnt/share/photos", true},
           {"/mnt/shared/photos", false},  // "/mnt/share" leads only by whole components
           {"/mnt/share/local/x", false},
           {"/media/nas/x", true},
           {"/media/disk/x", false},
           {"relative/path", false},
           {"", false},
       }) {
    EXPECT_EQ(is_network_path(c.path, mounts), c.network) << c.path;
  }
  // With no mounts to consult, the leading double slash alone decides.
  EXPECT_FALSE(is_network_path("/srv/data", {}));
  EXPECT_TRUE(is_network_path("//srv/data", {}));
}

TEST(WidgetCaches, KeepTheLatestValues) {
  cache_last_progress("copy", 12.5, 1);
  // The second call replaces phase, percent and task index together; no history is kept.
  cache_last_progress("scan", 40, 2);
  auto p = read_last_progress();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(p->phase, "scan");
  EXPECT_EQ(p->percent, 40);
  EXPECT_EQ(p->task_index, 2u);
  cache_last_console_line("first");
  cache_last_console_line("second");
  EXPECT_EQ(read_last_console_line(), "second");
}

}  // namespace
}  // namespace kel
