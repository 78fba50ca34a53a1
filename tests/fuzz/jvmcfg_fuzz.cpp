// The VM configuration file reader: the input is the jvm.cfg of a home that
// has the libraries of a few VM names. The file is a memory file (memfd),
// read through its /proc/self/fd path: an input is never written to a disk.
// Only the reading depends on the input, so the home's discovery is left out.
#include "home.h"
#include "memory_file.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char home_path[] = "/tmp/vesk-fuzz-home-XXXXXX";

void remove_home() {
    std::string cmd = std::string("rm -rf ") + home_path;
    (void)!system(cmd.c_str());
}

std::string make_home() {
    char *made = mkdtemp(home_path);
    need(made != nullptr, "mkdtemp");
    std::string home = made;
    atexit(remove_home);
    need(mkdir((home + "/lib").c_str(), 0755) == 0, "mkdir lib");
    for (const char *vm : {"server", "client", "zero"}) {
        std::string dir = home + "/lib/" + vm;
        need(mkdir(dir.c_str(), 0755) == 0, "mkdir vm");
        FILE *lib = fopen((dir + "/libjvm.so").c_str(), "w");
        need(lib != nullptr && fclose(lib) == 0, "libjvm.so");
    }
    return home;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string home_dir = make_home();
    static const int cfg = memfd_create("jvm.cfg", MFD_CLOEXEC);
    static const std::string cfg_path = "/proc/self/fd/" + std::to_string(cfg);
    fill_memory_file(cfg, data, size);
    home_data h{home_dir, cfg_path, {}};
    parse(h);
    if (h.jvms.size() > home_max_jvms) abort();
    return 0;
}
