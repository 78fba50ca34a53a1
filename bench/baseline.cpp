// The least any in-process launcher must do: dlopen libjvm, create the VM
// with the given options (and the abort hook, as vesk does), call the loader's
// check for a class, and exit through System.exit.
//
//   baseline LIBJVM CLASS [VM options...]
//
// With BASELINE_READY set, it instead loads and starts the class, creates the
// file named by BASELINE_READY once start has returned, and waits for
// SIGTERM; then it stops the service and exits through System.exit, writing
// the CLOCK_MONOTONIC time of that call to standard output.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <dlfcn.h>
#include <fcntl.h>
#include <jni.h>
#include <unistd.h>
#include <vector>

namespace {

void JNICALL on_abort() {
    exit(123);
}

volatile sig_atomic_t terminated = 0;
void on_term(int) {
    terminated = 1;
}

bool call(JNIEnv *env, jclass cls, const char *name, const char *sig, jstring arg = nullptr,
          jobjectArray args = nullptr) {
    jmethodID m = env->GetStaticMethodID(cls, name, sig);
    if (m == nullptr) return false;
    if (args != nullptr) return env->CallStaticBooleanMethod(cls, m, arg, args) == JNI_TRUE;
    if (arg != nullptr) return env->CallStaticBooleanMethod(cls, m, arg) == JNI_TRUE;
    return env->CallStaticBooleanMethod(cls, m) == JNI_TRUE;
}

} // namespace

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: %s LIBJVM CLASS [VM options...]\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<jint(JNICALL *)(JavaVM **, void **, void *)>(
        dlsym(lib, "JNI_CreateJavaVM"));
    std::vector<JavaVMOption> opts;
    for (int i = 3; i < argc; ++i)
        opts.push_back({argv[i], nullptr});
    opts.push_back({const_cast<char *>("abort"), reinterpret_cast<void *>(&on_abort)});
    JavaVMInitArgs init = {JNI_VERSION_1_4, static_cast<jint>(opts.size()), opts.data(), JNI_FALSE};
    JavaVM *jvm;
    JNIEnv *env;
    if (create == nullptr || create(&jvm, reinterpret_cast<void **>(&env), &init) < 0) return 1;
    jclass cls = env->FindClass("org/vesk/daemon/support/DaemonLoader");
    if (cls == nullptr) return 1;
    jstring name = env->NewStringUTF(argv[2]);
    const char *ready = getenv("BASELINE_READY");
    if (ready == nullptr) {
        if (!call(env, cls, "check", "(Ljava/lang/String;)Z", name)) return 2;
    } else {
        signal(SIGTERM, on_term);
        jobjectArray args = env->NewObjectArray(0, env->FindClass("java/lang/String"), nullptr);
        if (!call(env, cls, "load", "(Ljava/lang/String;[Ljava/lang/String;)Z", name, args) ||
            !call(env, cls, "start", "()Z"))
            return 3;
        close(open(ready, O_CREAT | O_WRONLY | O_CLOEXEC, 0600));
        signal(SIGTERM, on_term); // the VM installed its own
        while (!terminated)
            pause();
        call(env, cls, "stop", "()Z");
        call(env, cls, "destroy", "()Z");
    }
    jclass system = env->FindClass("java/lang/System");
    jmethodID exit_method = env->GetStaticMethodID(system, "exit", "(I)V");
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    if (ready != nullptr) {
        printf("%lld\n", static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec);
        fflush(stdout);
    }
    env->CallStaticVoidMethod(system, exit_method, 0);
    return 0;
}
