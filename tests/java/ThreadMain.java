/** A program whose main class extends Thread: Thread's start() and stop() do not count. */
public class ThreadMain extends Thread {
    public static void main(String[] args) throws Exception {
        Recorder.record("main " + String.join(" ", args));
        ThreadMain t = new ThreadMain();
        t.start();
    }

    @Override
    public void run() {
        try {
            Thread.sleep(Long.MAX_VALUE);
        } catch (InterruptedException e) {
            Thread.currentThread().interrupt();
        }
    }
}
