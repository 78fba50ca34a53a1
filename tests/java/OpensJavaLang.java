import java.lang.reflect.Field;

/** Reaches into java.base by reflection in start: needs --add-opens java.base/java.lang. */
public class OpensJavaLang {
    public void start() throws Exception {
        Field value = String.class.getDeclaredField("value");
        value.setAccessible(true);
        Recorder.record("opened " + value.getName());
    }

    public void stop() {}
}
