/** A trivial program: its main returns at once. */
public final class TrivialMain {
    private TrivialMain() {}

    public static void main(String[] args) {}
}
