import java.io.File;
import org.vesk.daemon.support.DaemonLoader;

/**
 * What `java` runs for the time-to-ready and memory comparisons: loads and
 * starts the service, creates the file args[1] once start has returned, then
 * waits (SIGTERM ends it through the VM's shutdown).
 */
public final class ReadyMain {
    private ReadyMain() {}

    public static void main(String[] args) throws Exception {
        if (!DaemonLoader.load(args[0], new String[0]) || !DaemonLoader.start()) {
            System.exit(3);
        }
        new File(args[1]).createNewFile();
        Thread.sleep(Long.MAX_VALUE);
    }
}
