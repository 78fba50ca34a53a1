/*
 * Checks the library loader's link, symbol lookup, unlink and error text against a missing path
 * and the C library, and its debug line against captured standard error.
 */
#include "debug.h"
#include "dso.h"

#include "capture.h"

namespace {

TEST(dso, missing_library_gives_null_and_the_loaders_text) {
    EXPECT_TRUE(dso_init());
    EXPECT_EQ(dso_link("/nonexistent/libnothing.so"), nullptr);
    const char *why = dso_error();
    ASSERT_NE(why, nullptr);
    EXPECT_NE(std::string(why).find("libnothing.so"), std::string::npos);
    EXPECT_EQ(dso_error(), nullptr) << "reading the text clears it";
}

TEST(dso, symbols_of_a_loaded_library) {
    dso_handle h = dso_link("libc.so.6");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(dso_symbol(h, "getpid"), nullptr);
    EXPECT_EQ(dso_symbol(h, "no_such_symbol_here"), nullptr);
    EXPECT_TRUE(dso_unlink(h));
}

TEST(dso, link_writes_one_debug_line_only_in_debug_mode) {
    log_debug_flag = false;
    EXPECT_EQ(stderr_of([] { dso_link("/nonexistent/a.so"); }), "");
    log_debug_flag = true;
    std::vector<std::string> lines = messages(stderr_of([] { dso_link("/nonexistent/a.so"); }));
    // The flag is shared by the whole process, so it is cleared before the comparison and later
    // tests start without debug output.
    log_debug_flag = false;
    EXPECT_EQ(lines, std::vector<std::string>{"Attemtping to load library /nonexistent/a.so"});
}

} // namespace
