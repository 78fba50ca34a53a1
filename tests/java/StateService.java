import java.io.IOException;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.List;
import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;
import org.vesk.daemon.DaemonController;

/**
 * A service of the Daemon form that says how it is when told: it follows
 * the file named by its first argument, a command a line, and records
 * "did N COMMAND" once it has done the Nth. The commands: "status TEXT",
 * "nostatus", "notready", "ready", "trigger", "big" (a status of 100,000
 * characters), "controls" (one full of control characters). A second
 * argument "notready" says not ready in init, before the service is up.
 */
public class StateService implements Daemon {
    private DaemonController controller;
    private Path commands;
    private volatile boolean stopping;

    @Override
    public void init(DaemonContext context) {
        controller = context.getController();
        String[] args = context.getArguments();
        commands = Paths.get(args[0]);
        if (args.length > 1 && args[1].equals("notready")) {
            controller.notReady();
        }
    }

    @Override
    public void start() {
        Thread follower = new Thread(new Runnable() {
            @Override
            public void run() {
                follow();
            }
        }, "commands");
        follower.setDaemon(true);
        follower.start();
        Recorder.record("started");
    }

    private void follow() {
        int done = 0;
        while (!stopping) {
            List<String> lines;
            try {
                lines = Files.readAllLines(commands, StandardCharsets.UTF_8);
            } catch (NoSuchFileException e) {
                lines = java.util.Collections.emptyList();
            } catch (IOException e) {
                throw new RuntimeException(e);
            }
            for (; done < lines.size(); done++) {
                String line = lines.get(done);
                perform(line);
                Recorder.record("did " + (done + 1) + " " + line);
            }
            try {
                Thread.sleep(20);
            } catch (InterruptedException e) {
                return;
            }
        }
    }

    private void perform(String line) {
        if (line.startsWith("status ")) {
            controller.setStatus(line.substring(7));
        } else if (line.equals("nostatus")) {
            controller.setStatus(null);
        } else if (line.equals("notready")) {
            controller.notReady();
        } else if (line.equals("ready")) {
            controller.ready();
        } else if (line.equals("trigger")) {
            controller.triggerWatchdog();
        } else if (line.equals("big")) {
            StringBuilder big = new StringBuilder();
            for (int i = 0; i < 100000; i++) {
                big.append('Z');
            }
            controller.setStatus(big.toString());
        } else if (line.equals("controls")) {
            controller.setStatus("line one\nMAINPID=1\nline two\t\u0007\u001b[31mred\u0085\u2028end\r\n");
        }
    }

    @Override
    public void stop() {
        stopping = true;
    }

    @Override
    public void destroy() {}
}
