/*
 * Checks how temporary file names are formed and recognised, when a name counts as abandoned, and
 * that TempFile follows the umask and is removed unless persisted. The name helpers come from
 * temp_names.h, which builds names with a chosen pid or with a dead child's pid.
 */
#include "storage/temp_file.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <filesystem>
#include <optional>
#include <set>
#include <sys/stat.h>

#include "storage/scratch_dir.h"
#include "storage/temp_names.h"

namespace tarnwick {
namespace {

TEST(TempFileName, IsDotTmpSixLettersOrDigitsDrawnFromAllSixtyTwoAndTheWritersTag) {
  std::set<char> seen;
  std::set<std::string> names;
  const std::string tag = "." + std::to_string(::getpid()) + ".";
  for (int i = 0; i < 5000; ++i) {
    const std::string name = temp_file_name();
    // ".tmp" plus six characters is ten, so the writer's tag begins at index 10 with "." + pid +
    // ".".
    ASSERT_THAT(name, ::testing::MatchesRegex("\\.tmp[A-Za-z0-9]{6}\\.[0-9]+\\.[A-Za-z0-9-]+\\.[0-9a-f]+"));
    ASSERT_EQ(name.substr(10, tag.size()), tag);
    seen.insert(name.begin() + 4, name.begin() + 10);
    names.insert(name);
    ASSERT_TRUE(is_temp_file_name("snapshots/x/" + name));
  }
  // Out of 5000 names, every one of the 62 letters and digits should appear, and fewer than 10
  // names should repeat.
  EXPECT_EQ(seen.size(), 62u);
  EXPECT_GT(names.size(), 4990u);
}

TEST(TempFileName, OnlyAWriterProvedGoneLeavesAnAbandonedFile) {
  const std::string mine = temp_file_name();
  // This name keeps this process's last field, taken after the final dot, and changes only the pid
  // and the host.
  const std::string other_host = ".tmpAb12Cd.1.some-other-host" + mine.substr(mine.rfind('.'));
  struct Case {
    const char* name;
    std::string key;
    std::optional<std::int64_t> age;
    bool abandoned;
  };
  // A pid gone on this host proves abandonment whatever the age, even when the age is unknown.
  // Without that proof, only an age above kAbandonedTempFileSeconds does.
  const Case cases[] = {
      {"a live writer: this process", "snapshots/x/" + mine, 5, false},
      {"a writer that exited, on this host", "snapshots/x/" + abandoned_temp_name(), 5, true},
      {"the same, age unknown", abandoned_temp_name(), std::nullopt, true},
      {"a writer on another host", other_host, 3600, false},
      {"a writer on another host, untouched for over a day", other_host, kAbandonedTempFileSeconds + 1, true},
      {"an untagged name of an earlier version", ".tmpAb12Cd", 3600, false},
      {"the same, untouched for over a day", ".tmpAb12Cd", kAbandonedTempFileSeconds + 1, true},
      {"another pid namespace on this host", abandoned_temp_name() + "0", 5, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(is_temp_file_name(c.key));
    EXPECT_EQ(is_abandoned_temp_file(c.key, c.age), c.abandoned);
  }
  // Each of these breaks the pattern: a wrong or short random part, too few fields, or a
  // non-numeric pid.
  for (const char* other : {".tmpAb12Cd.txt", ".tmpAb12C_", ".tmpAb12Cd.12", ".tmpAb12Cd.x.h.1", ".tmpnotes"}) {
    EXPECT_FALSE(is_temp_file_name(other)) << other;
  }
}

TEST(TempFile, FollowsTheUmaskAndIsRemovedUnlessPersisted) {
  ScratchDir dir;
  std::string path;
  {
    // The umask is restored at once, so 027 applies only to this create. The mode is expected to
    // come out as 0640.
    const mode_t previous = ::umask(027);
    Result<TempFile> temp = TempFile::create(dir.path());
    ::umask(previous);
    ASSERT_TRUE(temp);
    path = temp->path();
    struct stat st;
    ASSERT_EQ(::fstat(temp->fd(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(std::filesystem::path(path).parent_path(), dir.path());
  }
  // The TempFile went out of scope without persist, so its file must be gone.
  EXPECT_FALSE(std::filesystem::exists(path));

  Result<TempFile> kept = TempFile::create(dir.path());
  // Once persisted under dir/"object", the file stays after close.
  ASSERT_TRUE(kept->persist(dir / "object"));
  kept->close();
  EXPECT_TRUE(std::filesystem::exists(dir / "object"));
}

}  // namespace
}  // namespace tarnwick
