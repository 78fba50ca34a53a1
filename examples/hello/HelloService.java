import com.sun.net.httpserver.HttpServer;
import java.io.IOException;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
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
 * <p>Arguments: [port] (default 8080).
 */
public class HelloService implements Daemon {
    private HttpServer server;
    private Instant started;

    @Override
    public void init(DaemonContext context) throws IOException {
        String[] args = context.getArguments();
        int port = args.length > 0 ? Integer.parseInt(args[0]) : 8080;
        server = HttpServer.create(new InetSocketAddress(InetAddress.getLoopbackAddress(), port), 0);
        server.createContext("/", exchange -> {
            Duration up = Duration.between(started, Instant.now());
            byte[] body = String.format("Hello from vesk: up %d.%03d s, running as %s%n",
                    up.getSeconds(), up.toMillis() % 1000, System.getProperty("user.name"))
                    .getBytes(StandardCharsets.UTF_8);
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
        server.start();
        System.out.println("HelloService: serving");
        System.out.flush();
    }

    @Override
    public void stop() {
        server.stop(0);
        System.out.println("HelloService: stopped");
        System.out.flush();
    }

    @Override
    public void destroy() {
        server = null;
    }
}
