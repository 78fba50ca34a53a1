import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.nio.ByteBuffer;
import java.nio.channels.Channel;
import java.nio.channels.SelectionKey;
import java.nio.channels.Selector;
import java.nio.channels.ServerSocketChannel;
import java.nio.channels.SocketChannel;
import java.nio.charset.StandardCharsets;
import java.time.Duration;
import java.time.Instant;
import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;

/**
 * A small HTTP service on 127.0.0.1 that answers every request with its
 * uptime and the user it runs as. It binds its port in init (so a port below
 * 1024 works when vesk is started by root with -user), serves from start and
 * closes in stop.
 *
 * <p>When vesk hands it a listening socket (-listen, or a systemd socket
 * unit), it serves on that channel instead and binds nothing: each request
 * gets the same answer over HTTP/1.0. Its stop ends the accepting and leaves
 * the channel open, so connections that come meanwhile wait for the next
 * process.
 *
 * <p>Arguments: [port] (default 8080; unused on a handed socket).
 */
public class HelloService implements Daemon {
    private HttpServer server;
    private Instant started;
    private ServerSocketChannel inherited;
    private Selector selector;
    private Thread acceptor;
    private volatile boolean stopping;

    private byte[] greeting() {
        Duration up = Duration.between(started, Instant.now());
        return String.format("Hello from vesk: up %d.%03d s, running as %s%n", up.getSeconds(),
                up.toMillis() % 1000, System.getProperty("user.name"))
                .getBytes(StandardCharsets.UTF_8);
    }

    @Override
    public void init(DaemonContext context) throws IOException {
        Channel channel = System.inheritedChannel();
        if (channel instanceof ServerSocketChannel) {
            inherited = (ServerSocketChannel) channel;
            inherited.configureBlocking(false);
            selector = Selector.open();
            inherited.register(selector, SelectionKey.OP_ACCEPT);
            System.out.println("HelloService: on the socket handed to it, "
                    + inherited.getLocalAddress());
            System.out.flush();
            return;
        }
        String[] args = context.getArguments();
        int port = args.length > 0 ? Integer.parseInt(args[0]) : 8080;
        server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 0);
        server.createContext("/", exchange -> {
            byte[] body = greeting();
            exchange.getResponseHeaders().set("Content-Type", "text/plain; charset=utf-8");
            exchange.sendResponseHeaders(200, body.length);
            try (OutputStream out = exchange.getResponseBody()) {
                out.write(body);
            }
        });
        System.out.println("HelloService: bound http://127.0.0.1:" + port + "/");
        System.out.flush();
    }

    @Override
    public void start() {
        started = Instant.now();
        if (inherited != null) {
            acceptor = new Thread(this::serveHanded, "hello-acceptor");
            acceptor.start();
        } else {
            server.start();
        }
        System.out.println("HelloService: serving");
        System.out.flush();
    }

    @Override
    public void stop() throws InterruptedException {
        if (inherited != null) {
            stopping = true;
            selector.wakeup();
            acceptor.join();
        } else {
            server.stop(0);
        }
        System.out.println("HelloService: stopped");
        System.out.flush();
    }

    @Override
    public void destroy() {
        server = null;
    }

    // One request per connection, read up to its blank line, then the
    // answer; until stop.
    private void serveHanded() {
        while (!stopping) {
            try {
                selector.select();
                selector.selectedKeys().clear();
                SocketChannel c;
                while (!stopping && (c = inherited.accept()) != null) {
                    try (SocketChannel s = c) {
                        s.configureBlocking(true);
                        readRequest(s);
                        byte[] body = greeting();
                        String head = "HTTP/1.0 200 OK\r\nContent-Type: text/plain; charset=utf-8"
                                + "\r\nContent-Length: " + body.length + "\r\n\r\n";
                        s.write(ByteBuffer.wrap(head.getBytes(StandardCharsets.US_ASCII)));
                        s.write(ByteBuffer.wrap(body));
                    } catch (IOException e) {
                        // That client went; the next one is served.
                    }
                }
            } catch (IOException e) {
                System.err.println("HelloService: cannot accept: " + e);
                return;
            }
        }
    }

    private static void readRequest(SocketChannel s) throws IOException {
        ByteBuffer buf = ByteBuffer.allocate(8192);
        String seen = "";
        while (!seen.contains("\r\n\r\n") && !seen.contains("\n\n") && buf.hasRemaining()) {
            if (s.read(buf) < 0) {
                return;
            }
            seen = new String(buf.array(), 0, buf.position(), StandardCharsets.ISO_8859_1);
        }
    }
}
