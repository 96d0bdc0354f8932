// The station's folder: one run at a time by its lock, and a move that never replaces a file made
// meanwhile.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// Exercises the folder lock, the file move and the change-age call on real files in a directory
// under the system's temporary folder. The directory's name joins the process id and the running
// test's name, so tests running at once do not share one; it is emptied before a test and removed
// after it. Tests set files up through write, hand the platform calls C strings made from path,
// and compare contents through read. The lock test forks, because it checks what a lock held by
// one process means to another.
class Folder : public testing::Test {
  protected:
    void SetUp() override {
        folder = fs::temp_directory_path() /
                 ("folder-" + std::to_string(getpid()) + "-" +
                  testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(folder);
        fs::create_directories(folder);
    }
    void TearDown() override { fs::remove_all(folder); }

    std::string path(const char* name) const { return (folder / name).string(); }
    // The stream is a temporary, closed at the end of the statement, so the bytes are in the file
    // before the next call looks at it.
    void write(const char* name, const std::string& bytes) const {
        std::ofstream(folder / name, std::ios::binary) << bytes;
    }
    // A file that cannot be opened reads as an empty string, the same as an empty file.
    std::string read(const char* name) const {
        std::ifstream file(folder / name, std::ios::binary);
        std::ostringstream bytes;
        bytes << file.rdbuf();
        return bytes.str();
    }

    fs::path folder;
};

// Held by another process, the folder is busy; once that process ended, it is free again.
TEST_F(Folder, OneProcessHoldsTheFolderUntilItEnds) {
    // Two pipes order the processes: ready carries the child's lock result to the parent, release
    // keeps the child alive, and so holding the lock, until the parent closes its end.
    int ready[2];
    int release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t holder = fork();
    ASSERT_GE(holder, 0);
    if (holder == 0) {
        close(release[1]); // so that the parent's close ends the read below
        std::string reason;
        const char held =
            platform::lockFolder(folder.c_str(), reason) == platform::FolderLock::Held;
        char done = 0;
        // The read blocks until the parent closes release[1], then returns 0 for end of file,
        // which counts as success. _exit skips the test framework's clean-up in the child, so
        // TearDown does not remove the folder the parent still uses.
        _exit(::write(ready[1], &held, 1) == 1 && ::read(release[0], &done, 1) >= 0 ? 0 : 1);
    }
    char held = 0;
    // Blocks until the child has tried the lock, so the parent's own attempt cannot come first.
    ASSERT_EQ(::read(ready[0], &held, 1), 1);
    EXPECT_TRUE(held);
    std::string reason;
    EXPECT_EQ(platform::lockFolder(folder.c_str(), reason), platform::FolderLock::Busy);
    // A folder that does not exist is told apart from one that is in use.
    EXPECT_EQ(platform::lockFolder((folder / "missing").c_str(), reason),
              platform::FolderLock::Failed);
    close(release[1]);
    int status = 0;
    // The child must be gone before the next attempt: closing the pipe only lets it end, and until
    // then the folder could still be busy.
    ASSERT_EQ(waitpid(holder, &status, 0), holder);
    EXPECT_EQ(platform::lockFolder(folder.c_str(), reason), platform::FolderLock::Held);
    for (const int descriptor : {ready[0], ready[1], release[0]})
        close(descriptor);
}

TEST_F(Folder, AMoveWithoutReplaceKeepsAFileOfTheNewName) {
    std::string reason;
    write("tosend.txt", "13 2 417\n");
    write("outbox.taken", "14 2 421\n");
    EXPECT_EQ(
        platform::moveFile(path("tosend.txt").c_str(), path("outbox.taken").c_str(), false, reason),
        platform::MoveResult::Failed);
    // Both files are compared: a refused move must leave the source in place as well as the
    // target.
    EXPECT_EQ((std::pair{read("tosend.txt"), read("outbox.taken")}),
              (std::pair<std::string, std::string>{"13 2 417\n", "14 2 421\n"}));
    fs::remove(folder / "outbox.taken");
    EXPECT_EQ(
        platform::moveFile(path("tosend.txt").c_str(), path("outbox.taken").c_str(), false, reason),
        platform::MoveResult::Moved);
    EXPECT_EQ(read("outbox.taken"), "13 2 417\n");
    // The source went with the move before, so the answer is Missing, although a file of the new
    // name exists and replacing is still off.
    EXPECT_EQ(
        platform::moveFile(path("tosend.txt").c_str(), path("outbox.taken").c_str(), false, reason),
        platform::MoveResult::Missing);
}

// The rename that took a file over counts as a change: a writer may be at it for a while yet.
TEST_F(Folder, ARenameIsAChange) {
    write("tosend.txt", "13 2 417\n");
    // A rename keeps the modification time. An age taken from that time alone would be about 3600
    // s after the move and break the limit of 60 below.
    fs::last_write_time(folder / "tosend.txt",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    double seconds = 0;
    ASSERT_TRUE(platform::secondsSinceChange(path("tosend.txt").c_str(), seconds));
    std::string reason;
    ASSERT_EQ(
        platform::moveFile(path("tosend.txt").c_str(), path("outbox.taken").c_str(), false, reason),
        platform::MoveResult::Moved);
    ASSERT_TRUE(platform::secondsSinceChange(path("outbox.taken").c_str(), seconds));
    EXPECT_LT(seconds, 60);
    // With the file moved away, the old name has no age to report and the call returns false.
    EXPECT_FALSE(platform::secondsSinceChange(path("tosend.txt").c_str(), seconds));
}

} // namespace
