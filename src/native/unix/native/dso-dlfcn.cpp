/*
 * Passes loading, symbol lookup and unloading straight to the dlopen family and keeps no state of
 * its own.
 */
#include "debug.h"
#include "dso.h"

#include <dlfcn.h>

bool dso_init() {
    return true;
} // the dlopen family needs no preparation

dso_handle dso_link(const char *path) {
    log_debug("Attemtping to load library %s", path);
    return dlopen(path, RTLD_NOW | RTLD_GLOBAL);
}

bool dso_unlink(dso_handle libr) {
    // dlclose reports success as 0, which becomes true here.
    return dlclose(libr) == 0;
}

void *dso_symbol(dso_handle hdl, const char *nam) {
    return dlsym(hdl, nam);
}

const char *dso_error() {
    return dlerror();
}
