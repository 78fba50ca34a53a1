// The jar manifest reader, which root runs on a service's jar to key its
// class-data archive: the input is the whole jar, in a memory file (memfd),
// so that the reader's own preads and fstat see it as they would a file.
#include "manifest.h"
#include "memory_file.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int jar = memfd_create("service.jar", MFD_CLOEXEC);
    fill_memory_file(jar, data, size);
    std::optional<std::vector<std::string>> paths = manifest_class_path(jar, "/srv/app");
    if (paths)
        for (const std::string &p : *paths)
            if (p.empty() || (p[0] != '/')) abort(); // every entry resolved to a path
    return 0;
}
