import java.net.InetAddress;
import java.net.ServerSocket;
import java.util.Arrays;
import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;
import org.vesk.daemon.DaemonController;

/**
 * A service of the Daemon form, steered by its arguments:
 * fail:init|start|stop throws there; throw:MESSAGE throws MESSAGE in start; request:shutdown|reload@init|start asks
 * the controller from that method; later:shutdown|reload asks from another
 * thread once started; bind:PORT binds 127.0.0.1:PORT in init; stopdelay:MS
 * makes stop take that long, startdelay:MS start; takelater takes the inherited channel
 * (System.inheritedChannel()) on a thread that start leaves, 300 ms later; caps records the
 * thread's capability sets in
 * init and start; print writes a line to standard output and standard error;
 * api records where the library's interfaces it was linked with come from
 * (the boot loader or the class path's) and whether its class path reaches
 * the same ones.
 */
public class DaemonService implements Daemon {
    private DaemonController controller;
    private String[] args;
    private ServerSocket socket;

    private boolean has(String word) {
        return Arrays.asList(args).contains(word);
    }

    private void request(String when) {
        if (has("request:shutdown@" + when)) {
            controller.shutdown();
        }
        if (has("request:reload@" + when)) {
            controller.reload();
        }
    }

    /** CapPrm and CapEff of the calling thread. */
    private static String capabilities() throws java.io.IOException {
        String prm = "";
        String eff = "";
        for (String line : java.nio.file.Files.readAllLines(
                java.nio.file.Paths.get("/proc/thread-self/status"))) {
            if (line.startsWith("CapPrm:")) {
                prm = line.substring(7).trim();
            } else if (line.startsWith("CapEff:")) {
                eff = line.substring(7).trim();
            }
        }
        return prm + " " + eff;
    }

    @Override
    public void init(DaemonContext context) throws Exception {
        controller = context.getController();
        args = context.getArguments();
        Recorder.record("init " + String.join(" ", args));
        for (String a : args) {
            if (a.startsWith("bind:")) {
                int port = Integer.parseInt(a.substring(5));
                socket = new ServerSocket(port, 1, InetAddress.getByName("127.0.0.1"));
                Recorder.record("bound " + port);
            }
        }
        if (has("caps")) {
            Recorder.record("caps-init " + capabilities());
        }
        if (has("api")) {
            ClassLoader system = ClassLoader.getSystemClassLoader();
            Recorder.record("api " + (Daemon.class.getClassLoader() == null ? "boot" : "class path")
                    + " " + (Class.forName("org.vesk.daemon.Daemon", false, system) == Daemon.class
                            && Class.forName("org.vesk.daemon.DaemonContext", false, system)
                                    == DaemonContext.class
                            && context.getClass().getInterfaces()[0] == DaemonContext.class));
        }
        if (has("print")) {
            System.out.println("out from init");
            System.out.flush();
            System.err.println("err from init");
            System.err.flush();
        }
        if (has("fail:init")) {
            throw new IllegalStateException("init failed on purpose");
        }
        request("init");
    }

    @Override
    public void start() throws Exception {
        Recorder.record("start");
        for (String a : args) {
            if (a.startsWith("startdelay:")) {
                Thread.sleep(Long.parseLong(a.substring(11)));
            }
        }
        if (has("caps")) {
            Recorder.record("caps-start " + capabilities());
        }
        if (has("fail:start")) {
            throw new IllegalStateException("start failed on purpose");
        }
        for (String a : args) {
            if (a.startsWith("throw:")) {
                throw new IllegalStateException(a.substring("throw:".length()));
            }
        }
        request("start");
        if (has("takelater")) {
            Thread t = new Thread(() -> {
                try {
                    Thread.sleep(300);
                    Recorder.record("took " + System.inheritedChannel());
                } catch (Exception e) {
                    Recorder.record("cannot take " + e);
                }
            });
            t.setDaemon(true);
            t.start();
        }
        for (final String a : args) {
            if (a.startsWith("later:")) {
                Thread t = new Thread(() -> {
                    try {
                        Thread.sleep(500);
                    } catch (InterruptedException e) {
                        return;
                    }
                    Recorder.record("requesting " + a.substring(6));
                    if (a.equals("later:reload")) {
                        controller.reload();
                    } else {
                        controller.shutdown();
                    }
                });
                t.setDaemon(true);
                t.start();
            }
        }
    }

    @Override
    public void stop() throws Exception {
        Recorder.record("stop");
        if (has("fail:stop")) {
            throw new IllegalStateException("stop failed on purpose");
        }
        for (String a : args) {
            if (a.startsWith("stopdelay:")) {
                Thread.sleep(Long.parseLong(a.substring(10)));
            }
        }
    }

    @Override
    public void destroy() {
        Recorder.record("destroy");
        try {
            if (socket != null) {
                socket.close();
            }
        } catch (Exception e) {
            throw new RuntimeException(e);
        }
    }
}
