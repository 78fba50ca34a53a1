/**
 * The reflective form with methods that return values, and a static
 * destroy(): each is still called once, in its turn.
 */
public class ValuedReflective {
    public String init(String[] args) {
        Recorder.record("init " + String.join(" ", args));
        return "ignored";
    }

    public boolean start() {
        Recorder.record("start");
        return false;
    }

    public int stop() {
        Recorder.record("stop");
        return 1;
    }

    public static void destroy() {
        Recorder.record("destroy");
    }
}
