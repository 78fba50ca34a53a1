import java.io.FileOutputStream;
import java.io.IOException;
import java.util.concurrent.atomic.AtomicLongArray;

/**
 * A healthy service that works hard: one thread per processor allocates
 * short-lived garbage as fast as it can and replaces a working set of its
 * own, in a heap it fits in. Every half second the number of allocations
 * so far is written to the file named by its one argument.
 */
public final class ChurnMain {
    static volatile long sink;

    private ChurnMain() {}

    public static void main(String[] args) throws Exception {
        final int n = Runtime.getRuntime().availableProcessors();
        final AtomicLongArray counts = new AtomicLongArray(n * 16);
        for (int i = 0; i < n; i++) {
            final int slot = i * 16;
            Thread t = new Thread(new Runnable() {
                @Override
                public void run() {
                    long[][] working = new long[4096][];
                    for (long k = 0;; k++) {
                        long[] garbage = new long[32 + (int) (k & 127)];
                        garbage[0] = k;
                        sink += garbage[0];
                        working[(int) (k & 4095)] = new long[64];
                        if ((k & 1023) == 0) {
                            counts.lazySet(slot, k);
                        }
                    }
                }
            }, "churn-" + i);
            t.setDaemon(true);
            t.start();
        }
        for (;;) {
            Thread.sleep(500);
            long total = 0;
            for (int i = 0; i < n; i++) {
                total += counts.get(i * 16);
            }
            write(args[0], total + "\n");
        }
    }

    private static void write(String path, String text) throws IOException {
        try (FileOutputStream out = new FileOutputStream(path)) {
            out.write(text.getBytes("US-ASCII"));
        }
    }
}
