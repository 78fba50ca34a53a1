// Access to shared libraries loaded at run time.
#pragma once

// A loaded library; null when none is loaded.
using dso_handle = void *;

bool dso_init();
// Loads the library with every symbol resolved at once (RTLD_NOW) and its
// symbols available to libraries loaded later (RTLD_GLOBAL).
dso_handle dso_link(const char *path);
bool dso_unlink(dso_handle libr);
void *dso_symbol(dso_handle hdl, const char *nam);
// The loader's text for its last failure, or null; reading it clears it.
const char *dso_error();
