import java.io.File;

/**
 * The trivial service as a program that the java command (and the floor)
 * runs: starts it, creates the file args[0] once start has returned, then
 * waits; SIGTERM ends it through the VM's shutdown, which stops it.
 */
public final class UpMain {
    private UpMain() {}

    public static void main(String[] args) throws Exception {
        final Trivial service = new Trivial();
        service.start();
        Runtime.getRuntime().addShutdownHook(new Thread() {
            @Override
            public void run() {
                service.stop();
            }
        });
        new File(args[0]).createNewFile();
        Thread.sleep(Long.MAX_VALUE);
    }
}
