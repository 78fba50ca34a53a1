/*
 * Checks the command-line parser by its results: the arg_data it fills, the messages it logs, and
 * how argument files, JDK_JAVA_OPTIONS and the option table take part. Most tests hand words to
 * run(), which builds an argv, parses it while stderr is captured, and returns the result together
 * with the log lines. The debug flag, the logged program name and the environment belong to the
 * whole process, so run() clears the flag around its parse, and tests that set JDK_JAVA_OPTIONS
 * unset it at their end. The help page is compared with the option table in both directions, and
 * argfile_words is called directly for the line-end rules.
 */
#include "arguments.h"
#include "debug.h"
#include "help.h"

#include "argfiles.h"
#include "capture.h"

#include <set>
#include <sstream>

namespace {

// One parse: `args` is empty when the line was refused. `log` can hold lines for an accepted parse
// too, such as the two that a bare "-X" gives.
struct parsed {
    std::optional<arg_data> args;
    std::vector<std::string> log;
};

// Takes the words by value because argv needs writable characters that live until the parse
// returns. `prog` becomes argv[0], so callers list only what follows the program name.
parsed run(std::vector<std::string> words, const std::string &prog = "/usr/sbin/vesk") {
    // Before the pointers are taken: an insertion after them could move the strings and leave argv
    // pointing at nothing.
    words.insert(words.begin(), prog);
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // Ends argv as main() receives it. The count passed below is words.size(), which leaves this
    // null out.
    argv.push_back(nullptr);
    // The flag outlives a parse, so one left on by an earlier "-debug" would add the argument dump
    // to this log.
    log_debug_flag = false;
    parsed p;
    // The result is stored from inside the captured call, so `args` and the text come from one and
    // the same parse.
    std::string err =
        stderr_of([&] { p.args = arguments(static_cast<int>(words.size()), argv.data()); });
    // Cleared again for tests that call arguments() themselves and expect a quiet parser.
    log_debug_flag = false;
    // The lines come back without their "vesk error:" prefix, so tests compare bare messages; the
    // prefix has a test of its own.
    p.log = messages(err);
    return p;
}

// `words` leaves out the program name; `reason` is the first of the two lines a refused parse
// logs.
struct rejected_case {
    std::vector<std::string> words;
    std::string reason;
};

// The first fault ends the parse: "-bogus -help" is refused for "-bogus" and the help is not
// reached.
TEST(arguments, rejected_lines_give_their_reason_and_the_summary) {
    // A value can be missing because the line ends ("-cp") or because the next word looks like an
    // option ("-classpath -x"). Numbers are held to their range and form: "-wait 5" is under the
    // minimum of 10, "-backoff 2:1" has a maximum below its first pause, and "99999999999" does
    // not fit a 32-bit int. "--add-opens=" shows that an empty value after the '=' counts as none.
    const rejected_case cases[] = {
        {{}, "No class specified"},
        {{"-nodetach"}, "No class specified"},
        {{"-version"}, "No class specified"},
        {{"-cp"}, "Invalid classpath specified"},
        {{"-classpath", "-x", "Main"}, "Invalid classpath specified"},
        {{"-jvm", "-server", "Main"}, "Invalid Java VM name specified"},
        {{"-jvm"}, "Invalid Java VM name specified"},
        {{"-home"}, "Invalid Java Home specified"},
        {{"-user"}, "Invalid user name specified"},
        {{"-wait", "5", "Main"}, "Invalid wait time specified (min=10)"},
        {{"-wait", "abc", "Main"}, "Invalid wait time specified (min=10)"},
        {{"-wait"}, "Invalid wait time specified (min=10)"},
        {{"-wait", "-20", "Main"}, "Invalid wait time specified (min=10)"},
        {{"-watchdog", "0", "Main"}, "Invalid watchdog time specified (min=1)"},
        {{"-watchdog", "1.5", "Main"}, "Invalid watchdog time specified (min=1)"},
        {{"-watchdog", "10s", "Main"}, "Invalid watchdog time specified (min=1)"},
        {{"-watchdog", "99999999999", "Main"}, "Invalid watchdog time specified (min=1)"},
        {{"-watchdog", "-5", "Main"}, "Invalid watchdog time specified (min=1)"},
        {{"-watchdog"}, "Invalid watchdog time specified (min=1)"},
        {{"-backoff", "2:1", "Main"}, "Invalid back-off specified (FIRST[:MAX] seconds)"},
        {{"-backoff", "1s", "Main"}, "Invalid back-off specified (FIRST[:MAX] seconds)"},
        {{"-backoff"}, "Invalid back-off specified (FIRST[:MAX] seconds)"},
        {{"-restarts", "5/0", "Main"}, "Invalid restart limit specified (N[/SECONDS])"},
        {{"-restarts", "-1", "Main"}, "Invalid restart limit specified (N[/SECONDS])"},
        {{"-restarts"}, "Invalid restart limit specified (N[/SECONDS])"},
        {{"-pidfile"}, "Invalid PID file specified"},
        {{"-outfile", "-debug", "Main"}, "Invalid Output File specified"},
        {{"-errfile"}, "Invalid Error File specified"},
        {{"-procname"}, "Invalid process name specified"},
        {{"-D", "Main"}, "Parameter -D must be followed by <name>=<value>"},
        {{"-D=1", "Main"}, "A property name must be specified before '='"},
        {{"-bogus", "-help"}, "Invalid option -bogus"},
        {{"--add-opens"}, "Invalid option --add-opens"},
        {{"--add-opens", "-x", "Main"}, "Invalid option --add-opens"},
        {{"--add-opens=", "Main"}, "Invalid option --add-opens="},
        {{"--add-opensx=y", "Main"}, "Invalid option --add-opensx=y"},
        {{"--enable-preview=1", "Main"}, "Invalid option --enable-preview=1"},
        {{"-Xmx1g", "-sever", "Main"}, "Invalid option -sever"},
    };
    for (const rejected_case &c : cases) {
        parsed p = run(c.words);
        SCOPED_TRACE(c.reason);
        EXPECT_FALSE(p.args);
        // The whole log is compared, so a second complaint about the same line, or a missing
        // summary, fails as well.
        EXPECT_EQ(p.log,
                  (std::vector<std::string>{c.reason, "Cannot parse command line arguments"}));
    }
}

// The commands on a running instance need only the pid file.
TEST(arguments, commands_on_a_running_instance_need_no_class) {
    // Pointers to members pair each word with the flag it must set, so one loop body serves all
    // the commands.
    const std::pair<const char *, bool arg_data::*> commands[] = {{"-stop", &arg_data::stop},
                                                                  {"-status", &arg_data::status},
                                                                  {"-reload", &arg_data::reload},
                                                                  {"-reopen", &arg_data::reopen}};
    for (const auto &[word, field] : commands) {
        parsed p = run({word, "-pidfile", "/run/svc.pid"});
        // ASSERT leaves the test here on a refused line; reading through an empty optional below
        // would be undefined.
        ASSERT_TRUE(p.args) << word;
        // std::optional has no ->* operator, so it is dereferenced before the member pointer is
        // applied.
        EXPECT_TRUE((*p.args).*field) << word;
        EXPECT_EQ(p.args->pidf, "/run/svc.pid");
        // No class was given and none is made up, while a line with only "-nodetach" is refused
        // for the same lack.
        EXPECT_FALSE(p.args->clas);
        EXPECT_TRUE(p.log.empty()) << word;
    }
}

// Looks at the raw text, because the messages() used by run() drops the part that is tested here.
TEST(arguments, error_lines_carry_the_program_name) {
    testing::internal::CaptureStderr();
    std::string prog = "/usr/sbin/vesk";
    char *argv[] = {prog.data(), nullptr};
    EXPECT_FALSE(arguments(1, argv));
    std::string err = testing::internal::GetCapturedStderr();
    // A search, not a comparison: the space before the name leaves room for whatever the log line
    // puts in front of it.
    EXPECT_NE(err.find(" vesk error: No class specified\n"), std::string::npos) << err;
    // The directory is cut off: "/usr/sbin/vesk" logs as "vesk". A name without a slash, as in the
    // next run, is used whole.
    EXPECT_STREQ(log_prog, "vesk");
    run({"Main"}, "plainname");
    EXPECT_STREQ(log_prog, "plainname");
}

// Only the class is given, so each value below is what the parser itself fills in. Changing a
// default changes what existing command lines do.
TEST(arguments, defaults) {
    parsed p = run({"Main"});
    ASSERT_TRUE(p.args);
    const arg_data &a = *p.args;
    EXPECT_TRUE(p.log.empty());
    EXPECT_EQ(a.pidf, "/var/run/vesk.pid");
    EXPECT_EQ(a.outfile, "/dev/null");
    EXPECT_EQ(a.errfile, "/dev/null");
    EXPECT_EQ(a.procname, "vesk.exec");
    // This asks whether a value is present, not whether it is empty: an empty user name given on
    // the line would count as set.
    EXPECT_FALSE(a.user || a.name || a.home);
    EXPECT_TRUE(a.dtch);
    EXPECT_FALSE(a.vers || a.help || a.chck || a.stop || a.install || a.remove || a.service);
    // Zero means that no wait was asked for. It cannot be mistaken for a given value, since those
    // start at 10.
    EXPECT_EQ(a.wait, 0);
    EXPECT_EQ(*a.clas, "Main");
}

TEST(arguments, vm_options_in_command_line_order) {
    // Options end at the class: "-debug" after "Main" belongs to the service, which is why the log
    // below holds no argument dump.
    parsed p = run({"-cp", "a.jar", "-Dx=1", "-classpath", "b.jar", "-Xmx64m", "-XX:+UseSerialGC",
                    "-verbose:gc", "-ea:pkg...", "-agentlib:x", "-agentpath:/x.so",
                    "-javaagent:a.jar", "-Dflag", "-Da=b=c", "-X", "Main", "-debug", "x"});
    ASSERT_TRUE(p.args);
    // Both class paths stay, each rewritten to -Djava.class.path at its own place, so the order
    // decides between them. "-Da=b=c" passes unsplit, and the bare "-X" leaves no entry.
    EXPECT_EQ(p.args->opts,
              (std::vector<std::string>{
                  "-Djava.class.path=a.jar", "-Dx=1", "-Djava.class.path=b.jar", "-Xmx64m",
                  "-XX:+UseSerialGC", "-verbose:gc", "-ea:pkg...", "-agentlib:x",
                  "-agentpath:/x.so", "-javaagent:a.jar", "-Dflag", "-Da=b=c"}));
    EXPECT_EQ(*p.args->clas, "Main");
    EXPECT_EQ(p.args->args, (std::vector<std::string>{"-debug", "x"}));
    // The bare "-X" is answered with two lines, but it does not refuse the command line.
    EXPECT_EQ(p.log, (std::vector<std::string>{"Option -X currently unsupported",
                                               "Please use \"java -X\" to see your extra VM "
                                               "options"}));
}

TEST(arguments, values_flags_and_modes) {
    // "-pidfile" and "-wait" appear twice to show that the later value replaces the earlier one,
    // also where the earlier is the loosely written "10x".
    parsed p =
        run({"-jvm",      "server",   "-home",    "/opt/jdk", "-user", "svc",      "-pidfile",
             "/p",        "-pidfile", "/q",       "-outfile", "&2",    "-errfile", "",
             "-procname", "px",       "-wait",    "10x",      "-wait", "15",       "-stop",
             "-check",    "-service", "-install", "Main"});
    ASSERT_TRUE(p.args);
    const arg_data &a = *p.args;
    EXPECT_EQ(*a.name, "server");
    EXPECT_EQ(*a.home, "/opt/jdk");
    EXPECT_EQ(*a.user, "svc");
    EXPECT_EQ(a.pidf, "/q") << "a value given twice keeps the later one";
    EXPECT_EQ(a.outfile, "&2");
    EXPECT_EQ(a.errfile, "") << "an empty word is a valid value";
    EXPECT_EQ(a.procname, "px");
    EXPECT_EQ(a.wait, 15);
    EXPECT_TRUE(a.stop && a.chck && a.service && a.install);
    EXPECT_FALSE(a.dtch);

    // Each mode on its own, since the long line above cannot show which of its words turned
    // detaching off.
    for (const char *mode : {"-version", "-check", "-nodetach"}) {
        parsed m = run({mode, "Main"});
        ASSERT_TRUE(m.args);
        EXPECT_FALSE(m.args->dtch) << mode;
    }
    // Text after the digits is ignored here and "10x" reads as 10, whereas "-watchdog 10s" is
    // refused.
    EXPECT_EQ(run({"-wait", "10x", "Main"}).args->wait, 10);
    parsed r = run({"-remove"});
    ASSERT_TRUE(r.args) << "-remove needs no class";
    EXPECT_FALSE(r.args->clas);
    parsed e = run({""});
    ASSERT_TRUE(e.args);
    EXPECT_EQ(*e.args->clas, "") << "an empty word is the class name";
}

TEST(arguments, module_options_in_both_forms) {
    // Mixes "--name=value" with "--name value" and puts a "-D" between them, so that joining two
    // words into one must not disturb the order.
    parsed p = run({"--add-opens=java.base/java.lang=ALL-UNNAMED",
                    "-Dx=1",
                    "--add-opens",
                    "java.base/java.io=ALL-UNNAMED",
                    "--enable-preview",
                    "--module-path",
                    "/m",
                    "--add-modules=jdk.httpserver",
                    "--limit-modules",
                    "java.base",
                    "--add-exports",
                    "a/b=c",
                    "--add-reads",
                    "a=b",
                    "--upgrade-module-path",
                    "/u",
                    "--patch-module",
                    "m=/p",
                    "--enable-native-access",
                    "ALL-UNNAMED",
                    "Main",
                    "--add-opens",
                    "x"});
    ASSERT_TRUE(p.args) << testing::PrintToString(p.log);
    // The VM gets the joined form whichever way the option was written. The value may hold '='
    // itself: "--patch-module" and "m=/p" become "--patch-module=m=/p". "--enable-preview" takes
    // no value, so the word after it is read as an option of its own.
    EXPECT_EQ(p.args->opts,
              (std::vector<std::string>{
                  "--add-opens=java.base/java.lang=ALL-UNNAMED", "-Dx=1",
                  "--add-opens=java.base/java.io=ALL-UNNAMED", "--enable-preview",
                  "--module-path=/m", "--add-modules=jdk.httpserver", "--limit-modules=java.base",
                  "--add-exports=a/b=c", "--add-reads=a=b", "--upgrade-module-path=/u",
                  "--patch-module=m=/p", "--enable-native-access=ALL-UNNAMED"}));
    // After the class the same word is the service's argument and is not joined with the "x"
    // behind it.
    EXPECT_EQ(p.args->args, (std::vector<std::string>{"--add-opens", "x"}));
}

TEST(arguments, help_ends_the_parse) {
    for (const char *word : {"-help", "-?", "--help"}) {
        // The unknown option behind the help word goes unnoticed; in front of it, it would refuse
        // the line.
        parsed p = run({word, "-bogus"});
        ASSERT_TRUE(p.args) << word;
        EXPECT_TRUE(p.args->help);
        EXPECT_FALSE(p.args->dtch);
    }
    // Valid options after the help word are not applied either: the home stays unset.
    parsed p = run({"-help", "-home", "/opt/jdk", "-debug"});
    ASSERT_TRUE(p.args);
    EXPECT_FALSE(p.args->home);
    EXPECT_TRUE(p.log.empty()) << "debugging stays off";
}

TEST(arguments, wait_without_value_after_a_valid_one) {
    // The second "-wait" finds an option where its number should be. That passes only because 20
    // is already in place; a "-wait" with no valid value before it is refused.
    parsed p = run({"-wait", "20", "-wait", "-nodetach", "Main"});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(p.args->wait, 20);
    EXPECT_FALSE(p.args->dtch) << "the next word is examined as an option";
}

TEST(arguments, debug_dump) {
    std::vector<std::string> words = {"/usr/sbin/vesk", "-debug", "-Dnoeq", "-cp", "a b",
                                      "Main",           "x"};
    std::vector<char *> argv;
    for (std::string &w : words)
        argv.push_back(w.data());
    // Only the text matters here, so the parse result is dropped.
    std::string err = stderr_of([&] { arguments(static_cast<int>(argv.size()), argv.data()); });
    // The "-debug" above switched the flag on for the whole process.
    log_debug_flag = false;
    // The complaint about "-Dnoeq" comes first because it is logged during the parse, and the dump
    // follows the last word. It is a warning only: the option is still one of the two listed.
    // Absent strings print as "null", and the class path "a b" stays a single option despite its
    // space.
    EXPECT_EQ(messages(err), (std::vector<std::string>{
                                 "Parameter -D must contain one '=' character",
                                 "+-- DUMPING PARSED COMMAND LINE ARGUMENTS --------------",
                                 "| Detach:          True",
                                 "| Show Version:    No",
                                 "| Show Help:       No",
                                 "| Check Only:      Disabled",
                                 "| Stop:            False",
                                 "| Wait:            0",
                                 "| Ready:           by the service's form",
                                 "| Listen:          no",
                                 "| Watchdog:        0",
                                 "| Back-off:        60 s after a life under 60 s",
                                 "| Restarts:        no limit",
                                 "| Run as service:  No",
                                 "| Install service: No",
                                 "| Remove service:  No",
                                 "| JVM Name:        \"null\"",
                                 "| Java Home:       \"null\"",
                                 "| PID File:        \"/var/run/vesk.pid\"",
                                 "| User Name:       \"null\"",
                                 "| Extra Options:   2",
                                 "|   \"-Dnoeq\"",
                                 "|   \"-Djava.class.path=a b\"",
                                 "| Class Invoked:   \"Main\"",
                                 "| Class Arguments: 1",
                                 "|   \"x\"",
                                 "+-------------------------------------------------------",
                             }));
}

TEST(arguments, large_argument_vector) {
    // About 2 MB of options ("-Dp0=" and so on, with 100 characters of value each) and as many
    // service arguments of 1 to 7 control characters. A fixed limit on count or size would show up
    // in the totals below.
    std::vector<std::string> words;
    for (int i = 0; i < 20000; ++i)
        words.push_back("-Dp" + std::to_string(i) + "=" + std::string(100, 'v'));
    words.push_back("Main");
    for (int i = 0; i < 20000; ++i)
        words.push_back(std::string(1 + i % 7, '\x01'));
    parsed p = run(words);
    ASSERT_TRUE(p.args);
    EXPECT_EQ(p.args->opts.size(), 20000u);
    EXPECT_EQ(p.args->args.size(), 20000u);
}

} // namespace

namespace {

TEST(arguments, the_java_commands_own_forms) {
    // Short for "-jvm server": both spellings fill the same field.
    parsed p = run({"-server", "Main"});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(*p.args->name, "server");
    p = run({"-jvm", "x", "-client", "Main"});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(*p.args->name, "client") << "the last choice stands, as with -jvm twice";

    // -jar: the jar is the whole class path; the words after it are the
    // service's, options or not.
    p = run({"-cp", "a.jar", "-Dx=1", "-Djava.class.path=b", "-jar", "app.jar", "-cp", "c"});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(*p.args->jar, "app.jar");
    // The jar stands in for the class, so the line is complete without one.
    EXPECT_FALSE(p.args->clas);
    EXPECT_EQ(p.args->args, (std::vector<std::string>{"-cp", "c"}));
    // Both class paths given before "-jar", the "-cp" and the plain property, are gone, and the
    // jar's entry comes last. Without "-jar", repeated class paths would all stay.
    EXPECT_EQ(p.args->opts, (std::vector<std::string>{"-Dx=1", "-Djava.class.path=app.jar"}));
    p = run({"-jar"});
    EXPECT_FALSE(p.args);
    EXPECT_EQ(p.log, (std::vector<std::string>{"Invalid jar file specified",
                                               "Cannot parse command line arguments"}));

    // "@@" stands for a word that begins with "@".
    p = run({"@@Main", "@x"});
    ASSERT_TRUE(p.args);
    // One "@" is taken off and no file is looked for. The "@x" after the class keeps its single
    // "@", since argument files are no longer expanded there.
    EXPECT_EQ(*p.args->clas, "@Main");
    EXPECT_EQ(p.args->args, std::vector<std::string>{"@x"});
}

TEST(arguments, argument_files_where_an_option_may_stand) {
    temp_dir t;
    // The quotes keep "my file.pid" one word, and the comment line adds no word at all.
    std::string opts = t.file("opts", "-Dx=1 -pidfile 'my file.pid'\n# nothing here\n");
    std::string cls = t.file("cls", "Main first\n");
    std::string nested = t.file("nested", "@" + opts + " Main\n");
    // The first file supplies options, the one after "-cp" supplies that option's value, and the
    // third supplies "Main first". The class is then known, so the fourth word stays as it is, "@"
    // included, and becomes an argument.
    parsed p = run({"@" + opts, "-cp", "@" + t.file("cp", "a.jar"), "@" + cls, "@" + cls});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(p.args->pidf, "my file.pid");
    EXPECT_EQ(p.args->opts, (std::vector<std::string>{"-Dx=1", "-Djava.class.path=a.jar"}));
    EXPECT_EQ(*p.args->clas, "Main");
    EXPECT_EQ(p.args->args, (std::vector<std::string>{"first", "@" + cls}));
    p = run({"@" + nested});
    ASSERT_TRUE(p.args);
    EXPECT_EQ(*p.args->clas, "@" + opts) << "no nesting: the word is taken as it is";
    p = run({"@" + (t.path / "missing").string(), "Main"});
    EXPECT_FALSE(p.args);
    // Checked before log[0] is read, which would be out of bounds on an empty log.
    ASSERT_EQ(p.log.size(), 2u);
    // rfind with position 0 matches only at the start, so this compares the beginning of the line;
    // what follows the path is left open.
    EXPECT_EQ(p.log[0].rfind("Cannot read argument file " + (t.path / "missing").string(), 0), 0u);
}

TEST(arguments, jdk_java_options_before_the_command_lines) {
    setenv("JDK_JAVA_OPTIONS", "-Dx=env '-Dy=a b' -cp e.jar --add-opens m/p=ALL-UNNAMED", 1);
    parsed p = run({"-Dx=cmd", "Main"});
    ASSERT_TRUE(p.args);
    // The variable's words come first, so "-Dx=env" stands before "-Dx=cmd" and both are kept. Its
    // "-cp" and two-word "--add-opens" are rewritten just as on the command line.
    EXPECT_EQ(p.args->opts,
              (std::vector<std::string>{"-Dx=env", "-Dy=a b", "-Djava.class.path=e.jar",
                                        "--add-opens=m/p=ALL-UNNAMED", "-Dx=cmd"}));
    // The executor is handed the variable's words before the command line's.
    EXPECT_EQ(p.args->words,
              (std::vector<std::string>{"-Dx=env", "-Dy=a b", "-cp", "e.jar", "--add-opens",
                                        "m/p=ALL-UNNAMED", "-Dx=cmd", "Main"}));
    // "-pidfile" is fine on the command line but refused in the variable, and the message names
    // the variable as the source.
    setenv("JDK_JAVA_OPTIONS", "-Dx=1 -pidfile p", 1);
    p = run({"Main"});
    EXPECT_FALSE(p.args);
    ASSERT_FALSE(p.log.empty());
    EXPECT_EQ(p.log[0], "Invalid option in JDK_JAVA_OPTIONS: -pidfile");
    // The faulty variable is still set here: the line passes because the variable is not consulted
    // for this command.
    p = run({"-stop", "Main"});
    EXPECT_TRUE(p.args) << "not for -stop";
    // A variable left set would put its words in front of those of later parses.
    unsetenv("JDK_JAVA_OPTIONS");
}

// java's rules for the variable: white space and quotes, no comments, no
// escapes, "@files" expanded (the system tests hold them against java).
TEST(arguments, jdk_java_options_as_java_reads_them) {
    temp_dir t;
    std::string file = t.file("opts", "-Df=1 # a comment here\n-Dg='x y'");
    struct env_case {
        std::string env;
        std::vector<std::string> opts;
    };
    // '#' is an ordinary character in the variable ("x#y") but starts a comment in the file.
    // Backslashes stay as they are, and quotes may open inside a word: -Da="x y"z gives "-Da=x
    // yz". "-showversion" leaves no VM option behind.
    const env_case cases[] = {
        {"-Da=x#y -Db=z", {"-Da=x#y", "-Db=z"}},
        {"\"-Da=C:\\temp\\new\"", {"-Da=C:\\temp\\new"}},
        {"-Da=\"x y\"z\t-Db='q\"'\n", {"-Da=x yz", "-Db=q\""}},
        {"@" + file + " -Dh=2", {"-Df=1", "-Dg=x y", "-Dh=2"}},
        {"-showversion --class-path=c", {"-Djava.class.path=c"}},
    };
    for (const env_case &c : cases) {
        setenv("JDK_JAVA_OPTIONS", c.env.c_str(), 1);
        parsed p = run({"Main"});
        ASSERT_TRUE(p.args) << c.env << testing::PrintToString(p.log);
        EXPECT_EQ(p.args->opts, c.opts) << c.env;
    }
    // An open quote refuses the line here, while in an argument file the line's end simply ends
    // the word.
    setenv("JDK_JAVA_OPTIONS", "-Da='open", 1);
    parsed p = run({"Main"});
    EXPECT_FALSE(p.args);
    EXPECT_EQ(p.log,
              (std::vector<std::string>{"Unmatched quote in environment variable JDK_JAVA_OPTIONS",
                                        "Cannot parse command line arguments"}));
    unsetenv("JDK_JAVA_OPTIONS");
}

// The front end's executor takes its words as they are: no file is read and
// the variable is not read again; the marker is gone after it.
TEST(arguments, the_executor_takes_its_words_as_they_are) {
    // The same option is also among the words below, so a second reading of the variable would
    // show as a duplicate in `opts`.
    setenv("JDK_JAVA_OPTIONS", "-Denv=1", 1);
    setenv(expanded_marker, "1", 1);
    parsed p = run({"-Denv=1", "@/nonexistent", "Main"}, "vesk.exec");
    ASSERT_TRUE(p.args) << testing::PrintToString(p.log);
    EXPECT_EQ(p.args->opts, std::vector<std::string>{"-Denv=1"});
    // Had the word been taken as an argument file, the parse would have failed on a file that does
    // not exist.
    EXPECT_EQ(*p.args->clas, "@/nonexistent");
    // Left in place, the marker would make a later parse in this process skip its argument files
    // and the variable too.
    EXPECT_EQ(getenv(expanded_marker), nullptr);
    unsetenv("JDK_JAVA_OPTIONS");
}

// The words java accepts for a class path and its version.
TEST(arguments, class_path_and_showversion_as_java_takes_them) {
    parsed p = run({"--class-path", "a", "--class-path=b", "-showversion", "Main"});
    ASSERT_TRUE(p.args) << testing::PrintToString(p.log);
    EXPECT_EQ(p.args->opts,
              (std::vector<std::string>{"-Djava.class.path=a", "-Djava.class.path=b"}));
    EXPECT_TRUE(p.args->showversion);
    // Unlike "-version", this word does not turn detaching off: the service is still to run.
    EXPECT_TRUE(p.args->dtch);
    p = run({"--class-path"});
    EXPECT_EQ(p.log, (std::vector<std::string>{"Invalid classpath specified",
                                               "Cannot parse command line arguments"}));
}

// Every option word of the help page is a row of the one table, and takes
// a value exactly where the page shows one; every row of the table is on
// the page; the argument files and the parser agree with it.
TEST(arguments, the_help_page_and_the_table_name_the_same_words) {
    testing::internal::CaptureStdout();
    help(home_data{});
    std::istringstream page(testing::internal::GetCapturedStdout());
    std::string line;
    size_t words = 0;
    std::set<std::string> shown_names;
    while (std::getline(page, line)) {
        // Option lines are known by four spaces and a dash at the very start; other lines of the
        // page are passed over.
        if (line.rfind("    -", 0) != 0) continue; // "    -cp / -classpath <...>"
        SCOPED_TRACE(line);
        std::vector<std::string> names;
        // Set by a separate word that begins with '<', and it counts for all names on the line: in
        // "-cp / -classpath <...>" both take a value. The "/" is neither a name nor a value.
        bool value_word = false;
        std::istringstream in(line);
        for (std::string word; in >> word;)
            if (word[0] == '-')
                names.push_back(word);
            else if (word[0] == '<')
                value_word = true;
        for (const std::string &shown : names) {
            // "-D<name>=<value>", "-X<option>", "-verbose[:class|gc|jni]":
            // the value is part of the word.
            size_t attached = shown.find_first_of("<[");
            // When nothing is attached, `attached` is npos and substr returns the whole word.
            std::string name = shown.substr(0, attached);
            bool with_value = attached != std::string::npos;
            // A row with an attached value is looked up with something attached:
            // "-D<name>=<value>" is cut to "-D" and searched as "-D1", which must lead back to the
            // row "-D".
            const option_row *row = find_option(with_value ? name + "1" : name);
            ASSERT_NE(row, nullptr) << name;
            EXPECT_STREQ(row->word, name.c_str());
            EXPECT_EQ(row->value == option_value::attached, with_value) << name;
            EXPECT_EQ(takes_next_word(name), value_word) << name;
            shown_names.insert(name);
            ++words;
        }
    }
    // If the page's layout changed and no line matched, the loop above would have compared
    // nothing.
    EXPECT_GE(words, 20u) << "the page's option lines were found";
    // The other direction: a row added to the table without a line on the help page fails here.
    for (const option_row &row : option_table)
        EXPECT_TRUE(shown_names.count(row.word)) << row.word << " is not on the help page";
    // Each row's word is found as itself, and a value word after a row that
    // takes one is never the class name, in a file as on the command line.
    for (const option_row &row : option_table) {
        const option_row *found = find_option(row.word);
        ASSERT_NE(found, nullptr) << row.word;
        // A row that matches longer words through its attached value must not catch the word of
        // another row.
        EXPECT_STREQ(found->word, row.word);
    }
}

// A line's end ends a word, inside quotes too, as with java.
TEST(argfiles, line_end_ends_a_quoted_word) {
    EXPECT_EQ(argfile_words("\"a\nb\""), (std::vector<std::string>{"a", "b"}));
    // The quote after "z" does not split the word: "z" and "w" come out joined.
    EXPECT_EQ(argfile_words("\"x\" \"y\nz\"w"), (std::vector<std::string>{"x", "y", "zw"}));
    // A quote with nothing behind it on its line still makes a word, an empty one.
    EXPECT_EQ(argfile_words("\"\nx"), (std::vector<std::string>{"", "x"}));
    // The text stops right after a backslash and a line end, and no word comes out, not even the
    // "a" already read.
    EXPECT_EQ(argfile_words("\"a\\\n"), std::vector<std::string>{});
}

} // namespace
