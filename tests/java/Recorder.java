import java.io.FileOutputStream;
import java.io.IOException;
import java.nio.charset.StandardCharsets;

/** Appends one line per event to the file named by -Dvesk.test.record. */
public final class Recorder {
    private Recorder() {}

    public static synchronized void record(String line) {
        String path = System.getProperty("vesk.test.record");
        if (path == null) {
            return;
        }
        try (FileOutputStream out = new FileOutputStream(path, true)) {
            out.write((line + "\n").getBytes(StandardCharsets.UTF_8));
        } catch (IOException e) {
            throw new RuntimeException(e);
        }
    }
}
