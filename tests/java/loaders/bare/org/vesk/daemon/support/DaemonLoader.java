package org.vesk.daemon.support;

/** A loader that can only load and start: every other step finds no method. */
public final class DaemonLoader {
    private DaemonLoader() {}

    static native void shutdown(boolean reload);

    public static boolean load(String name, String[] args) {
        return true;
    }

    public static boolean start() {
        return true;
    }
}
