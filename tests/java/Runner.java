import java.util.Arrays;

/**
 * A service whose start runs the program named by its arguments, as any
 * service may run one, and waits for it: it records "notify-socket VALUE"
 * (the NOTIFY_SOCKET its environment has, or "none") and then "spawned
 * CODE", the program's exit code. Whatever the program leaves running is
 * the service's own.
 */
public class Runner {
    private String[] program;

    public void init(String[] args) {
        program = Arrays.copyOf(args, args.length);
    }

    public void start() throws Exception {
        String socket = System.getenv("NOTIFY_SOCKET");
        Recorder.record("notify-socket " + (socket == null ? "none" : socket));
        Process p = new ProcessBuilder(program).inheritIO().start();
        Recorder.record("spawned " + p.waitFor());
    }

    public void stop() {}
}
