package org.vesk.daemon;

/**
 * Requests from a service to the launcher that runs it, and what the service
 * says of itself. Every method returns at once.
 *
 * <p>{@link #shutdown} and {@link #reload}: the launcher's main thread then
 * calls {@link Daemon#stop} and {@link Daemon#destroy} on its own thread and
 * ends the VM. The first request of any kind decides (a stop or reload
 * signal from outside included); later ones are only logged. A request made
 * from {@link Daemon#init} or {@link Daemon#start} is acted on as soon as
 * {@code start} has returned.
 *
 * <p>{@link #setStatus}, {@link #notReady}, {@link #ready} and
 * {@link #triggerWatchdog} tell the launcher's controller how the service
 * is. The launcher decides once, by its {@code -ready} rule, when the
 * service is up; from then on the service itself may say that it is not
 * ready for a while (a cache warming, a database lost) and ready again.
 * What it says shows in {@code vesk -status} (its text and exit code), in
 * what the service manager hears through {@code NOTIFY_SOCKET}
 * ({@code STATUS=}, {@code READY=1} again), and in a start with
 * {@code -wait}, which waits until the service is up and ready. They change
 * only what is said of this service. They are default methods, which do
 * nothing: a controller that implements this interface without them (a
 * service's own, or one built against an earlier release) compiles and runs
 * as before.
 */
public interface DaemonController {
    /** The longest status line, in bytes of its UTF-8 encoding. */
    int STATUS_LINE_MAX = 200;

    /** Asks for an orderly stop; the launcher then ends with status 0. */
    void shutdown();

    /**
     * Asks for a reload: the service is stopped and destroyed, the VM ends,
     * and the launcher starts the service again in a new process with a new
     * VM.
     */
    void reload();

    /**
     * Sets the service's status line: a short free text that
     * {@code vesk -status} prints and the service manager hears as
     * {@code STATUS=}. It is cut to {@link #STATUS_LINE_MAX} bytes of UTF-8,
     * and each line break, tab or other control character in it becomes a
     * space. An empty text (or null) removes the line. Each new process of
     * the service starts without one.
     *
     * @param line the status line, or null
     */
    default void setStatus(String line) {}

    /**
     * Says that the service is not ready for now: {@code vesk -status} says
     * "Running, not ready" and ends with 151, a start with {@code -wait}
     * waits on, and the service manager hears a {@code STATUS=}. Said before
     * the service is up by the {@code -ready} rule, it holds from then on.
     * Until {@link #ready} undoes it.
     */
    default void notReady() {}

    /**
     * Says that the service is ready again after {@link #notReady}:
     * {@code vesk -status} ends with 0 again, and the service manager hears
     * {@code READY=1} again. Before the service is up by the {@code -ready}
     * rule this only undoes {@link #notReady}: the rule still decides when
     * it is up.
     */
    default void ready() {}

    /**
     * Says that the service has hung, a hang it found itself: the launcher
     * treats it as one its watchdog found, whether or not {@code -watchdog}
     * was given. The VM writes a thread dump to the service's output, the
     * process is killed and the service started again as after any crash;
     * under a service manager's watchdog the manager hears
     * {@code WATCHDOG=trigger}.
     */
    default void triggerWatchdog() {}
}
