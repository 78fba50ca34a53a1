// The classes of vesk-daemon.jar, built into the launcher: the table is
// written from them with the jar (src/java/build-tools/ClassTable.java),
// each class after the ones it extends, in the order the VM must be given
// them.
#pragma once

#include <cstddef>

struct embedded_class {
    const char *name; // as JNI names a class: "org/vesk/daemon/Daemon"
    const unsigned char *bytes;
    size_t size;
};

extern const embedded_class embedded_classes[];
extern const size_t embedded_class_count;
