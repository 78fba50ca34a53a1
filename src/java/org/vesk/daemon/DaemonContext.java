package org.vesk.daemon;

/** What the launcher hands a service in {@link Daemon#init}. */
public interface DaemonContext {
    /**
     * The words that followed the service class name on the launcher's
     * command line, in order; an empty array when there were none.
     *
     * @return a copy of the arguments
     */
    String[] getArguments();

    /**
     * The controller through which the service asks the launcher for a stop
     * or a reload.
     *
     * @return the controller of this service
     */
    DaemonController getController();
}
