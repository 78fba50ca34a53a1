/*
 * Supplies the constant path tables for finding a Java home, its jvm.cfg and a VM library. It only
 * holds data: nothing here fills in a template or checks that a path exists, and the order of
 * entries is the order in which a reader walking a table meets them.
 */
#include "location.h"

// Has to be a string literal, because the compiler joins it to its neighbours: with "amd64", the
// last jvm.cfg entry becomes "$JAVA_HOME/lib/amd64/jvm.cfg".
#define ARCH VESK_JAVA_ARCH

const char *const location_home[] = {
    "/usr/java",
    "/usr/local/java",
    nullptr,
};

const char *const location_home_distribution[] = {
    "/usr/lib/jvm/default-java",
    "/usr/lib/jvm/jre",
    nullptr,
};

const char *const location_jvm_root = "/usr/lib/jvm";

const char *const location_jvm_cfg[] = {
    "$JAVA_HOME/jre/lib/jvm.cfg",
    "$JAVA_HOME/lib/jvm.cfg",
    "$JAVA_HOME/jre/lib/" ARCH "/jvm.cfg",
    "$JAVA_HOME/lib/" ARCH "/jvm.cfg",
    nullptr,
};

// Client directories stand before server ones, so a walk that stops at the first existing file
// prefers the client VM. The libgcj entries are absolute and do not depend on the home.
const char *const location_jvm_default[] = {
    "$JAVA_HOME/jre/lib/" ARCH "/classic/libjvm.so",
    "$JAVA_HOME/jre/lib/" ARCH "/client/libjvm.so",
    "$JAVA_HOME/jre/lib/" ARCH "/libjvm.so",
    "$JAVA_HOME/lib/" ARCH "/classic/libjvm.so",
    "$JAVA_HOME/lib/" ARCH "/client/libjvm.so",
    "$JAVA_HOME/lib/" ARCH "/libjvm.so",
    "$JAVA_HOME/jre/bin/" ARCH "/classic/libjvm.so",
    "$JAVA_HOME/jre/bin/" ARCH "/libjvm.so",
    "$JAVA_HOME/bin/" ARCH "/classic/libjvm.so",
    "$JAVA_HOME/bin/" ARCH "/libjvm.so",
    "$JAVA_HOME/jre/lib/" ARCH "/classic/green_threads/libjvm.so",
    "$JAVA_HOME/jre/lib/classic/libjvm.so",
    "$JAVA_HOME/jre/lib/client/libjvm.so",
    "$JAVA_HOME/jre/lib/libjvm.so",
    "$JAVA_HOME/lib/classic/libjvm.so",
    "$JAVA_HOME/lib/client/libjvm.so",
    "$JAVA_HOME/lib/libjvm.so",
    "$JAVA_HOME/jre/bin/classic/libjvm.so",
    "$JAVA_HOME/jre/bin/client/libjvm.so",
    "$JAVA_HOME/jre/bin/libjvm.so",
    "$JAVA_HOME/bin/classic/libjvm.so",
    "$JAVA_HOME/bin/client/libjvm.so",
    "$JAVA_HOME/bin/libjvm.so",
    "$JAVA_HOME/jre/lib/" ARCH "/fast64/libjvm.so",
    "$JAVA_HOME/jre/lib/" ARCH "/fast32/libjvm.so",
    "$JAVA_HOME/lib/" ARCH "/fast64/libjvm.so",
    "$JAVA_HOME/lib/" ARCH "/fast32/libjvm.so",
    // Java 9 and later keep the VM under lib/<vm name>/ and older 64-bit
    // installations under jre/lib/<arch>/server/.
    "$JAVA_HOME/lib/server/libjvm.so",
    "$JAVA_HOME/jre/lib/" ARCH "/server/libjvm.so",
    "/usr/lib/libgcj.so.7",
    "/usr/lib/libgcj.so.6",
    nullptr,
};

// With the VM name "server", the last template gives "$JAVA_HOME/lib/server/libjvm.so".
const char *const location_jvm_configured[] = {
    "$JAVA_HOME/jre/lib/" ARCH "/$VM_NAME/libjvm.so",
    "$JAVA_HOME/lib/" ARCH "/$VM_NAME/libjvm.so",
    // Java 9 and later: lib/<vm name>/libjvm.so, named in lib/jvm.cfg.
    "$JAVA_HOME/lib/$VM_NAME/libjvm.so",
    nullptr,
};
