// Where Java homes, their VM configuration files and VM libraries lie.
// Each table is a list of templates closed by a null entry; "$JAVA_HOME"
// stands for the home directory and "$VM_NAME" for a VM's name.
#pragma once

#ifndef VESK_JAVA_ARCH
#error "VESK_JAVA_ARCH must name the processor directory of Java installations"
#endif

extern const char *const location_home[];
// Where distributions put Java: homes tried after the list above, and the
// directory whose homes are searched for the newest.
extern const char *const location_home_distribution[];
extern const char *const location_jvm_root;
extern const char *const location_jvm_cfg[];
extern const char *const location_jvm_default[];
extern const char *const location_jvm_configured[];
