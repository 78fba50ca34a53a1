import java.util.concurrent.CountDownLatch;

/**
 * A server of the main form whose main waits until its shutdown hook lets
 * it end, as many servers' do: main's thread ends while the VM is exiting.
 */
public class HookedServer {
    public static void main(String[] args) throws Exception {
        CountDownLatch stop = new CountDownLatch(1);
        Thread hook = new Thread(() -> {
            stop.countDown();
            try {
                Thread.sleep(300); // main's end is seen meanwhile
            } catch (InterruptedException e) {
                Thread.currentThread().interrupt();
            }
            Recorder.record("hook");
        });
        hook.setDaemon(true); // nobody waits for it but the VM's exit
        Runtime.getRuntime().addShutdownHook(hook);
        Recorder.record("main");
        stop.await();
    }
}
