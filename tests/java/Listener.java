import java.net.DatagramSocket;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.StandardProtocolFamily;
import java.net.UnixDomainSocketAddress;
import java.nio.channels.ServerSocketChannel;
import java.util.ArrayList;
import java.util.List;

/**
 * A program whose main takes its arguments as steps, in order: "tcp:PORT"
 * and "udp:PORT" open a socket on the loopback address, "unix:PATH" a UNIX
 * server socket, "sleep:MS" waits, "throw" throws, "exit:N" calls
 * System.exit(N), "return" returns leaving nothing behind, "inherited" takes
 * the socket handed to it (System.inheritedChannel()). After the last
 * step it serves (a non-daemon thread) until the VM ends. Each socket
 * opened is recorded.
 */
public class Listener {
    private static final List<AutoCloseable> OPEN = new ArrayList<>();

    public static void main(String[] args) throws Exception {
        InetAddress loopback = InetAddress.getLoopbackAddress();
        for (String step : args) {
            String value = step.substring(step.indexOf(':') + 1);
            if (step.startsWith("tcp:")) {
                OPEN.add(new ServerSocket(Integer.parseInt(value), 50, loopback));
            } else if (step.startsWith("udp:")) {
                OPEN.add(new DatagramSocket(new InetSocketAddress(loopback, Integer.parseInt(value))));
            } else if (step.startsWith("unix:")) {
                ServerSocketChannel c = ServerSocketChannel.open(StandardProtocolFamily.UNIX);
                c.bind(UnixDomainSocketAddress.of(value));
                OPEN.add(c);
            } else if (step.startsWith("sleep:")) {
                Thread.sleep(Long.parseLong(value));
                continue;
            } else if (step.equals("throw")) {
                throw new IllegalStateException("thrown before listening");
            } else if (step.startsWith("exit:")) {
                System.exit(Integer.parseInt(value));
            } else if (step.equals("return")) {
                return;
            } else if (step.equals("inherited")) {
                OPEN.add(System.inheritedChannel());
            }
            Recorder.record("opened " + step);
        }
        Thread server = new Thread(() -> {
            try {
                Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "server");
        server.start();
    }
}
