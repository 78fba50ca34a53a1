package org.vesk.daemon;

/**
 * A service run by the vesk launcher.
 *
 * <p>The launcher creates the Java VM, loads the class named on its command
 * line, creates one instance with the public no-argument constructor and then
 * calls, on one thread, in this order:
 *
 * <ol>
 *   <li>{@link #init} once, while the process may still hold the right to
 *       bind ports below 1024 (when the launcher was started by root with
 *       {@code -user}): open privileged sockets here, start no work yet;</li>
 *   <li>{@link #start} once, with every privilege dropped: start the work and
 *       return; the service is reported as up when this method returns;</li>
 *   <li>{@link #stop} once, when the launcher was asked to stop or reload
 *       (SIGTERM, SIGINT, SIGHUP, or a request through the
 *       {@link DaemonController}): stop the work and return;</li>
 *   <li>{@link #destroy} once, after a successful stop: release what
 *       {@code init} acquired.</li>
 * </ol>
 *
 * <p>An exception thrown by {@code init}, {@code start} or {@code stop} is
 * printed to standard error and makes the launcher end the service with a
 * failure; a reload always happens in a new process with a new VM, so an
 * instance is never started twice.
 */
public interface Daemon {
    /**
     * Prepares the service.
     *
     * @param context the service's arguments and its controller
     * @throws Exception when the service cannot be prepared; the launcher
     *     then ends without starting it
     */
    void init(DaemonContext context) throws Exception;

    /**
     * Starts the service and returns. Work goes on in threads the service
     * creates; the launcher waits for a stop request on its own thread.
     *
     * @throws Exception when the service cannot be started
     */
    void start() throws Exception;

    /**
     * Stops the service and returns once it has stopped. Called at most once,
     * after {@link #start} returned normally.
     *
     * @throws Exception when the service cannot be stopped; the launcher then
     *     ends without calling {@link #destroy}
     */
    void stop() throws Exception;

    /** Releases what {@link #init} acquired. Called after a successful {@link #stop}. */
    void destroy();
}
