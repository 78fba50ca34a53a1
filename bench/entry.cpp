// A VM library that only notes when a launcher reached it: its
// JNI_CreateJavaVM writes the CLOCK_MONOTONIC time in nanoseconds to the
// file that VESK_BENCH_ENTRY names, and ends the process. Put at
// lib/server/libjvm.so of a home beside the JDK's own java command, it
// shows what each launcher spends before the VM.
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <jni.h>
#include <unistd.h>

extern "C" JNIEXPORT jint JNICALL JNI_CreateJavaVM(JavaVM **, void **, void *) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    if (const char *path = getenv("VESK_BENCH_ENTRY")) {
        if (FILE *f = fopen(path, "w")) {
            fprintf(f, "%lld\n", static_cast<long long>(t.tv_sec) * 1000000000LL + t.tv_nsec);
            fclose(f); // the benchmark finds no time if this fails, and says so
        }
    }
    _exit(0);
}

extern "C" JNIEXPORT jint JNICALL JNI_GetDefaultJavaVMInitArgs(void *) {
    return JNI_OK;
}

extern "C" JNIEXPORT jint JNICALL JNI_GetCreatedJavaVMs(JavaVM **, jsize, jsize *count) {
    *count = 0;
    return JNI_OK;
}
