package org.vesk.daemon.support;

import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;
import org.vesk.daemon.DaemonController;

/**
 * The launcher's side of a service: the static methods that the launcher
 * calls over JNI, on the thread that created the VM.
 *
 * <p>A service class takes one of three forms, tried in this order:
 *
 * <ol>
 *   <li>it implements {@link Daemon} and has a public no-argument constructor;</li>
 *   <li>it is a public class with a public no-argument constructor and public
 *       methods {@code start()} and {@code stop()}, and optionally
 *       {@code init(String[])} and {@code destroy()}, which are called by
 *       reflection;</li>
 *   <li>it has {@code public static void main(String[])}: start runs
 *       {@code main} with the arguments on a new non-daemon thread named
 *       "main"; stop returns at once, and the VM's exit that follows runs the
 *       program's shutdown hooks.</li>
 * </ol>
 *
 * <p>Every method returns false after printing why to standard error; none
 * lets a Throwable escape to the launcher.
 */
public final class DaemonLoader {
    /** The three forms of a service, each making the adapter that drives it. */
    private enum Form {
        DAEMON {
            @Override
            Adapter adapter(Class<?> c, String[] args) throws Exception {
                return new DaemonAdapter((Daemon) c.getConstructor().newInstance(), args);
            }
        },
        REFLECTIVE {
            @Override
            Adapter adapter(Class<?> c, String[] args) throws Exception {
                return new ReflectiveAdapter(c, c.getConstructor().newInstance(), args);
            }
        },
        MAIN {
            @Override
            Adapter adapter(Class<?> c, String[] args) throws Exception {
                return new MainAdapter(c.getMethod("main", String[].class), args);
            }
        };

        abstract Adapter adapter(Class<?> c, String[] args) throws Exception;
    }

    private enum State { EMPTY, LOADED, STARTED, STOPPED, DESTROYED }

    private static State state = State.EMPTY;
    private static Adapter service;

    private DaemonLoader() {}

    /**
     * Asks the launcher for a reload or an orderly stop. Bound by the
     * launcher when it creates the VM; returns at once.
     *
     * @param reload true for a reload, false for a stop
     */
    static native void shutdown(boolean reload);

    /**
     * Shows the Java environment's version on standard output, shaped like
     * {@code java -version}.
     *
     * @return true
     */
    public static boolean version() {
        System.out.println("java version \"" + System.getProperty("java.version") + "\"");
        System.out.println(System.getProperty("java.runtime.name") + " (build "
                + System.getProperty("java.runtime.version") + ")");
        System.out.println(System.getProperty("java.vm.name") + " (build "
                + System.getProperty("java.vm.version") + ", "
                + System.getProperty("java.vm.info") + ")");
        System.out.flush();
        return true;
    }

    /**
     * Tells whether the class can be found and takes one of the three forms,
     * without initializing it or running any of its code.
     *
     * @param name the service class's binary name
     * @return true when it is a service; otherwise false, after saying why on
     *     standard error
     */
    public static boolean check(String name) {
        try {
            Class<?> c = Class.forName(name, false, ClassLoader.getSystemClassLoader());
            if (formOf(c) != null) {
                return true;
            }
            System.err.println(name + " is not a service: it neither implements "
                    + Daemon.class.getName() + " nor has public start() and stop() methods"
                    + " and a public no-argument constructor, nor a public static"
                    + " main(String[])");
        } catch (Throwable t) {
            t.printStackTrace();
        }
        return false;
    }

    /**
     * Loads the service class through the system class loader, creates the
     * service and calls its init.
     *
     * @param name the service class's binary name
     * @param args the service's arguments
     * @return true when the service is loaded
     */
    public static synchronized boolean load(String name, String[] args) {
        if (state != State.EMPTY) {
            System.err.println("DaemonLoader.load: a service is already loaded");
            return false;
        }
        try {
            Class<?> c = Class.forName(name, true, ClassLoader.getSystemClassLoader());
            Form f = formOf(c);
            if (f == null) {
                check(name); // prints why
                return false;
            }
            String[] arguments = args == null ? new String[0] : args.clone();
            Adapter a = f.adapter(c, arguments);
            a.init();
            service = a;
            state = State.LOADED;
            return true;
        } catch (Throwable t) {
            report(t);
            return false;
        }
    }

    /**
     * Starts the loaded service.
     *
     * @return true when the service has started
     */
    public static synchronized boolean start() {
        return step(State.LOADED, State.STARTED, "DaemonLoader.start: no service is loaded",
                () -> service.start());
    }

    /**
     * Stops the started service.
     *
     * @return true when the service has stopped
     */
    public static synchronized boolean stop() {
        return step(State.STARTED, State.STOPPED, "DaemonLoader.stop: the service was not started",
                () -> service.stop());
    }

    /**
     * Destroys the stopped service.
     *
     * @return true when the service is destroyed
     */
    public static synchronized boolean destroy() {
        return step(State.STOPPED, State.DESTROYED,
                "DaemonLoader.destroy: the service was not stopped", () -> service.destroy());
    }

    /** One step of the service's life, which may throw anything. */
    private interface Step {
        void run() throws Exception;
    }

    /**
     * Runs a step when the service is in state {@code from}, moving it to
     * {@code to}; refuses it with a one-line explanation otherwise.
     */
    private static boolean step(State from, State to, String refusal, Step step) {
        if (state != from) {
            System.err.println(refusal);
            return false;
        }
        try {
            step.run();
            state = to;
            return true;
        } catch (Throwable t) {
            report(t);
            return false;
        }
    }

    private static Form formOf(Class<?> c) {
        if (Daemon.class.isAssignableFrom(c) && publicConstructor(c)) {
            return Form.DAEMON;
        }
        if (Modifier.isPublic(c.getModifiers()) && publicConstructor(c)
                && instanceMethod(c, "start") && instanceMethod(c, "stop")) {
            return Form.REFLECTIVE;
        }
        Method main = optionalMethod(c, "main", String[].class);
        if (main != null && Modifier.isStatic(main.getModifiers())
                && main.getReturnType() == void.class) {
            return Form.MAIN;
        }
        return null;
    }

    private static boolean publicConstructor(Class<?> c) {
        if (c.isInterface() || Modifier.isAbstract(c.getModifiers())) {
            return false;
        }
        try {
            Constructor<?> k = c.getConstructor();
            return Modifier.isPublic(k.getModifiers());
        } catch (NoSuchMethodException e) {
            return false;
        }
    }

    private static boolean instanceMethod(Class<?> c, String name) {
        Method m = optionalMethod(c, name);
        return m != null && !Modifier.isStatic(m.getModifiers());
    }

    private static Method optionalMethod(Class<?> c, String name, Class<?>... types) {
        try {
            return c.getMethod(name, types);
        } catch (NoSuchMethodException e) {
            return null;
        }
    }

    /** Drives one service through the four steps of its life. */
    private interface Adapter {
        void init() throws Exception;

        void start() throws Exception;

        void stop() throws Exception;

        void destroy() throws Exception;
    }

    /** A service that implements {@link Daemon}. */
    private static final class DaemonAdapter implements Adapter {
        private final Daemon daemon;
        private final String[] args;

        DaemonAdapter(Daemon daemon, String[] args) {
            this.daemon = daemon;
            this.args = args;
        }

        @Override
        public void init() throws Exception {
            daemon.init(new Context(args));
        }

        @Override
        public void start() throws Exception {
            daemon.start();
        }

        @Override
        public void stop() throws Exception {
            daemon.stop();
        }

        @Override
        public void destroy() {
            daemon.destroy();
        }
    }

    /** A class with public start() and stop(), called by reflection. */
    private static final class ReflectiveAdapter implements Adapter {
        private final Class<?> serviceClass;
        private final Object instance;
        private final String[] args;

        ReflectiveAdapter(Class<?> serviceClass, Object instance, String[] args) {
            this.serviceClass = serviceClass;
            this.instance = instance;
            this.args = args;
        }

        @Override
        public void init() throws Exception {
            Method init = optionalMethod(serviceClass, "init", String[].class);
            if (init != null) {
                init.invoke(instance, (Object) args.clone());
            }
        }

        @Override
        public void start() throws Exception {
            serviceClass.getMethod("start").invoke(instance);
        }

        @Override
        public void stop() throws Exception {
            serviceClass.getMethod("stop").invoke(instance);
        }

        @Override
        public void destroy() throws Exception {
            Method destroy = optionalMethod(serviceClass, "destroy");
            if (destroy != null) {
                destroy.invoke(instance);
            }
        }
    }

    /**
     * A program: start runs its main on a new non-daemon thread named
     * "main"; stop and destroy do nothing, since the VM's exit that follows
     * runs the program's shutdown hooks.
     */
    private static final class MainAdapter implements Adapter {
        private final Method main;
        private final String[] args;

        MainAdapter(Method main, String[] args) {
            this.main = main;
            this.args = args;
        }

        @Override
        public void init() {}

        @Override
        public void start() {
            final String[] copy = args.clone();
            Thread t = new Thread(new Runnable() {
                @Override
                public void run() {
                    try {
                        main.invoke(null, (Object) copy);
                    } catch (Throwable t) {
                        report(t);
                    }
                }
            }, "main");
            t.setDaemon(false);
            t.start();
        }

        @Override
        public void stop() {}

        @Override
        public void destroy() {}
    }

    private static void report(Throwable t) {
        if (t instanceof InvocationTargetException && t.getCause() != null) {
            t = t.getCause();
        }
        t.printStackTrace();
        System.err.flush();
    }

    private static final class Context implements DaemonContext, DaemonController {
        private final String[] args;

        Context(String[] args) {
            this.args = args;
        }

        @Override
        public String[] getArguments() {
            return args.clone();
        }

        @Override
        public DaemonController getController() {
            return this;
        }

        @Override
        public void shutdown() {
            DaemonLoader.shutdown(false);
        }

        @Override
        public void reload() {
            DaemonLoader.shutdown(true);
        }
    }
}
