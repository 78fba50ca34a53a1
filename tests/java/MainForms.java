/**
 * A program whose main does what its first argument says: "throw", "return"
 * (at once, leaving nothing behind), "serve" (returns, leaving a non-daemon
 * thread that serves until the VM ends), "exit:N" (System.exit(N)).
 */
public class MainForms {
    public static void main(String[] args) throws Exception {
        Recorder.record("main " + String.join(" ", args));
        String what = args.length > 0 ? args[0] : "return";
        if (what.equals("throw")) {
            throw new IllegalStateException("boom");
        } else if (what.equals("serve")) {
            Thread server = new Thread(() -> {
                try {
                    Thread.sleep(Long.MAX_VALUE);
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                }
            }, "server");
            server.start();
        } else if (what.startsWith("exit:")) {
            System.exit(Integer.parseInt(what.substring(5)));
        }
        Recorder.record("main returned");
    }
}
