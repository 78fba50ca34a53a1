import java.io.InputStream;
import java.io.OutputStream;
import java.net.InetAddress;
import java.net.InetSocketAddress;
import java.net.ServerSocket;
import java.net.Socket;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.atomic.AtomicBoolean;

/**
 * A service whose init, as root started it, binds port 80 on loopback and
 * leaves threads behind: a pool of four, one serving port 80 from accept,
 * one blocked in read on another port, one asleep; with "churn", one more
 * that creates short-lived threads all the time. Its start then tries to
 * bind port 81 from the thread that calls it, a pool thread and a new
 * thread, and records what each got.
 */
public class CapsPool {
    private final AtomicBoolean running = new AtomicBoolean(true);
    private ExecutorService pool;
    private ServerSocket port80;
    private ServerSocket reader;

    public void init(String[] args) throws Exception {
        InetAddress lo = InetAddress.getLoopbackAddress();
        port80 = new ServerSocket(80, 50, lo);
        Recorder.record("bound 80");
        reader = new ServerSocket(0, 50, lo);
        Recorder.record("read port " + reader.getLocalPort());
        pool = Executors.newFixedThreadPool(4);
        for (int i = 0; i < 4; i++) {
            pool.submit(() -> { }); // starts the pool's threads now
        }
        daemon("acceptor", () -> {
            while (running.get()) {
                try (Socket s = port80.accept(); OutputStream out = s.getOutputStream()) {
                    out.write("hello\n".getBytes("UTF-8"));
                }
            }
        });
        daemon("reader", () -> {
            try (Socket s = reader.accept(); InputStream in = s.getInputStream()) {
                Recorder.record("read " + in.read());
            }
        });
        daemon("sleeper", () -> {
            Thread.sleep(Long.MAX_VALUE);
        });
        if (args.length > 0 && args[0].equals("churn")) {
            daemon("churn", () -> {
                while (running.get()) {
                    Thread t = new Thread(() -> { });
                    t.start();
                    t.join();
                }
            });
        }
    }

    public void start() throws Exception {
        Recorder.record("host " + bind81());
        Future<String> f = pool.submit(CapsPool::bind81);
        Recorder.record("pool " + f.get());
        String[] result = new String[1];
        Thread t = new Thread(() -> result[0] = bind81());
        t.start();
        t.join();
        Recorder.record("new " + result[0]);
    }

    public void stop() throws Exception {
        running.set(false);
        pool.shutdownNow();
        port80.close();
        reader.close();
    }

    static String bind81() {
        try (ServerSocket s = new ServerSocket()) {
            s.bind(new InetSocketAddress(InetAddress.getLoopbackAddress(), 81));
            return "bound";
        } catch (Exception e) {
            return e.getMessage();
        }
    }

    interface Body {
        void run() throws Exception;
    }

    static void daemon(String name, Body body) {
        Thread t = new Thread(() -> {
            try {
                body.run();
            } catch (Exception e) {
                Recorder.record(name + " failed: " + e);
            }
        }, name);
        t.setDaemon(true);
        t.start();
    }
}
