// Java home discovery and the home's VM configuration file (jvm.cfg).
#pragma once

#include <optional>
#include <string>
#include <vector>

// One VM of a home.
struct home_jvm {
    std::optional<std::string> name; // as jvm.cfg names it; none for the default-library VM
    std::string libr;                // full path of the VM's shared library
};

// One Java home; the first VM of `jvms` is the home's default VM.
struct home_data {
    std::string path;                // the home directory
    std::optional<std::string> cfgf; // its jvm.cfg, when it has one
    std::vector<home_jvm> jvms;      // the VMs found, in the order found
};

// A configuration file records at most this many VMs; further ones are skipped.
constexpr size_t home_max_jvms = 255;

// Locates the Java home: `path` (from "-home") when given, else JAVA_HOME,
// else the first directory of the search list. Null when none is found
// (after "Cannot locate Java Home").
std::optional<home_data> home(const char *path);

// The feature version in a home's release file (JAVA_VERSION="17.0.15" is
// 17, "1.8.0_392" is 8); 0 without one.
int feature_version(const std::string &home);

// True when `path` is not null and names an existing regular file.
bool checkfile(const char *path);

// Reads the configuration file `data.cfgf` of the home `data.path` and
// records the VMs whose libraries exist. False when reading stopped early;
// the VMs recorded so far stay.
bool parse(home_data &data);
