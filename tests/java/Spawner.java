import java.io.File;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.Arrays;
import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;

/**
 * A service that, in start, counts its descriptors of its pid file (the
 * first argument) and records "descriptors N", then starts the program of
 * the remaining arguments as a process of its own that it never waits for,
 * and records "spawned PID".
 */
public class Spawner implements Daemon {
    private String[] args;

    @Override
    public void init(DaemonContext context) {
        args = context.getArguments();
    }

    @Override
    public void start() throws Exception {
        Path pidfile = Paths.get(args[0]).toRealPath();
        Recorder.record("descriptors " + PidFileTamperer.descriptorsOf(pidfile).size());
        Process p = new ProcessBuilder(Arrays.asList(args).subList(1, args.length))
                .redirectOutput(ProcessBuilder.Redirect.DISCARD)
                .redirectError(ProcessBuilder.Redirect.DISCARD)
                .redirectInput(new File("/dev/null"))
                .start();
        Recorder.record("spawned " + p.pid());
        Recorder.record("start");
    }

    @Override
    public void stop() {
        Recorder.record("stop");
    }

    @Override
    public void destroy() {
        Recorder.record("destroy");
    }
}
