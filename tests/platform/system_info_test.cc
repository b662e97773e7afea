/*
 * Feeds fixed texts in the format of Linux's /proc files to the parsers and checks the figures
 * they extract. The first tests pass the text directly, while the memory and process readers get
 * it through a fake that maps paths to contents. The last test checks which file system types are
 * listed.
 */
#include "platform/system_info.h"

#include <gtest/gtest.h>

#include "support/fake_system_files.h"

namespace kel::platform {
namespace {

TEST(SystemInfo, DiskstatsGiveBytesPerDeviceFromSectorFields) {
  auto counters = parse_diskstats(
      "   8       0 sda 100 0 2000 10 50 0 4000 20 0 30 30 0 0 0 0 0 0\n"
      "   8       1 sda1 90 0 1000 10 40 0 3000 20 0 30 30\n"
      " 253       0 dm-0 1 2 3 4 5 6 7 8 9 10 11\n"
      "   9       0 md0 short line\n");
  // Four lines give three entries because the short one is dropped. After the name, the third
  // number is sectors read and the seventh sectors written, counted in 512 bytes: dm-0 wrote 7 *
  // 512 = 3584.
  ASSERT_EQ(counters.size(), 3u);
  EXPECT_EQ(counters["8:0"].read, 2000u * 512);
  EXPECT_EQ(counters["8:0"].written, 4000u * 512);
  EXPECT_EQ(counters["8:1"].read, 1000u * 512);
  EXPECT_EQ(counters["253:0"].written, 7u * 512);
}

TEST(SystemInfo, NetDevSkipsTheHeaderAndLo) {
  auto list = parse_net_dev(
      "Inter-|   Receive                                                |  Transmit\n"
      " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets\n"
      "    lo:    3267      29    0    0    0     0          0         0     3267      29    0 0 0 "
      "0 0 0\n"
      "  eth0:260921945 6557    0    0    0     0          0         0   268769    3327    0 0 0 0 "
      "0 0\n"
      "  lo0: 5 0 0 0 0 0 0 0 6 0 0 0 0 0 0 0\n");
  ASSERT_EQ(list.size(), 2u);
  // eth0 has no blank after its colon, so the name must be cut at the colon. The ninth number is
  // the bytes sent.
  EXPECT_EQ(list[0].name, "eth0");
  EXPECT_EQ(list[0].received, 260921945u);
  EXPECT_EQ(list[0].sent, 268769u);
  EXPECT_EQ(list[1].name, "lo0") << "only the kernel's own loopback name is dropped here";
}

TEST(SystemInfo, MemoryAndProcessFiguresFromFixtures) {
  testing::FakeSystemFiles files;
  EXPECT_FALSE(read_memory(files));
  files.texts["/proc/meminfo"] =
      "MemTotal:       16384 kB\nMemFree: 1 kB\nMemAvailable:    788480 kB\n";
  auto memory = read_memory(files);
  ASSERT_TRUE(memory);
  EXPECT_EQ(memory->total_bytes, 16384u * 1024);
  EXPECT_EQ(memory->available_bytes, 807403520u);

  // A command name may hold blanks and parentheses.
  files.texts["/proc/self/stat"] =
      "4242 (kel vo) (x)) S 1 4242 4242 0 -1 4194560 100 0 0 0 150 50 0 0 20 0 9 0 1 2 3\n";
  files.texts["/proc/stat"] = "cpu  100 1 2 300 4 5 6 7 8 9\ncpu0 1 1 1 1\ncpu1 1 1 1 1\nintr 12\n";
  auto times = read_process_times(files);
  ASSERT_TRUE(times);
  // Fields are counted from the last closing parenthesis; user time 150 plus system time 50 gives
  // 200.
  EXPECT_EQ(times->process_ticks, 200u);
  // The sum stops at the eighth number, 425 in total: the last two are guest times, which Linux
  // already includes in the first two.
  EXPECT_EQ(times->system_ticks, 100u + 1 + 2 + 300 + 4 + 5 + 6 + 7);
  // The bare "cpu" line is the total and does not count as a processor.
  EXPECT_EQ(times->processors, 2u);

  files.texts["/proc/self/status"] = "Name: kel\nVmRSSx: 1 kB\nVmRSS:\t    1536 kB\n";
  // VmRSSx shares the prefix but must not match; 1536 * 1024 = 1572864.
  EXPECT_EQ(read_resident_bytes(files), 1572864u);
}

TEST(SystemInfo, ListedFileSystems) {
  for (auto fs : {"ext4", "btrfs", "vfat", "cifs", "nfs4", "fuse.sshfs", "overlay"})
    EXPECT_TRUE(is_listed_file_system(fs)) << fs;
  for (auto fs : {"proc", "sysfs", "cgroup2", "tmpfs", "ramfs", "devpts", "nsfs", "binfmt_misc"})
    EXPECT_FALSE(is_listed_file_system(fs)) << fs;
}

}  // namespace
}  // namespace kel::platform
