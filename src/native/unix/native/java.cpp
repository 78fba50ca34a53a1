#include "java.h"

#include "debug.h"
#include "dso.h"
#include "loader_classes.h"
#include "reports.h"
#include "signals.h"
#include "unique_fd.h"
#include "vesk.h"
#include "vm_plan.h"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <iterator>
#include <jni.h>
#include <memory>
#include <new>
#include <string_view>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

JavaVM *jvm = nullptr;
JNIEnv *env = nullptr;
jclass cls = nullptr; // a local reference of the creating thread, kept for the VM's life

const char *const loader_class = VESK_LOADER_CLASS;

using create_vm_t = jint(JNICALL *)(JavaVM **, void **, void *);

// Whether the VM has been created, and whether the host itself is ending
// it through System.exit.
std::atomic<bool> created_vm{false};
std::atomic<bool> ending{false};
// The code the host halts the VM with, once the shutdown hooks have run; -1
// before.
std::atomic<int> halting{-1};
// The archive of the plan the VM was created with, for the abort hook.
archive_plan vm_archive;

bool trains_archive() {
    return vm_archive.mode == archive_mode::train;
}

// The VM of a training run that writes an AOT cache has the JDK start
// another VM as it halts, to assemble the cache, with this process's
// standard streams and this VM's options in its JAVA_TOOL_OPTIONS, which
// that VM repeats on standard error ("Picked up JAVA_TOOL_OPTIONS: ...").
// The service has stopped by then: its socket (standard input) is none of
// that VM's business, and vesk's own options none of the error file's. So
// for the halt standard input is /dev/null and standard error a memory
// file, whose lines but that one go to the error file once the VM is done.
int halt_errors = -1; // the memory file
// The error file meanwhile. Taken by the first hook that runs: the exit
// hook of the halting thread and the abort hook of a thread that crashes
// meanwhile may both come, and the copy and the closes happen once.
std::atomic<int> saved_errors{-1};
log_stream saved_stream = {}; // how the log wrote to the error file

void hold_halt_streams() {
    unique_fd null_fd(open("/dev/null", O_RDONLY | O_CLOEXEC));
    // Without it standard input stays as it is: the assembly only inherits
    // one more descriptor.
    if (null_fd && dup2(null_fd.get(), 0) < 0) log_failure("dup2", "Cannot close standard input");
    unique_fd memory(memfd_create("vesk-halt-errors", MFD_CLOEXEC));
    unique_fd saved(fcntl(2, F_DUPFD_CLOEXEC, 3));
    if (!memory || !saved || dup2(memory.get(), 2) < 0) return; // the errors go as they are
    saved_stream = log_stream_now();
    halt_errors = memory.release();
    saved_errors.store(saved.release()); // last: a hook takes what is set before
    log_check_stream();
}

// Async-signal-safe: the VM's exit and abort hooks call it.
void release_halt_streams() {
    const int saved = saved_errors.exchange(-1);
    if (saved < 0) return;
    (void)dup2(saved, 2); // between two open descriptors: cannot fail
    // The lines that follow (the abort hook's) go as they did before the
    // halt: to the journal with their priority, never waiting.
    log_stream_back(saved_stream);
    constexpr std::string_view repeated = "Picked up JAVA_TOOL_OPTIONS: ";
    char buf[4096];
    size_t held = 0;      // the start of a line not yet whole, at buf's start
    bool decided = false; // a line longer than buf: whether it is written was decided at its start
    bool skip = false;
    // Writes a piece of a line: the line's start decides for all of it.
    auto put = [&](const char *piece, size_t len) {
        if (!decided) skip = std::string_view(piece, len).starts_with(repeated);
        if (!skip) (void)!write(2, piece, len); // as every line of the log: never retried
    };
    for (off_t at = 0;;) {
        ssize_t n = pread(halt_errors, buf + held, sizeof buf - held, at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break; // read from memory: only the end stops it
        at += n;
        const size_t len = held + static_cast<size_t>(n);
        size_t from = 0;
        for (size_t i = 0; i < len; ++i) {
            if (buf[i] != '\n') continue;
            put(buf + from, i + 1 - from);
            decided = false;
            from = i + 1;
        }
        held = len - from;
        memmove(buf, buf + from, held);
        if (held == sizeof buf) {
            put(buf, held);
            decided = true;
            held = 0;
        }
    }
    if (held > 0) put(buf, held);
    close(halt_errors); // read from memory: nothing is lost
    close(saved);       // a copy of descriptor 2, which stays open
}

// The VM calls this when it aborts, from its crash path, after it wrote its
// error file: only async-signal-safe calls, and no exit(), whose handlers
// and stream flushes could hang or crash again there. The VM aborts the
// process when this returns (SIGABRT), and the controller, told of the
// crash first, reads that as a crash, not as a signal from outside. A VM
// that aborts while it is created (a -javaagent that cannot be loaded, too
// small a heap) did not crash: a fresh one would only abort again.
void JNICALL java_abort_hook() {
    // The VM of a training run writes the archive as it halts, and aborts
    // when it cannot (a full disk): the service had stopped in order, and
    // ends as it would have; what the VM left is never installed.
    release_halt_streams();
    if (const int code = halting.load(); code >= 0 && trains_archive()) {
        log_error("Cannot create the class-data archive %s: the Java VM aborted as it wrote it, "
                  "after the service had stopped",
                  vm_archive.path.c_str());
        report_archive_unwritten();
        _exit(code);
    }
    if (!created_vm.load()) {
        log_error("Java VM aborted while it was created");
        _exit(exit_vm_aborted);
    }
    report_vm_crashed();
}

// The VM calls this on its way out through System.exit or Runtime.exit; it
// then ends the process with `code` itself. A call that is not the host's
// own is the service's: say so, since the controller only sees the code.
void JNICALL java_exit_hook(jint code) {
    release_halt_streams();
    if (ending.load()) return;
    report_exit_call(code);
    if (code == 0)
        log_debug("Service called System.exit(0)");
    else
        log_error("Service called System.exit(%d)", static_cast<int>(code));
}

// The loader's native method ended(boolean, String): a service of the main
// form has ended by itself, `failed` when its main threw.
void JNICALL ended(JNIEnv *jenv, jobject, jboolean failed, jstring reason) {
    if (failed == JNI_TRUE) {
        const char *text = reason != nullptr ? jenv->GetStringUTFChars(reason, nullptr) : nullptr;
        log_error("Service failed: %s", text != nullptr ? text : "(no reason given)");
        if (text != nullptr) jenv->ReleaseStringUTFChars(reason, text);
    } else {
        log_debug("Service ended: its main returned and no thread of its own is left");
    }
    main_ended(failed == JNI_TRUE);
}

// The loader's native method shutdown(boolean): a reload or a stop request.
void JNICALL shutdown(JNIEnv *, jobject, jboolean reload) {
    log_debug("Shutdown requested (reload is %d)", static_cast<int>(reload));
    if (reload == JNI_TRUE)
        main_reload();
    else
        main_shutdown();
}

// The loader's native method beat(): the VM lives, as its heartbeat thread
// has just found.
void JNICALL beat(JNIEnv *, jobject) {
    say_beat();
}

// A report of the loader's, an error line for each of its lines; `fallback`
// alone when its text cannot be had.
void log_report(JNIEnv *jenv, jstring report, const char *fallback) {
    const char *text = report != nullptr ? jenv->GetStringUTFChars(report, nullptr) : nullptr;
    if (text == nullptr) {
        jenv->ExceptionClear(); // OutOfMemoryError: the line below says what is known
        log_error("%s", fallback);
        return;
    }
    for (std::string_view rest = text; !rest.empty();) {
        size_t end = rest.find('\n');
        log_error("%s", std::string(rest.substr(0, end)).c_str());
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    jenv->ReleaseStringUTFChars(report, text);
}

// The loader's native method deadlocked(String): its heartbeat thread found
// threads deadlocked; the report names them with their stacks.
void JNICALL deadlocked(JNIEnv *jenv, jobject, jstring report) {
    log_report(jenv, report, "Service threads deadlocked");
}

// The loader's native method failed(String): why a step of the service
// failed (what it threw, and where in the service's own code), at error
// priority; the whole stack trace went to standard error as the service's
// output, where the journal keeps it at its default priority.
void JNICALL failed(JNIEnv *jenv, jobject, jstring report) {
    log_report(jenv, report, "The service threw an exception");
}

// The loader's native method status(byte[]): the service's status line, in
// UTF-8, for its controller, which cleans it; only its first bytes are
// taken.
void JNICALL status(JNIEnv *jenv, jobject, jbyteArray line) {
    char bytes[status_line_max + 1];
    jsize len = line != nullptr ? jenv->GetArrayLength(line) : 0;
    len = std::min<jsize>(len, static_cast<jsize>(sizeof bytes));
    if (len > 0) jenv->GetByteArrayRegion(line, 0, len, reinterpret_cast<jbyte *>(bytes));
    report_status_line(bytes, static_cast<size_t>(len));
}

// The loader's native method readiness(boolean): the service says it is
// ready again, or not ready.
void JNICALL readiness(JNIEnv *, jobject, jboolean ready) {
    report_readiness(ready == JNI_TRUE);
}

// The loader's native method hung(): the service says it has hung.
void JNICALL hung(JNIEnv *, jobject) {
    log_debug("The service says it has hung");
    report_hung();
}

// The hooks that follow the command line's options: abort and exit.
constexpr size_t hook_options = 2;

// The creation arguments; they and their strings live as long as the VM.
// Null when memory runs out.
JavaVMInitArgs *creation_arguments(const std::vector<std::string> &opts) {
    size_t onum = opts.size();
    auto *options = new (std::nothrow) JavaVMOption[onum + hook_options];
    auto *init = new (std::nothrow) JavaVMInitArgs;
    if (options == nullptr || init == nullptr) return nullptr;
    for (size_t i = 0; i < onum; ++i) {
        options[i].optionString = strdup(opts[i].c_str());
        options[i].extraInfo = nullptr;
        if (options[i].optionString == nullptr) return nullptr;
    }
    options[onum].optionString = strdup("abort");
    options[onum].extraInfo = reinterpret_cast<void *>(&java_abort_hook);
    options[onum + 1].optionString = strdup("exit");
    options[onum + 1].extraInfo = reinterpret_cast<void *>(&java_exit_hook);
    if (options[onum].optionString == nullptr || options[onum + 1].optionString == nullptr)
        return nullptr;
    init->version = JNI_VERSION_1_4;
    init->nOptions = static_cast<jint>(onum + hook_options);
    init->options = options;
    init->ignoreUnrecognized = JNI_FALSE;
    return init;
}

void dump(const JavaVMInitArgs &init) {
    log_debug("+-- DUMPING JAVA VM CREATION ARGUMENTS -----------------");
    log_debug("| Version:                       %#08x", static_cast<unsigned>(init.version));
    log_debug("| Ignore Unrecognized Arguments: %s",
              init.ignoreUnrecognized == JNI_TRUE ? "True" : "False");
    log_debug("| Extra options:                 %d", static_cast<int>(init.nOptions));
    for (jint i = 0; i + static_cast<jint>(hook_options) < init.nOptions; ++i)
        log_debug(
            "|   \"%s\" (0x%08lx)", init.options[i].optionString,
            static_cast<unsigned long>(reinterpret_cast<uintptr_t>(init.options[i].extraInfo)));
    log_debug("+-------------------------------------------------------");
}

// The loader's methods that the host calls, with their messages: the one
// for a method the class lacks, and for the four steps of the service's
// life the ones for a false and a true result.
struct loader_method {
    const char *name, *signature, *not_found, *returned_false, *success;
};
enum method_index {
    load_m,
    start_m,
    stop_m,
    destroy_m,
    check_m,
    version_m,
    form_m,
    main_class_m,
    watchdog_m
};
const loader_method loader_methods[] = {
    {"load", "(Ljava/lang/String;[Ljava/lang/String;)Z",
     "Cannot find Daemon Loader \"load\" entry point", "Cannot load daemon",
     "Daemon loaded successfully"},
    {"start", "()Z", "Cannot find Daemon Loader \"start\" entry point", "Cannot start daemon",
     "Daemon started successfully"},
    {"stop", "()Z", "Cannot found Daemon Loader \"stop\" entry point", "Cannot stop daemon",
     "Daemon stopped successfully"},
    {"destroy", "()Z", "Cannot found Daemon Loader \"destroy\" entry point",
     "Cannot destroy daemon", "Daemon destroyed successfully"},
    {"check", "(Ljava/lang/String;)Z", "Cannot found Daemon Loader \"check\" entry point", nullptr,
     nullptr},
    {"version", "()Z", "Cannot found Daemon Loader \"version\" entry point", nullptr, nullptr},
    {"form", "(Ljava/lang/String;)Ljava/lang/String;",
     "Cannot find Daemon Loader \"form\" entry point", nullptr, nullptr},
    {"mainClass", "(Ljava/lang/String;)Ljava/lang/String;",
     "Cannot find Daemon Loader \"mainClass\" entry point", nullptr, nullptr},
    {"watchdog", "(J)Z", "Cannot find Daemon Loader \"watchdog\" entry point", nullptr, nullptr},
};

// A Java exception that the last JNI call left pending: printed to
// standard error (where the service's own output goes) and cleared, so
// that the caller can report its step's failure and the next call is
// legal. True when there was one.
bool exception_pending() {
    if (env->ExceptionCheck() == JNI_FALSE) return false;
    env->ExceptionDescribe(); // prints and clears it
    return true;
}

// Clears what a lookup that failed left pending (NoClassDefFoundError,
// NoSuchMethodError): the caller's error line says all there is to say.
void clear_exception() {
    env->ExceptionClear();
}

// The loader's method, or null when the class has none: each is looked up
// when it is needed, so that a loader of an earlier release, which lacks
// the later ones, fails only in a step that needs what it lacks.
jmethodID find_loader_method(method_index m) {
    const loader_method &method = loader_methods[m];
    jmethodID id = env->GetStaticMethodID(cls, method.name, method.signature);
    if (id == nullptr) clear_exception(); // NoSuchMethodError
    return id;
}

// The loader's method, or null after its error line.
jmethodID loader_method_id(method_index m) {
    jmethodID id = find_loader_method(m);
    if (id == nullptr) log_error("%s", loader_methods[m].not_found);
    return id;
}

// Logs the outcome of one step of the service's life.
bool result(method_index m, jboolean r) {
    if (r == JNI_FALSE) {
        log_error("%s", loader_methods[m].returned_false);
        return false;
    }
    log_debug("%s", loader_methods[m].success);
    return true;
}

// Text from the command line as the java command makes a String of it:
// its bytes decoded in the platform's encoding (sun.jnu.encoding, from the
// locale), not read as the modified UTF-8 that NewStringUTF takes, which
// garbles characters outside the Basic Multilingual Plane. Null after an
// error line.
jstring platform_string(const std::string &text) {
    static jclass string_class = nullptr;
    static jmethodID from_bytes = nullptr;
    static jstring encoding = nullptr;
    if (string_class == nullptr) {
        jclass found = env->FindClass("java/lang/String");
        jclass system = env->FindClass("java/lang/System");
        jmethodID get = system != nullptr
                            ? env->GetStaticMethodID(system, "getProperty",
                                                     "(Ljava/lang/String;)Ljava/lang/String;")
                            : nullptr;
        jstring key = get != nullptr ? env->NewStringUTF("sun.jnu.encoding") : nullptr;
        auto name = key != nullptr
                        ? static_cast<jstring>(env->CallStaticObjectMethod(system, get, key))
                        : nullptr;
        bool thrown = exception_pending();
        if (found == nullptr || name == nullptr || thrown) {
            log_error("Cannot find the platform's encoding");
            return nullptr;
        }
        string_class = static_cast<jclass>(env->NewGlobalRef(found));
        encoding = static_cast<jstring>(env->NewGlobalRef(name));
        from_bytes = env->GetMethodID(string_class, "<init>", "([BLjava/lang/String;)V");
        if (from_bytes == nullptr) exception_pending();
        env->DeleteLocalRef(key);
        env->DeleteLocalRef(name);
        env->DeleteLocalRef(found);
        env->DeleteLocalRef(system);
    }
    jsize len = static_cast<jsize>(text.size());
    jbyteArray bytes = from_bytes != nullptr ? env->NewByteArray(len) : nullptr;
    if (bytes == nullptr) {
        exception_pending(); // OutOfMemoryError
        return nullptr;
    }
    env->SetByteArrayRegion(bytes, 0, len, reinterpret_cast<const jbyte *>(text.data()));
    auto result = static_cast<jstring>(env->NewObject(string_class, from_bytes, bytes, encoding));
    env->DeleteLocalRef(bytes);
    return exception_pending() ? nullptr : result;
}

// The form the loader took the loaded class for ("daemon", "reflective",
// "main"); empty when the loader does not tell. Named in a debug line.
std::string loaded_form;

void note_form(jstring name) {
    jmethodID method = find_loader_method(form_m);
    if (method == nullptr) {
        log_debug("Service form: not told by this loader");
        return;
    }
    auto form = static_cast<jstring>(env->CallStaticObjectMethod(cls, method, name));
    if (exception_pending()) form = nullptr;
    const char *text = form != nullptr ? env->GetStringUTFChars(form, nullptr) : nullptr;
    loaded_form = text != nullptr ? text : "";
    log_debug("Service form: %s", text != nullptr ? text : "none");
    if (text != nullptr) env->ReleaseStringUTFChars(form, text);
    if (form != nullptr) env->DeleteLocalRef(form);
}

// One argument-less step of the service's life.
bool call_plain(method_index m) {
    jmethodID method = loader_method_id(m);
    if (method == nullptr) return false;
    jboolean r = env->CallStaticBooleanMethod(cls, method);
    return result(m, exception_pending() ? JNI_FALSE : r);
}

// The loader's native method construct(Class, Constructor): an instance
// made through the constructor, as JNI makes one; null with the
// constructor's exception pending when it throws.
jobject JNICALL construct(JNIEnv *jenv, jclass, jclass clas, jobject constructor) {
    return jenv->NewObject(clas, jenv->FromReflectedMethod(constructor));
}

// The loader's native method call(Class, Object, Method, Object[]): calls a
// method that returns nothing with its one argument or none, on the target
// or, when that is null, on the class; what it throws stays pending for the
// loader.
void JNICALL call(JNIEnv *jenv, jclass, jclass owner, jobject target, jobject method,
                  jobjectArray args) {
    jmethodID id = jenv->FromReflectedMethod(method);
    jvalue values[1] = {};
    if (jenv->GetArrayLength(args) > 0) values[0].l = jenv->GetObjectArrayElement(args, 0);
    if (target == nullptr)
        jenv->CallStaticVoidMethodA(owner, id, values);
    else
        jenv->CallVoidMethodA(target, id, values);
    if (values[0].l != nullptr) jenv->DeleteLocalRef(values[0].l);
}

// The loader's native methods. Every loader has `shutdown`; the others came
// later, and a loader of an earlier release (bundled with an application)
// never calls them, so each is bound where the class declares it.
struct native_method {
    JNINativeMethod method;
    bool required;
};
native_method natives[] = {
    {{const_cast<char *>("shutdown"), const_cast<char *>("(Z)V"),
      reinterpret_cast<void *>(&shutdown)},
     true},
    {{const_cast<char *>("ended"), const_cast<char *>("(ZLjava/lang/String;)V"),
      reinterpret_cast<void *>(&ended)},
     false},
    {{const_cast<char *>("construct"),
      const_cast<char *>("(Ljava/lang/Class;Ljava/lang/reflect/Constructor;)Ljava/lang/Object;"),
      reinterpret_cast<void *>(&construct)},
     false},
    {{const_cast<char *>("call"),
      const_cast<char *>(
          "(Ljava/lang/Class;Ljava/lang/Object;Ljava/lang/reflect/Method;[Ljava/lang/Object;)V"),
      reinterpret_cast<void *>(&call)},
     false},
    {{const_cast<char *>("beat"), const_cast<char *>("()V"), reinterpret_cast<void *>(&beat)},
     false},
    {{const_cast<char *>("deadlocked"), const_cast<char *>("(Ljava/lang/String;)V"),
      reinterpret_cast<void *>(&deadlocked)},
     false},
    {{const_cast<char *>("failed"), const_cast<char *>("(Ljava/lang/String;)V"),
      reinterpret_cast<void *>(&failed)},
     false},
};

// The service's word on itself (service_state.h), bound as the others are
// where the class declares them; not counted for `direct`.
native_method state_natives[] = {
    {{const_cast<char *>("status"), const_cast<char *>("([B)V"), reinterpret_cast<void *>(&status)},
     false},
    {{const_cast<char *>("readiness"), const_cast<char *>("(Z)V"),
      reinterpret_cast<void *>(&readiness)},
     false},
    {{const_cast<char *>("hung"), const_cast<char *>("()V"), reinterpret_cast<void *>(&hung)},
     false},
};

// Binds each native method the loader class declares; false when one that
// every loader has could not be bound.
bool register_natives() {
    int direct_bound = 0; // of construct and call
    for (native_method &n : natives) {
        if (env->RegisterNatives(cls, &n.method, 1) == 0) {
            if (strcmp(n.method.name, "construct") == 0 || strcmp(n.method.name, "call") == 0)
                ++direct_bound;
            continue;
        }
        if (n.required) {
            exception_pending();
            return false;
        }
        clear_exception(); // NoSuchMethodError: a loader that never calls it
        log_debug("No native method %s in the loader: not bound", n.method.name);
    }
    // With construct and call bound the loader makes and calls the service
    // through them rather than by reflection.
    jfieldID direct = env->GetStaticFieldID(cls, "direct", "Z");
    if (direct == nullptr)
        clear_exception(); // NoSuchFieldError: a loader that has neither
    else if (direct_bound == 2)
        env->SetStaticBooleanField(cls, direct, JNI_TRUE);
    for (native_method &n : state_natives) {
        if (env->RegisterNatives(cls, &n.method, 1) == 0) continue;
        clear_exception(); // NoSuchMethodError: a loader that never calls it
        log_debug("No native method %s in the loader: not bound", n.method.name);
    }
    return true;
}

// -showversion: the version lines of the java command, written by the
// runtime itself as java has it write them (on standard error), before the
// service is loaded. A runtime without them shows none; the start goes on.
void show_version() {
    jclass props = env->FindClass("java/lang/VersionProps");
    jmethodID print = props != nullptr ? env->GetStaticMethodID(props, "print", "(Z)V") : nullptr;
    if (print == nullptr) {
        clear_exception(); // NoClassDefFoundError, NoSuchMethodError
        log_error("Cannot show the Java version");
        return;
    }
    env->CallStaticVoidMethod(props, print, JNI_TRUE);
    exception_pending();
    env->DeleteLocalRef(props);
}

// Lends the loader, for its reading of a -jar manifest, the runtime's
// trusted lookup (JNI reads a private field as the runtime's own code
// would): the manifest's Add-Exports, Add-Opens, Enable-Native-Access and
// Launcher-Agent-Class are granted through it, as the java command's helper
// inside the runtime grants them. The loader takes and clears it before any
// code of the jar runs. An older loader, without the field, grants none.
void lend_trusted_lookup() {
    const char *type = "Ljava/lang/invoke/MethodHandles$Lookup;";
    jclass lookup = env->FindClass("java/lang/invoke/MethodHandles$Lookup");
    jfieldID impl =
        lookup != nullptr ? env->GetStaticFieldID(lookup, "IMPL_LOOKUP", type) : nullptr;
    jfieldID slot = impl != nullptr ? env->GetStaticFieldID(cls, "trusted", type) : nullptr;
    if (slot == nullptr) {
        clear_exception(); // NoClassDefFoundError, NoSuchFieldError
        log_debug("The loader grants nothing of a manifest's");
        return;
    }
    jobject trusted = env->GetStaticObjectField(lookup, impl);
    env->SetStaticObjectField(cls, slot, trusted);
    env->DeleteLocalRef(trusted);
    env->DeleteLocalRef(lookup);
}

// Defines the library's classes, from the launcher's own copy, in the boot
// loader, where the VM puts those of a jar on its boot class path: a
// service's class path reaches the one copy of each through its parents.
// Defined here, they cost neither the jar's opening nor, on JDK 17, the
// archived module graph that any boot class path turns off. The loader
// class, or null after an error line.
jclass define_own_classes() {
    jclass loader = nullptr;
    for (size_t i = 0; i < embedded_class_count; ++i) {
        const embedded_class &c = embedded_classes[i];
        jclass defined = env->DefineClass(c.name, nullptr, reinterpret_cast<const jbyte *>(c.bytes),
                                          static_cast<jsize>(c.size));
        if (defined == nullptr) {
            exception_pending();
            log_error("Cannot define the loader's class %s", c.name);
            return nullptr;
        }
        if (strcmp(c.name, loader_class) == 0)
            loader = defined;
        else
            env->DeleteLocalRef(defined);
    }
    if (loader == nullptr) log_error("Cannot find daemon loader %s", loader_class);
    return loader;
}

// For its life, standard output is standard error's open file, and then
// the service's own again. Not `on`: nothing changes. Should the copy of
// the output fail, the output stays where it was.
struct output_to_errors {
    int saved = -1;
    explicit output_to_errors(bool on) {
        if (!on) return;
        fflush(stdout); // nothing written before may follow the switch
        saved = fcntl(1, F_DUPFD_CLOEXEC, 3);
        if (saved >= 0 && dup2(2, 1) < 0) {
            close(saved); // never took the place of anything
            saved = -1;
        }
    }
    ~output_to_errors() {
        if (saved < 0) return;
        (void)dup2(saved, 1); // between two open descriptors: cannot fail
        close(saved);         // a copy: the output itself stays open
    }
    output_to_errors(const output_to_errors &) = delete;
    output_to_errors &operator=(const output_to_errors &) = delete;
};

} // namespace

const char *java_library(const arg_data &args, const home_data &jdk) {
    if (jdk.jvms.empty()) {
        log_error("Cannot find any VM in Java Home %s", jdk.path.c_str());
        return nullptr;
    }
    if (!args.name) {
        const char *libr = jdk.jvms.front().libr.c_str();
        log_debug("Using default JVM in %s", libr);
        return libr;
    }
    for (const home_jvm &jvm : jdk.jvms)
        if (jvm.name && *jvm.name == *args.name) {
            log_debug("Using specific JVM in %s", jvm.libr.c_str());
            return jvm.libr.c_str();
        }
    log_error("Invalid JVM name specified %s", args.name->c_str());
    return nullptr;
}

bool java_init(const arg_data &args, const home_data &jdk, const vm_plan &plan) {
    const char *libr = java_library(args, jdk);
    if (libr == nullptr) {
        log_error("Cannot locate JVM library file");
        return false;
    }
    if (!dso_init()) {
        log_error("Cannot initialize the dynamic library loader");
        return false;
    }
    dso_handle lib = dso_link(libr); // stays loaded for the life of the process
    if (lib == nullptr) {
        log_error("Cannot dynamically link to %s", libr);
        log_error("%s", dso_error());
        return false;
    }
    log_debug("JVM library %s loaded", libr);
    auto create = reinterpret_cast<create_vm_t>(dso_symbol(lib, "JNI_CreateJavaVM"));
    if (create == nullptr) {
        log_error("Cannot find JVM library entry point");
        return false;
    }
    log_debug("JVM library entry point found (0x%08lX)",
              static_cast<unsigned long>(reinterpret_cast<uintptr_t>(create)));

    vm_archive = plan.archive;
    JavaVMInitArgs *init = creation_arguments(plan.options);
    if (init == nullptr) {
        log_error("Cannot allocate the Java VM options");
        return false;
    }
    if (log_debug_flag) dump(*init);
    jint created;
    {
        // The VM writes why it cannot start ("Error occurred during
        // initialization of VM") on standard output, where nobody looks:
        // while it is created, that goes with its warnings.
        output_to_errors during(plan.log_ours);
        created = create(&jvm, reinterpret_cast<void **>(&env), init);
    }
    if (created < 0) {
        log_error("Cannot create Java VM");
        return false;
    }
    created_vm.store(true);
    log_debug("Java VM created successfully");

    if (plan.define_loader) {
        cls = define_own_classes();
        if (cls == nullptr) return false;
        log_debug("Class %s defined from this launcher's copy of %s", loader_class, library_name);
    } else {
        cls = env->FindClass(loader_class);
        if (cls == nullptr) {
            clear_exception(); // NoClassDefFoundError
            log_error("Cannot find daemon loader %s", loader_class);
            return false;
        }
        log_debug("Class %s found", loader_class);
    }

    if (!register_natives()) {
        log_error("Cannot register native methods");
        return false;
    }
    log_debug("Native methods registered");
    if (args.showversion) show_version();
    return true;
}

std::optional<std::string> java_service_class(const arg_data &args) {
    if (!args.jar) return args.clas;
    lend_trusted_lookup();
    jmethodID method = loader_method_id(main_class_m);
    jstring jar = method != nullptr ? platform_string(*args.jar) : nullptr;
    if (jar == nullptr) return std::nullopt;
    auto found = static_cast<jstring>(env->CallStaticObjectMethod(cls, method, jar));
    env->DeleteLocalRef(jar);
    if (exception_pending()) found = nullptr;
    const char *text = found != nullptr ? env->GetStringUTFChars(found, nullptr) : nullptr;
    if (text == nullptr) {
        log_error("Cannot read the manifest of %s", args.jar->c_str());
        return std::nullopt;
    }
    std::string name = text;
    env->ReleaseStringUTFChars(found, text);
    env->DeleteLocalRef(found);
    // The loader says why it found no class with a leading "!".
    if (name.empty() || name[0] == '!') {
        log_error("%s", name.empty() ? "No main class" : name.c_str() + 1);
        return std::nullopt;
    }
    log_debug("Main class of %s: %s", args.jar->c_str(), name.c_str());
    return name;
}

bool java_load(const arg_data &args, const std::string &clas) {
    jstring name = platform_string(clas);
    if (name == nullptr) {
        log_error("Cannot create string for class name");
        return false;
    }
    jclass string_class = env->FindClass("java/lang/String");
    if (string_class == nullptr) {
        clear_exception();
        log_error("Cannot find class java/lang/String");
        return false;
    }
    jobjectArray array =
        env->NewObjectArray(static_cast<jsize>(args.args.size()), string_class, nullptr);
    if (array == nullptr) {
        exception_pending();
        log_error("Cannot create arguments array");
        return false;
    }
    for (size_t i = 0; i < args.args.size(); ++i) {
        jstring arg = platform_string(args.args[i]);
        if (arg == nullptr) {
            log_error("Cannot create string for argument %s", args.args[i].c_str());
            return false;
        }
        env->SetObjectArrayElement(array, static_cast<jsize>(i), arg);
        env->DeleteLocalRef(arg); // the array holds it; a long list must not fill the frame
    }
    jmethodID method = loader_method_id(load_m);
    if (method == nullptr) return false;
    log_debug("Daemon loading...");
    jboolean loaded = env->CallStaticBooleanMethod(cls, method, name, array);
    if (exception_pending()) loaded = JNI_FALSE;
    bool ok = result(load_m, loaded);
    if (ok) note_form(name);
    env->DeleteLocalRef(array);
    env->DeleteLocalRef(name);
    env->DeleteLocalRef(string_class);
    return ok;
}

bool java_main_form() {
    return loaded_form == "main";
}

bool java_inherited_taken() {
    // The runtime's class behind System.inheritedChannel() keeps whether it
    // was asked and the channel it made: private fields, which JNI reads
    // as the runtime's own code would. A runtime without them cannot tell,
    // and is taken at its word.
    static jclass inherited = nullptr;
    static jfieldID asked = nullptr, channel = nullptr;
    static bool untold = false;
    if (untold) return true;
    if (inherited == nullptr) {
        jclass found = env->FindClass("sun/nio/ch/InheritedChannel");
        asked = found != nullptr ? env->GetStaticFieldID(found, "haveChannel", "Z") : nullptr;
        channel = asked != nullptr
                      ? env->GetStaticFieldID(found, "channel", "Ljava/nio/channels/Channel;")
                      : nullptr;
        if (channel == nullptr) {
            clear_exception(); // NoClassDefFoundError, NoSuchFieldError
            log_debug("The runtime does not tell whether its inherited channel was taken");
            untold = true;
            return true;
        }
        inherited = static_cast<jclass>(env->NewGlobalRef(found));
        env->DeleteLocalRef(found);
    }
    if (env->GetStaticBooleanField(inherited, asked) == JNI_FALSE) return false;
    jobject made = env->GetStaticObjectField(inherited, channel);
    if (made == nullptr) return false;
    env->DeleteLocalRef(made);
    return true;
}

bool java_start() {
    return call_plain(start_m);
}
bool java_stop() {
    return call_plain(stop_m);
}
bool java_destroy() {
    return call_plain(destroy_m);
}

bool java_check(const std::string &service) {
    log_debug("Checking daemon");
    const char *clas = service.c_str();
    jstring name = platform_string(service);
    if (name == nullptr) {
        log_error("Cannot create string for class name");
        return false;
    }
    jmethodID method = loader_method_id(check_m);
    if (method == nullptr) return false;
    jboolean ok = env->CallStaticBooleanMethod(cls, method, name);
    if (exception_pending()) ok = JNI_FALSE;
    if (ok == JNI_FALSE) {
        log_error("An error was detected checking the %s daemon", clas);
        return false;
    }
    log_debug("Daemon checked successfully");
    if (log_debug_flag) note_form(name);
    return true;
}

bool java_heartbeat(int period_ms) {
    // A loader without it (an application's own copy of an earlier
    // release) cannot beat: the watchdog asked for is refused, not faked.
    jmethodID method = loader_method_id(watchdog_m);
    if (method == nullptr) {
        log_error("Cannot start the heartbeat: the loader %s has none", loader_class);
        return false;
    }
    jboolean r = env->CallStaticBooleanMethod(cls, method, static_cast<jlong>(period_ms));
    if (exception_pending() || r == JNI_FALSE) {
        log_error("Cannot start the heartbeat");
        return false;
    }
    log_debug("Heartbeat every %d ms", period_ms);
    return true;
}

bool java_version() {
    jmethodID method = loader_method_id(version_m);
    if (method == nullptr) return false;
    env->CallStaticBooleanMethod(cls, method); // what it shows is the result
    return !exception_pending();
}

void java_sleep(int wait) {
    jclass thread = env->FindClass("java/lang/Thread");
    if (thread == nullptr) {
        clear_exception();
        log_error("Cannot find java/lang/Thread class");
        return;
    }
    jmethodID method = env->GetStaticMethodID(thread, "sleep", "(J)V");
    if (method == nullptr) {
        clear_exception();
        log_error("Cannot found the sleep entry point");
        return;
    }
    env->CallStaticVoidMethod(thread, method, static_cast<jlong>(wait) * 1000);
    exception_pending(); // InterruptedException: the sleep is over either way
}

bool JVM_destroy(int exit) {
    // What System.exit does, without what it adds on JDK 21 and later: the
    // runtime's logging set up to log the call, tens of ms of the end. The
    // shutdown hooks run as DestroyJavaVM runs them, then the VM halts with
    // the code, whatever threads of the service are left.
    jclass shutdown = env->FindClass("java/lang/Shutdown");
    jmethodID hooks =
        shutdown != nullptr ? env->GetStaticMethodID(shutdown, "shutdown", "()V") : nullptr;
    jclass runtime = hooks != nullptr ? env->FindClass("java/lang/Runtime") : nullptr;
    jmethodID get = runtime != nullptr
                        ? env->GetStaticMethodID(runtime, "getRuntime", "()Ljava/lang/Runtime;")
                        : nullptr;
    jmethodID halt = get != nullptr ? env->GetMethodID(runtime, "halt", "(I)V") : nullptr;
    if (halt == nullptr) {
        clear_exception();
        log_error("Cannot find the runtime's shutdown entry points");
        return false;
    }
    log_debug("Running the shutdown hooks, then halting with %d", exit);
    ending.store(true);
    env->CallStaticVoidMethod(shutdown, hooks);
    exception_pending(); // a hook that threw: the VM halts all the same
    jobject current = env->CallStaticObjectMethod(runtime, get);
    halting.store(exit);
    if (trains_archive()) hold_halt_streams();
    if (current != nullptr) env->CallVoidMethod(current, halt, static_cast<jint>(exit));
    release_halt_streams();
    exception_pending(); // the halt refused: the VM is destroyed below all the same
    log_debug("Destroying the Java VM");
    if (jvm->DestroyJavaVM() != 0) return false;
    log_debug("Java VM destroyed");
    return true;
}
