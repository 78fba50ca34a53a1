import java.nio.charset.StandardCharsets;

/**
 * Records the words it gets and the properties named by -Decho.props (comma
 * separated), each as hex of its UTF-8 bytes, so that any text compares.
 */
public class Echo {
    public static void main(String[] args) {
        for (String a : args) {
            Recorder.record("arg " + hex(a));
        }
        String props = System.getProperty("echo.props", "");
        for (String p : props.split(",")) {
            if (!p.isEmpty()) {
                Recorder.record("prop " + p + " " + hex(String.valueOf(System.getProperty(p))));
            }
        }
    }

    static String hex(String s) {
        StringBuilder b = new StringBuilder();
        for (byte x : s.getBytes(StandardCharsets.UTF_8)) {
            b.append(String.format("%02x", x & 0xff));
        }
        return b.toString();
    }
}
