// Dropping every capability from every thread of the process. capset
// changes only the calling thread, and each thread that the VM or the
// service's init created before the drop would otherwise keep its
// capabilities (and hand them to the threads it creates) for the process's
// whole life.
#pragma once

// Drops the calling thread's capabilities, then has every other thread
// that still holds any drop its own, through a real-time signal whose
// handler makes the capset call; repeats until a whole pass over
// /proc/self/task finds no holder, for at most a few seconds. True when no
// thread holds a capability any more; false after an error line naming
// the threads that do, or saying why the threads cannot be found (no /proc
// of the process's own PID namespace).
bool drop_capabilities_everywhere();
