/** A main that throws an exception whose message has three lines. */
public class ThrowsLines {
    public static void main(String[] args) {
        throw new IllegalStateException("first line\nsecond line\nthird line");
    }
}
