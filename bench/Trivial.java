/** A trivial service: start and stop return at once. */
public class Trivial {
    public void start() {}

    public void stop() {}
}
