#include "cache.h"
#include "vesk.h"

#include "capture.h"
#include "unique_fd.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>

namespace {

int exited(int code) {
    return W_EXITCODE(code, 0);
}
int killed(int sig) {
    return W_EXITCODE(0, sig);
}

// What the controller makes of each child's end for its archive: the one
// switch that the install, the removal and the start without an archive
// hang on.
TEST(cache, the_archives_outcome_of_each_end) {
    child_reports none, up, refused, unwritten, exit1, exit8, crashed;
    up.up = true;
    exit1.exit_call = 1; // the service's System.exit(1) before it was up
    exit8.exit_call = 8;
    crashed.crashed = true;
    refused.archive_refused = true;
    refused.up = true;
    unwritten.up = true;
    unwritten.archive_unwritten = true;
    struct outcome_case {
        archive_mode mode;
        int status;
        const child_reports &reports;
        archive_outcome outcome;
    } cases[] = {
        {archive_mode::none, killed(SIGSEGV), none, archive_outcome::none},
        // A VM that started from the archive.
        {archive_mode::use, exited(exit_ok), up, archive_outcome::none},
        {archive_mode::use, exited(exit_ok), refused, archive_outcome::refused},
        {archive_mode::use, killed(SIGBUS), none, archive_outcome::failed_to_start},
        {archive_mode::use, killed(SIGKILL), up, archive_outcome::none},
        {archive_mode::use, killed(SIGKILL), none, archive_outcome::none},
        {archive_mode::use, exited(exit_vm_failed), none, archive_outcome::never_started},
        {archive_mode::use, exited(exit_vm_aborted), none, archive_outcome::never_started},
        {archive_mode::use, killed(SIGABRT), crashed, archive_outcome::failed_to_start},
        {archive_mode::use, exited(exit_load_failed), none, archive_outcome::none},
        {archive_mode::use, exited(exit_vm_failed), exit1, archive_outcome::none},
        {archive_mode::use, exited(exit_vm_aborted), exit8, archive_outcome::none},
        // A VM that trained one.
        {archive_mode::train, exited(exit_ok), up, archive_outcome::installed},
        {archive_mode::train, exited(exit_ok), none, archive_outcome::installed},
        {archive_mode::train, exited(exit_reload), up, archive_outcome::installed},
        {archive_mode::train, killed(SIGKILL), up, archive_outcome::installed},
        {archive_mode::train, exited(exit_ok), unwritten, archive_outcome::none},
        {archive_mode::train, killed(SIGSEGV), none, archive_outcome::failed_to_start},
        {archive_mode::train, killed(SIGKILL), none, archive_outcome::none},
        {archive_mode::train, exited(exit_vm_failed), none, archive_outcome::never_started},
        {archive_mode::train, exited(exit_load_failed), none, archive_outcome::none},
        {archive_mode::train, exited(exit_start_failed), none, archive_outcome::none},
        {archive_mode::train, exited(exit_vm_failed), exit1, archive_outcome::none},
        {archive_mode::train, exited(exit_vm_aborted), exit8, archive_outcome::none},
    };
    for (const outcome_case &c : cases)
        EXPECT_EQ(archive_outcome_of(c.mode, c.status, c.reports), c.outcome)
            << "mode " << static_cast<int>(c.mode) << " status " << c.status;
}

// The child's look at its own mappings: the archive is told by its inode
// and its name, whatever device stat gives for it (btrfs gives another
// than the mapping shows); a file of that name and inode not mapped, or
// another file mapped, is refused.
TEST(cache, the_archive_mapped_is_found_by_inode_and_name) {
    temp_dir dir;
    const std::string name = "0123456789abcdef-" + std::string(64, 'a') + ".jsa";
    const std::string path = dir.file(name, std::string(4096, 'x'));
    const std::string other = dir.file("other.jsa", std::string(4096, 'y'));
    unique_fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    struct stat st, other_st;
    ASSERT_EQ(fstat(fd.get(), &st), 0);
    ASSERT_EQ(stat(other.c_str(), &other_st), 0);
    const std::string refused = "The Java VM refused the class-data archive " + path;
    auto said = [&](ino_t ino) {
        archive_plan plan;
        plan.mode = archive_mode::use;
        plan.path = path;
        plan.ino = ino;
        return messages(stderr_of([&] { cache_check_mapped(plan); }));
    };
    EXPECT_EQ(said(st.st_ino), std::vector<std::string>{refused}) << "not mapped yet";
    void *map = mmap(nullptr, 4096, PROT_READ, MAP_PRIVATE, fd.get(), 0);
    ASSERT_NE(map, MAP_FAILED);
    EXPECT_EQ(said(st.st_ino), std::vector<std::string>{});
    EXPECT_EQ(said(other_st.st_ino), std::vector<std::string>{refused}) << "another inode";
    // Its name gone since the VM mapped it: still the archive mapped.
    ASSERT_EQ(unlink(path.c_str()), 0);
    EXPECT_EQ(said(st.st_ino), std::vector<std::string>{});
    munmap(map, 4096);
}

} // namespace
