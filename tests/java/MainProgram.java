/** An ordinary program: its main and its shutdown hook are recorded. */
public class MainProgram {
    public static void main(String[] args) {
        Runtime.getRuntime().addShutdownHook(new Thread(() -> Recorder.record("hook")));
        Recorder.record("main " + Thread.currentThread().getName() + " "
                + Thread.currentThread().isDaemon() + " " + String.join(" ", args));
    }
}
