import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;

/**
 * Writes numbered lines to standard output and standard error, one thread
 * each, as fast as its argument allows (a millisecond's pause after every
 * that many lines; 10 when not given) until it is stopped. Each line is
 * "out N <letters> ." (or "err ..."), whose letters are as many as N's
 * remainder by 97 and all the same letter, so that a line torn or joined
 * with another does not read as one. Recorded: "writing" once both threads
 * run, and at the stop how many lines each wrote ("wrote out N err M").
 */
public class LineWriter implements Daemon {
    private volatile boolean running = true;
    private final Thread[] writers = new Thread[2];
    private final long[] written = new long[2];
    private int burst = 10;

    static String line(String stream, long n) {
        StringBuilder b = new StringBuilder(stream).append(' ').append(n).append(' ');
        char letter = (char) ('a' + (int) (n % 26));
        for (int i = 0; i < n % 97; i++) {
            b.append(letter);
        }
        return b.append(" .").toString();
    }

    private Thread writer(final int which) {
        final java.io.PrintStream stream = which == 0 ? System.out : System.err;
        final String name = which == 0 ? "out" : "err";
        return new Thread("writer-" + name) {
            @Override
            public void run() {
                long n = 0;
                while (running) {
                    stream.println(line(name, n));
                    n++;
                    written[which] = n;
                    if (n % burst == 0) {
                        try {
                            Thread.sleep(1);
                        } catch (InterruptedException e) {
                            return;
                        }
                    }
                }
            }
        };
    }

    @Override
    public void init(DaemonContext context) {
        String[] args = context.getArguments();
        if (args.length > 0) {
            burst = Integer.parseInt(args[0]);
        }
    }

    @Override
    public void start() {
        for (int i = 0; i < 2; i++) {
            writers[i] = writer(i);
            writers[i].start();
        }
        Recorder.record("writing");
    }

    @Override
    public void stop() throws InterruptedException {
        running = false;
        for (Thread t : writers) {
            t.join();
        }
        System.out.flush();
        System.err.flush();
        Recorder.record("wrote out " + written[0] + " err " + written[1]);
    }

    @Override
    public void destroy() {}
}
