import java.lang.reflect.Field;
import java.lang.reflect.Method;

/** A service whose VM crashes (reads address 0 through Unsafe) when started. */
public class Crasher {
    public void start() throws Exception {
        Recorder.record("start");
        Class<?> c = Class.forName("sun.misc.Unsafe");
        Field f = c.getDeclaredField("theUnsafe");
        f.setAccessible(true);
        Object unsafe = f.get(null);
        Method getInt = c.getMethod("getInt", long.class);
        getInt.invoke(unsafe, 0L);
    }

    public void stop() {}
}
