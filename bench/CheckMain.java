import org.vesk.daemon.support.DaemonLoader;

/** What `java` runs for the start-cost comparison: the loader's check, then exit. */
public final class CheckMain {
    private CheckMain() {}

    public static void main(String[] args) {
        System.exit(DaemonLoader.check(args[0]) ? 0 : 2);
    }
}
