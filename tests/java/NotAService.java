/** None of the three forms; its static initializer records that it ran. */
public class NotAService {
    static {
        Recorder.record("clinit");
    }

    public void start() {}
}
