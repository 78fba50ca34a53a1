import java.io.ByteArrayOutputStream;
import java.lang.management.ManagementFactory;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.Channel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;

/**
 * A service that serves on the channel it inherited: the listening socket
 * that vesk hands it as its standard input. Each connection sends one line
 * and gets one answer: "pid" the process's id, "exec" the standard input of
 * a program the service runs with ProcessBuilder's defaults (readlink
 * /proc/self/fd/0), "exec-inherit" the same for one that asks for the
 * service's standard input, "env" the names in its environment. Without an inherited server socket, init
 * records "no channel" and throws.
 *
 * <p>Its stop ends the accepting before it returns and leaves the channel
 * open (the JDK points the standard streams at /dev/null when an inherited
 * channel is closed): connections that come later wait in the socket's
 * backlog for the next process.
 */
public class InheritedServer implements Daemon {
    private ServerSocketChannel server;
    private Selector selector;
    private Thread thread;
    private volatile boolean stopping;

    @Override
    public void init(DaemonContext context) throws Exception {
        Channel inherited = System.inheritedChannel();
        if (!(inherited instanceof ServerSocketChannel)) {
            Recorder.record("no channel " + inherited);
            throw new IllegalStateException("no inherited server socket: " + inherited);
        }
        server = (ServerSocketChannel) inherited;
        server.configureBlocking(false);
        selector = Selector.open();
        server.register(selector, SelectionKey.OP_ACCEPT);
        Recorder.record("serving " + ((InetSocketAddress) server.getLocalAddress()).getPort());
    }

    @Override
    public void start() {
        thread = new Thread(this::serve, "server");
        thread.start();
    }

    @Override
    public void stop() throws InterruptedException {
        stopping = true;
        selector.wakeup();
        thread.join();
    }

    @Override
    public void destroy() {}

    private void serve() {
        while (!stopping) {
            try {
                selector.select();
                selector.selectedKeys().clear();
                SocketChannel s;
                while (!stopping && (s = server.accept()) != null) {
                    try (SocketChannel c = s) {
                        c.configureBlocking(true);
                        String answer = answer(line(c));
                        c.write(ByteBuffer.wrap((answer + "\n").getBytes(StandardCharsets.UTF_8)));
                    } catch (Exception e) {
                        // The client went: the next one is served.
                    }
                }
            } catch (Exception e) {
                Recorder.record("serving failed " + e);
                return;
            }
        }
    }

    private static String line(SocketChannel c) throws Exception {
        ByteArrayOutputStream b = new ByteArrayOutputStream();
        ByteBuffer one = ByteBuffer.allocate(1);
        while (c.read(one) > 0 && one.get(0) != '\n') {
            b.write(one.get(0));
            one.clear();
        }
        return b.toString(StandardCharsets.UTF_8).trim();
    }

    private static String answer(String request) throws Exception {
        switch (request) {
            case "pid":
                return Long.toString(ManagementFactory.getRuntimeMXBean().getPid());
            case "exec":
                return stdinOf(false);
            case "exec-inherit":
                return stdinOf(true);
            case "env":
                return String.join(" ", new java.util.TreeSet<>(System.getenv().keySet()));
            default:
                return "unknown " + request;
        }
    }

    private static String stdinOf(boolean inherit) throws Exception {
        ProcessBuilder pb = new ProcessBuilder("readlink", "/proc/self/fd/0");
        if (inherit) {
            pb.redirectInput(ProcessBuilder.Redirect.INHERIT);
        }
        Process p = pb.start();
        String out = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8).trim();
        p.waitFor();
        return out;
    }
}
