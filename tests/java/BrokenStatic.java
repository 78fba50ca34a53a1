/** A main whose class cannot be initialized: its static initializer throws. */
public class BrokenStatic {
    private static final int VALUE = fail();

    private static int fail() {
        throw new IllegalStateException("static init failed on purpose");
    }

    public static void main(String[] args) {
        System.out.println(VALUE);
    }
}
