import java.util.ArrayList;
import java.util.List;

/**
 * A service that ends by itself a moment after its start has returned:
 * "oom" fills its heap until it runs out of memory, "exit:N" calls
 * System.exit(N).
 */
public class Unexpected {
    private String how = "";

    public void init(String[] args) {
        how = args.length > 0 ? args[0] : "";
    }

    public void start() {
        Recorder.record("start");
        Thread t = new Thread(() -> {
            try {
                Thread.sleep(300);
            } catch (InterruptedException e) {
                return;
            }
            if (how.startsWith("exit:")) {
                System.exit(Integer.parseInt(how.substring(5)));
            }
            if (how.equals("oom")) {
                List<long[]> hoard = new ArrayList<>();
                for (;;) {
                    hoard.add(new long[1 << 16]);
                }
            }
        });
        t.setDaemon(true);
        t.start();
    }

    public void stop() {}
}
