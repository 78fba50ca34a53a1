/**
 * Shaped like many database servers: a static main, a public no-argument
 * constructor, public start() and stop(), and no init. It runs through main.
 */
public class ServerLike {
    public ServerLike() {}

    public static void main(String[] args) {
        Recorder.record("main " + String.join(" ", args));
        new Thread(() -> {
            try {
                Thread.sleep(Long.MAX_VALUE);
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
        }, "server").start();
    }

    public void start() {
        throw new IllegalStateException("start() called: taken for the reflective form");
    }

    public void stop() {}
}
