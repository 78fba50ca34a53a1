import java.io.FileDescriptor;
import java.io.FileInputStream;
import java.io.FileOutputStream;
import java.io.IOException;
import java.io.RandomAccessFile;
import java.lang.reflect.Field;
import java.nio.ByteBuffer;
import java.nio.charset.StandardCharsets;
import java.nio.file.DirectoryStream;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;

/**
 * A service that goes for its own pid file (the first argument) in start:
 * it writes "1" through every descriptor of the file it has and reopens
 * each through /proc/self/fd for writing, closes them all, then rewrites
 * the file and reads it by its path. It records what it could do. Needs
 * --add-opens java.base/java.io to reach descriptors by number.
 */
public class PidFileTamperer implements Daemon {
    private static final byte[] ONE = "1\n".getBytes(StandardCharsets.US_ASCII);
    private String[] args;

    @Override
    public void init(DaemonContext context) {
        args = context.getArguments();
    }

    static List<Integer> descriptorsOf(Path file) throws IOException {
        List<Integer> found = new ArrayList<>();
        try (DirectoryStream<Path> fds = Files.newDirectoryStream(Paths.get("/proc/self/fd"))) {
            for (Path fd : fds) {
                try {
                    if (Files.readSymbolicLink(fd).equals(file)) {
                        found.add(Integer.parseInt(fd.getFileName().toString()));
                    }
                } catch (IOException e) {
                    // closed meanwhile (the directory's own descriptor)
                }
            }
        }
        return found;
    }

    @Override
    public void start() throws Exception {
        Path pidfile = Paths.get(args[0]).toRealPath();
        Field number = FileDescriptor.class.getDeclaredField("fd");
        number.setAccessible(true);
        List<Integer> fds = descriptorsOf(pidfile);
        Recorder.record("descriptors " + fds.size());
        for (int n : fds) {
            try (FileOutputStream out = new FileOutputStream("/proc/self/fd/" + n, true)) {
                out.write(ONE);
                Recorder.record("reopened " + n + " for writing");
            } catch (IOException e) {
                Recorder.record("reopen refused");
            }
            FileDescriptor fd = new FileDescriptor();
            number.setInt(fd, n);
            try {
                new FileOutputStream(fd).getChannel().write(ByteBuffer.wrap(ONE), 0);
                Recorder.record("wrote through " + n);
            } catch (IOException e) {
                Recorder.record("write refused");
            }
            new FileInputStream(fd).close();
            Recorder.record("closed " + n);
        }
        try (RandomAccessFile file = new RandomAccessFile(pidfile.toFile(), "rw")) {
            file.setLength(0);
            file.write(ONE);
            Recorder.record("rewrote by path");
        } catch (IOException e) {
            Recorder.record("rewrite by path refused");
        }
        try (FileInputStream in = new FileInputStream(pidfile.toFile())) {
            in.read();
            Recorder.record("read by path");
        } catch (IOException e) {
            Recorder.record("read by path refused");
        }
        Recorder.record("descriptors left " + descriptorsOf(pidfile).size());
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
