// The VM configuration file reader: the input is the home's lib/jvm.cfg, in
// a home that has the libraries of a few VM names.
#include "home.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

char home_path[] = "/tmp/vesk-fuzz-home-XXXXXX";

void remove_home() {
    std::string cmd = std::string("rm -rf ") + home_path;
    (void)!system(cmd.c_str());
}

std::string make_home() {
    std::string home = mkdtemp(home_path);
    atexit(remove_home);
    for (const char *vm : {"server", "client", "zero"}) {
        std::string dir = home + "/lib/" + vm;
        mkdir((home + "/lib").c_str(), 0755);
        mkdir(dir.c_str(), 0755);
        fclose(fopen((dir + "/libjvm.so").c_str(), "w"));
    }
    return home;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const std::string home_dir = make_home();
    static const std::string cfg = home_dir + "/lib/jvm.cfg";
    FILE *f = fopen(cfg.c_str(), "w");
    fwrite(data, 1, size, f);
    fclose(f);
    std::optional<home_data> h = home(home_dir.c_str());
    if (!h || h->jvms.size() > home_max_jvms) abort();
    return 0;
}
