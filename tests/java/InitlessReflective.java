/** Public start() and stop() with init() and no main: the reflective form. */
public class InitlessReflective {
    public void init() {
        Recorder.record("init");
    }

    public void start() {
        Recorder.record("start");
    }

    public void stop() {
        Recorder.record("stop");
    }
}
