#include "cache.h"
#include "vesk.h"

#include <gtest/gtest.h>

#include <csignal>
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
    child_reports none, up, refused, unwritten, crashed;
    up.up = true;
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
        {archive_mode::use, exited(exit_vm_failed), none, archive_outcome::never_started},
        {archive_mode::use, exited(exit_vm_aborted), none, archive_outcome::never_started},
        {archive_mode::use, killed(SIGABRT), crashed, archive_outcome::failed_to_start},
        {archive_mode::use, exited(exit_load_failed), none, archive_outcome::none},
        // A VM that trained one.
        {archive_mode::train, exited(exit_ok), up, archive_outcome::installed},
        {archive_mode::train, exited(exit_ok), none, archive_outcome::installed},
        {archive_mode::train, exited(exit_reload), up, archive_outcome::installed},
        {archive_mode::train, killed(SIGKILL), up, archive_outcome::installed},
        {archive_mode::train, exited(exit_ok), unwritten, archive_outcome::none},
        {archive_mode::train, killed(SIGSEGV), none, archive_outcome::failed_to_start},
        {archive_mode::train, exited(exit_vm_failed), none, archive_outcome::never_started},
        {archive_mode::train, exited(exit_load_failed), none, archive_outcome::none},
        {archive_mode::train, exited(exit_start_failed), none, archive_outcome::none},
    };
    for (const outcome_case &c : cases)
        EXPECT_EQ(archive_outcome_of(c.mode, c.status, c.reports), c.outcome)
            << "mode " << static_cast<int>(c.mode) << " status " << c.status;
}

} // namespace
