/** Leaves orphans behind: each start runs a shell that backgrounds a sleep and exits. */
public class OrphanMaker {
    public void start() throws Exception {
        for (int i = 0; i < 3; i++) {
            Process p = new ProcessBuilder("sh", "-c", "sleep 2 & exit 0").start();
            p.waitFor();
        }
        Recorder.record("orphans left");
    }

    public void stop() {}
}
