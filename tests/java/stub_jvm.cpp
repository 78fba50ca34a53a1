// A shared library that looks like a VM library but has no entry point.
extern "C" int vesk_stub_jvm_marker() {
    return 42;
}
