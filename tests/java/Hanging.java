import java.util.ArrayList;
import java.util.List;
import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;

/**
 * A service of the Daemon form that hangs, or works hard without hanging, by
 * its one argument, once started:
 * deadlock: two threads each take one monitor and wait for the other's;
 * starve: a thread keeps as much of the heap live as it can get and goes on
 * allocating (OutOfMemoryError caught), a heap too small to live in;
 * busy: one thread per processor allocates short-lived garbage as fast as it
 * can and keeps a working set that it replaces, in a heap that is big enough;
 * healthy: nothing but its start.
 */
public class Hanging implements Daemon {
    private String mode;
    static volatile long sink;

    @Override
    public void init(DaemonContext context) {
        mode = context.getArguments()[0];
    }

    @Override
    public void start() {
        Recorder.record("start " + mode);
        if (mode.equals("deadlock")) {
            final Object a = new Object();
            final Object b = new Object();
            spawn("worker-a", new Runnable() {
                @Override
                public void run() {
                    lockBoth(a, b);
                }
            });
            spawn("worker-b", new Runnable() {
                @Override
                public void run() {
                    lockBoth(b, a);
                }
            });
        } else if (mode.equals("starve")) {
            spawn("hoarder", new Runnable() {
                @Override
                public void run() {
                    starve();
                }
            });
        } else if (mode.equals("busy")) {
            for (int i = 0; i < Runtime.getRuntime().availableProcessors(); i++) {
                spawn("churn-" + i, new Runnable() {
                    @Override
                    public void run() {
                        churn();
                    }
                });
            }
        }
    }

    private static void spawn(String name, Runnable body) {
        Thread t = new Thread(body, name);
        t.setDaemon(true);
        t.start();
    }

    private static void lockBoth(Object first, Object second) {
        synchronized (first) {
            try {
                Thread.sleep(200); // both hold their first monitor
            } catch (InterruptedException e) {
                return;
            }
            synchronized (second) {
                Recorder.record("no deadlock");
            }
        }
    }

    private static void starve() {
        List<long[]> kept = new ArrayList<>();
        for (;;) {
            try {
                kept.add(new long[1024]);
            } catch (OutOfMemoryError e) {
                // A server that catches it and goes on, keeping what it has.
                if (!kept.isEmpty()) {
                    kept.remove(kept.size() - 1);
                }
            }
        }
    }

    private static void churn() {
        long[][] working = new long[2048][];
        for (long n = 0;; n++) {
            long[] garbage = new long[64 + (int) (n & 255)];
            garbage[0] = n;
            sink += garbage[0];
            working[(int) (n & 2047)] = new long[128];
        }
    }

    @Override
    public void stop() {
        Recorder.record("stop " + mode);
    }

    @Override
    public void destroy() {}
}
