import java.lang.reflect.Field;
import java.lang.reflect.Method;

/**
 * A service whose VM crashes (reads address 0 through Unsafe): shortly after
 * its start has returned, or with the argument "instart" inside start.
 */
public class Crasher {
    private boolean inStart;

    public void init(String[] args) {
        inStart = args.length > 0 && args[0].equals("instart");
    }

    public void start() throws Exception {
        Recorder.record("start");
        if (inStart) {
            crash();
            return;
        }
        Thread t = new Thread(() -> {
            try {
                Thread.sleep(200);
                crash();
            } catch (Exception e) {
                e.printStackTrace();
            }
        });
        t.setDaemon(true);
        t.start();
    }

    public void stop() {}

    private static void crash() throws Exception {
        Class<?> c = Class.forName("sun.misc.Unsafe");
        Field f = c.getDeclaredField("theUnsafe");
        f.setAccessible(true);
        Object unsafe = f.get(null);
        Method getInt = c.getMethod("getInt", long.class);
        getInt.invoke(unsafe, 0L);
    }
}
