// The jar manifest reader, which root runs on a service's jar to key its
// class-data archive: the input is the whole jar, in a memory file (memfd),
// so that the reader's own preads and fstat see it as they would a file.
#include "manifest.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

namespace {

// The harness's own set-up must work, or every input would test nothing.
void need(bool ok, const char *what) {
    if (ok) return;
    perror(what);
    abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static const int jar = memfd_create("service.jar", MFD_CLOEXEC);
    need(jar >= 0, "memfd_create");
    need(ftruncate(jar, static_cast<off_t>(size)) == 0, "ftruncate");
    for (size_t done = 0; done < size;) {
        ssize_t n = pwrite(jar, data + done, size - done, static_cast<off_t>(done));
        need(n > 0, "pwrite");
        done += static_cast<size_t>(n);
    }
    std::optional<std::vector<std::string>> paths = manifest_class_path(jar, "/srv/app");
    if (paths)
        for (const std::string &p : *paths)
            if (p.empty() || (p[0] != '/')) abort(); // every entry resolved to a path
    return 0;
}
