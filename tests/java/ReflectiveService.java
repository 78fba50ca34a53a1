/** A service of the reflective form: start() and stop(), init and destroy optional. */
public class ReflectiveService {
    public void init(String[] args) {
        Recorder.record("init " + String.join(" ", args));
    }

    public void start() {
        Recorder.record("start");
    }

    public void stop() {
        Recorder.record("stop");
    }

    public void destroy() {
        Recorder.record("destroy");
    }
}
