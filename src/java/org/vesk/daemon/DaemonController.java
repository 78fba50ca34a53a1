package org.vesk.daemon;

/**
 * Requests from a service to the launcher that runs it. Both methods return
 * at once: the launcher's main thread then calls {@link Daemon#stop} and
 * {@link Daemon#destroy} on its own thread and ends the VM. The first request
 * of any kind decides (a stop or reload signal from outside included); later
 * ones are only logged.
 *
 * <p>A request made from {@link Daemon#init} or {@link Daemon#start} is acted
 * on as soon as {@code start} has returned.
 */
public interface DaemonController {
    /** Asks for an orderly stop; the launcher then ends with status 0. */
    void shutdown();

    /**
     * Asks for a reload: the service is stopped and destroyed, the VM ends,
     * and the launcher starts the service again in a new process with a new
     * VM.
     */
    void reload();
}
