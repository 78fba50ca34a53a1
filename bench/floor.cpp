// The floor of any launcher that hosts the VM in its own process, with no
// code of vesk's in it: dlopen libjvm, create the VM with the class path,
// call the class's static main(String[]) with the arguments, and end as the
// java command does (DestroyJavaVM waits for the program's other threads).
//
//   bench_floor LIBJVM CLASS_PATH CLASS [ARGS...]
#include <cstdio>
#include <dlfcn.h>
#include <jni.h>
#include <string>

int main(int argc, char **argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: %s LIBJVM CLASS_PATH CLASS [ARGS...]\n", argv[0]);
        return 2;
    }
    void *lib = dlopen(argv[1], RTLD_NOW | RTLD_GLOBAL);
    if (lib == nullptr) {
        fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto create = reinterpret_cast<jint(JNICALL *)(JavaVM **, void **, void *)>(
        dlsym(lib, "JNI_CreateJavaVM"));
    std::string class_path = std::string("-Djava.class.path=") + argv[2];
    JavaVMOption option = {class_path.data(), nullptr};
    JavaVMInitArgs init = {JNI_VERSION_1_4, 1, &option, JNI_FALSE};
    JavaVM *jvm;
    JNIEnv *env;
    if (create == nullptr || create(&jvm, reinterpret_cast<void **>(&env), &init) < 0) return 1;
    jclass cls = env->FindClass(argv[3]);
    jmethodID main =
        cls != nullptr ? env->GetStaticMethodID(cls, "main", "([Ljava/lang/String;)V") : nullptr;
    jclass string = env->FindClass("java/lang/String");
    jobjectArray args = main != nullptr ? env->NewObjectArray(argc - 4, string, nullptr) : nullptr;
    for (int i = 4; args != nullptr && i < argc; ++i)
        env->SetObjectArrayElement(args, i - 4, env->NewStringUTF(argv[i]));
    if (args != nullptr) env->CallStaticVoidMethod(cls, main, args);
    int code = env->ExceptionCheck() == JNI_TRUE || args == nullptr ? 1 : 0;
    if (env->ExceptionCheck() == JNI_TRUE) env->ExceptionDescribe();
    jvm->DestroyJavaVM();
    return code;
}
