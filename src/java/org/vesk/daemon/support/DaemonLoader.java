package org.vesk.daemon.support;

import java.io.IOException;
import java.lang.management.GarbageCollectorMXBean;
import java.lang.management.ManagementFactory;
import java.lang.management.MemoryPoolMXBean;
import java.lang.management.MemoryType;
import java.lang.management.MemoryUsage;
import java.lang.management.ThreadInfo;
import java.lang.management.ThreadMXBean;
import java.lang.invoke.MethodHandle;
import java.lang.invoke.MethodHandles;
import java.lang.invoke.MethodType;
import java.lang.reflect.Constructor;
import java.lang.reflect.InvocationTargetException;
import java.lang.reflect.Method;
import java.lang.reflect.Modifier;
import java.nio.charset.StandardCharsets;
import java.util.Arrays;
import java.util.List;
import java.util.jar.Attributes;
import java.util.jar.JarFile;
import java.util.jar.Manifest;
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
 *       {@code init(String[])} or {@code init()} and {@code destroy()}, which
 *       are called by reflection; a class that also has a static
 *       {@code main} takes this form only with an {@code init} method, and
 *       methods inherited from {@link Thread} do not count;</li>
 *   <li>it has {@code public static void main(String[])}: start runs
 *       {@code main} with the arguments on a new non-daemon thread named
 *       "main", as {@code java} would. When {@code main} throws, the service
 *       has failed; when it returns and no other non-daemon thread of the
 *       service is left, the service has ended; while its threads serve on,
 *       it runs. A stop returns at once, and the VM's exit that follows runs
 *       the program's shutdown hooks.</li>
 * </ol>
 *
 * <p>Every method returns false after printing why to standard error; none
 * lets a Throwable escape to the launcher.
 *
 * <p>Every class this one loads on the way to a started service costs the
 * start: there are no lambdas, streams or formatted strings here, and a
 * method is looked up in one scan of the class's public methods, since a
 * {@code getMethod} that misses builds its exception's message with a
 * stream.
 */
public final class DaemonLoader {
    /** The three forms of a service. */
    private enum Form { DAEMON, REFLECTIVE, MAIN }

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
     * Tells the launcher that a service of the main form has ended by
     * itself. Bound by the launcher when it creates the VM.
     *
     * @param failed true when its main threw
     * @param reason what it threw, or null
     */
    static native void ended(boolean failed, String reason);

    /**
     * Makes an instance of the class through its public no-argument
     * constructor, as JNI makes one. Bound by the launcher.
     *
     * @param c the class
     * @param k its constructor
     * @return the instance
     */
    static native Object construct(Class<?> c, Constructor<?> k);

    /**
     * Calls a method that returns nothing, as JNI calls it: on the target,
     * or on the class when the target is null (a static method). What it
     * throws reaches the caller unwrapped. Bound by the launcher.
     *
     * @param owner the class that declares the method
     * @param target the instance, or null
     * @param m the method
     * @param args its one argument, or none
     */
    static native void call(Class<?> owner, Object target, Method m, Object[] args);

    /**
     * Set by the launcher once construct and call are bound. Reflection's
     * own accessors would spin method handle classes at each first call on
     * the VMs that use them (JDK 18 and later), milliseconds of a start that
     * java's launcher, which calls main through JNI, does not spend; without
     * the launcher (a VM that hosts the loader by itself), reflection makes
     * and calls the service.
     */
    private static boolean direct;
    /** One heartbeat to the launcher: the VM runs Java code. */
    static native void beat();

    /**
     * The service's status line to the launcher, which cleans it. Bound by
     * the launcher.
     *
     * @param line at most a little more than its bound, in UTF-8; empty for none
     */
    static native void status(byte[] line);

    /**
     * The service says it is ready again, or not ready. Bound by the
     * launcher.
     *
     * @param ready false for not ready
     */
    static native void readiness(boolean ready);

    /** The service says it has hung. Bound by the launcher. */
    static native void hung();

    /**
     * Tells the launcher that threads are deadlocked.
     *
     * @param report their names, states and stacks, a line each
     */
    static native void deadlocked(String report);

    /**
     * Tells the launcher why a step failed, for its error log: the lines of
     * {@link #failure}. Bound by the launcher; without it, the stack trace
     * on standard error is all there is.
     *
     * @param report the lines, each without its end
     */
    static native void failed(String report);

    /**
     * Starts the heartbeat: a daemon thread that beats every period while
     * it can run Java code, the collector does not starve the program and no
     * threads are deadlocked. Called by the launcher when it
     * has a watchdog, right after the VM is created.
     *
     * @param periodMillis the time between two beats
     * @return true when the thread runs
     */
    public static boolean watchdog(long periodMillis) {
        Thread t = new Thread(new Heartbeat(periodMillis), "vesk heartbeat");
        t.setDaemon(true);
        t.start();
        return true;
    }

    /**
     * The heartbeat's loop. Each beat must be earned by Java code on this
     * thread: a stopped VM and one stuck at a safepoint send none, nor one
     * whose heap is too small to live in: a kilobyte cannot be allocated, or
     * the collector took half the last period or more and left the heap
     * nine tenths full. Threads deadlocked
     * on monitors or locks stop the beats too, after one report of them.
     * Written without lambdas or streams: this runs in every VM that has a
     * watchdog, from its start.
     */
    private static final class Heartbeat implements Runnable {
        /** The collectors' share of a period, in tenths, that may starve the program. */
        private static final long COLLECTOR_TENTHS = 5;
        /** The heap's share, in tenths, still used after collecting that starves it. */
        private static final long FULL_TENTHS = 9;

        private final long period;
        private ThreadMXBean threads;
        private GarbageCollectorMXBean[] collectors = new GarbageCollectorMXBean[0];
        private MemoryPoolMXBean[] heap = new MemoryPoolMXBean[0];
        private long[] reported;
        private long[] earned;

        Heartbeat(long period) {
            this.period = period;
        }

        @Override
        public void run() {
            try {
                threads = ManagementFactory.getThreadMXBean();
                collectors = pauseCollectors(ManagementFactory.getGarbageCollectorMXBeans());
                heap = heapPools(ManagementFactory.getMemoryPoolMXBeans());
            } catch (Throwable t) {
                // A runtime without java.management: the beats alone say the
                // VM runs; neither deadlocks nor the collector are looked at.
                threads = null;
            }
            long lastWall = System.nanoTime();
            long lastCollecting = collecting();
            for (;;) {
                try {
                    Thread.sleep(period);
                    long wall = System.nanoTime();
                    long collectingNow = collecting();
                    long spentMillis = collectingNow - lastCollecting;
                    long passedMillis = (wall - lastWall) / 1000000L;
                    lastWall = wall;
                    lastCollecting = collectingNow;
                    boolean starved = spentMillis * 10 >= passedMillis * COLLECTOR_TENTHS
                            && heapFull();
                    // A program that cannot allocate does not live: the
                    // kilobyte each beat takes is kept, so the compiler
                    // cannot leave it out.
                    earned = new long[128];
                    if (!deadlocked() && !starved) {
                        beat();
                    }
                } catch (InterruptedException e) {
                    // Only the VM's end interrupts a daemon thread of ours:
                    // the beats go on until then.
                } catch (Throwable t) {
                    // An OutOfMemoryError, most likely: no beat this time.
                }
            }
        }

        /**
         * The collectors whose time is the program's pause: those named
         * "... Pauses" where the collector tells pauses and cycles apart,
         * else every one but a concurrent cycle's.
         */
        private static GarbageCollectorMXBean[] pauseCollectors(
                List<GarbageCollectorMXBean> all) {
            boolean pausesNamed = false;
            for (int i = 0; i < all.size(); i++) {
                pausesNamed |= all.get(i).getName().endsWith("Pauses");
            }
            GarbageCollectorMXBean[] kept = new GarbageCollectorMXBean[all.size()];
            int n = 0;
            for (int i = 0; i < all.size(); i++) {
                String name = all.get(i).getName();
                boolean pause = pausesNamed ? name.endsWith("Pauses")
                        : !name.contains("Concurrent") && !name.endsWith("Cycles");
                if (pause) {
                    kept[n++] = all.get(i);
                }
            }
            return Arrays.copyOf(kept, n);
        }

        private static MemoryPoolMXBean[] heapPools(List<MemoryPoolMXBean> all) {
            MemoryPoolMXBean[] kept = new MemoryPoolMXBean[all.size()];
            int n = 0;
            for (int i = 0; i < all.size(); i++) {
                MemoryPoolMXBean pool = all.get(i);
                if (pool.getType() == MemoryType.HEAP && pool.isCollectionUsageThresholdSupported()) {
                    kept[n++] = pool;
                }
            }
            return Arrays.copyOf(kept, n);
        }

        /** Whether the heap was nine tenths full or more after the last collections. */
        private boolean heapFull() {
            long used = 0;
            for (int i = 0; i < heap.length; i++) {
                MemoryUsage after = heap[i].getCollectionUsage();
                if (after != null) {
                    used += after.getUsed();
                }
            }
            long max = Runtime.getRuntime().maxMemory();
            return max > 0 && max != Long.MAX_VALUE && used * 10 >= max * FULL_TENTHS;
        }

        /** The collectors' time so far, in milliseconds. */
        private long collecting() {
            long sum = 0;
            for (int i = 0; i < collectors.length; i++) {
                long t = collectors[i].getCollectionTime();
                if (t > 0) {
                    sum += t;
                }
            }
            return sum;
        }

        /** Whether threads are deadlocked; reports each new set once. */
        private boolean deadlocked() {
            long[] ids = threads == null ? null : threads.findDeadlockedThreads();
            if (ids == null) {
                reported = null;
                return false;
            }
            Arrays.sort(ids);
            if (!Arrays.equals(ids, reported)) {
                reported = ids;
                DaemonLoader.deadlocked(describe(threads.getThreadInfo(ids, Integer.MAX_VALUE)));
            }
            return true;
        }

        private static String describe(ThreadInfo[] infos) {
            StringBuilder b = new StringBuilder("Threads deadlocked:");
            for (int i = 0; i < infos.length; i++) {
                ThreadInfo info = infos[i];
                if (info == null) {
                    continue; // it has ended since
                }
                b.append("\n\"").append(oneLine(info.getThreadName())).append("\" ")
                        .append(info.getThreadState()).append(" on ")
                        .append(oneLine(info.getLockName())).append(" owned by \"")
                        .append(oneLine(info.getLockOwnerName())).append('"');
                StackTraceElement[] frames = info.getStackTrace();
                for (int f = 0; f < frames.length; f++) {
                    b.append("\n    at ").append(oneLine(frames[f]));
                }
            }
            return b.toString();
        }
    }

    /** The thread that loaded the service: the launcher's, not the service's. */
    private static Thread host;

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
            notAService(name);
        } catch (Throwable t) {
            report(t);
        }
        return false;
    }

    /** Says why the class is no service, on standard error and to the launcher. */
    private static void notAService(String name) {
        String why = name + " is not a service: it neither implements "
                + Daemon.class.getName() + " nor has public start() and stop() methods"
                + " and a public no-argument constructor, nor a public static"
                + " main(String[])";
        System.err.println(why);
        System.err.flush();
        tell(why);
    }

    /**
     * Set by the launcher for the start of {@link #mainClass}: the runtime's
     * trusted lookup, through which a manifest's grants reach the runtime's
     * internals as they do from the java command's own helper. Taken and
     * cleared before any code of the jar runs.
     */
    private static MethodHandles.Lookup trusted;

    /**
     * The main class that a jar's manifest names, for {@code -jar}, as the
     * java command takes it: a name written with "/" is found as well. Also
     * grants what the manifest asks for, in java's order: its
     * Launcher-Agent-Class is loaded and run, its Add-Exports and Add-Opens
     * are exported and opened to every unnamed module, and its
     * Enable-Native-Access (where the runtime knows it) is allowed.
     *
     * @param jar the jar file's path
     * @return the Main-Class value; or why there is none, after a "!"
     */
    public static String mainClass(String jar) {
        MethodHandles.Lookup lookup = trusted;
        trusted = null;
        try (JarFile file = new JarFile(jar)) {
            Manifest manifest = file.getManifest();
            Attributes attributes = manifest == null ? null : manifest.getMainAttributes();
            String main = attributes == null ? null
                    : attributes.getValue(Attributes.Name.MAIN_CLASS);
            if (main == null || main.trim().isEmpty()) {
                return "!No Main-Class in the manifest of " + jar;
            }
            String refused = lookup == null ? null : grant(lookup, attributes, jar);
            return refused != null ? "!" + refused : main.trim().replace('/', '.');
        } catch (IOException | SecurityException e) {
            return "!Cannot read jar file " + jar + " (" + e.getMessage() + ")";
        }
    }

    /**
     * Grants what the manifest's attributes ask for, through the runtime's
     * own internals; an attribute the runtime has no means for is ignored,
     * as that runtime's java ignores it.
     *
     * @return why the jar cannot run, or null
     */
    private static String grant(MethodHandles.Lookup lookup, Attributes attributes, String jar) {
        String agent = attributes.getValue("Launcher-Agent-Class");
        if (agent != null) {
            // Absent where the runtime lacks java.instrument, and so for java.
            MethodHandle load = internal(lookup, "sun.instrument.InstrumentationImpl",
                    "loadAgent", MethodType.methodType(void.class, String.class));
            if (load != null) {
                try {
                    load.invoke(jar);
                } catch (Throwable t) {
                    return "error loading java agent in " + jar;
                }
            }
        }
        MethodHandle exportOrOpen = internal(lookup, "sun.launcher.LauncherHelper",
                "addExportsOrOpens", MethodType.methodType(void.class, String.class, boolean.class));
        String[] grants = {"Add-Exports", "Add-Opens"};
        for (int i = 0; i < grants.length; i++) {
            String value = attributes.getValue(grants[i]);
            if (value != null && exportOrOpen != null) {
                try {
                    exportOrOpen.invoke(value, i == 1);
                } catch (Throwable t) {
                    return "Cannot grant the " + grants[i] + " of " + jar + " (" + t + ")";
                }
            }
        }
        String nativeAccess = attributes.getValue("Enable-Native-Access");
        MethodHandle allow = nativeAccess == null ? null : internal(lookup,
                "jdk.internal.module.Modules", "addEnableNativeAccessToAllUnnamed",
                MethodType.methodType(void.class));
        if (allow != null) {
            if (!nativeAccess.equals("ALL-UNNAMED")) {
                return "illegal value \"" + nativeAccess
                        + "\" for Enable-Native-Access manifest attribute. Only ALL-UNNAMED"
                        + " is allowed";
            }
            try {
                allow.invoke();
            } catch (Throwable t) {
                return "Cannot grant the Enable-Native-Access of " + jar + " (" + t + ")";
            }
        }
        return null;
    }

    /** A static method of the runtime's internals, or null where it has none. */
    private static MethodHandle internal(MethodHandles.Lookup lookup, String className,
            String name, MethodType type) {
        try {
            return lookup.findStatic(Class.forName(className, false, null), name, type);
        } catch (ReflectiveOperationException | LinkageError e) {
            return null;
        }
    }

    /**
     * Names the form the class takes, without initializing it.
     *
     * @param name the service class's binary name
     * @return "daemon", "reflective" or "main"; null when it is no service
     *     or cannot be found
     */
    public static String form(String name) {
        try {
            Form f = formOf(Class.forName(name, false, ClassLoader.getSystemClassLoader()));
            return f == null ? null : f.name().toLowerCase(java.util.Locale.ROOT);
        } catch (Throwable t) {
            return null;
        }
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
            host = Thread.currentThread();
            Class<?> c = Class.forName(name, true, ClassLoader.getSystemClassLoader());
            Form f = formOf(c);
            if (f == null) {
                notAService(name);
                return false;
            }
            String[] arguments = args == null ? new String[0] : args.clone();
            Adapter a = adapter(f, c, arguments);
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
        if (refused(State.LOADED, "DaemonLoader.start: no service is loaded")) {
            return false;
        }
        try {
            service.start();
        } catch (Throwable t) {
            report(t);
            return false;
        }
        state = State.STARTED;
        return true;
    }

    /**
     * Stops the started service.
     *
     * @return true when the service has stopped
     */
    public static synchronized boolean stop() {
        if (refused(State.STARTED, "DaemonLoader.stop: the service was not started")) {
            return false;
        }
        try {
            service.stop();
        } catch (Throwable t) {
            report(t);
            return false;
        }
        state = State.STOPPED;
        return true;
    }

    /**
     * Destroys the stopped service.
     *
     * @return true when the service is destroyed
     */
    public static synchronized boolean destroy() {
        if (refused(State.STOPPED, "DaemonLoader.destroy: the service was not stopped")) {
            return false;
        }
        try {
            service.destroy();
        } catch (Throwable t) {
            report(t);
            return false;
        }
        state = State.DESTROYED;
        return true;
    }

    /**
     * Whether a step is refused since the service is not in state
     * {@code from}; says so in one line then.
     */
    private static boolean refused(State from, String refusal) {
        if (state == from) {
            return false;
        }
        System.err.println(refusal);
        return true;
    }

    private static Form formOf(Class<?> c) {
        if (Daemon.class.isAssignableFrom(c) && publicConstructor(c)) {
            return Form.DAEMON;
        }
        Method[] methods = publicMethods(c);
        Method main = method(methods, "main", String[].class);
        boolean hasMain = main != null && Modifier.isStatic(main.getModifiers())
                && main.getReturnType() == void.class;
        boolean hasInit = instanceMethod(methods, "init", String[].class) != null
                || instanceMethod(methods, "init") != null;
        if (Modifier.isPublic(c.getModifiers()) && publicConstructor(c)
                && instanceMethod(methods, "start") != null
                && instanceMethod(methods, "stop") != null && (hasInit || !hasMain)) {
            return Form.REFLECTIVE;
        }
        return hasMain ? Form.MAIN : null;
    }

    /** The adapter that drives a service of the form. */
    private static Adapter adapter(Form form, Class<?> c, String[] args) throws Exception {
        if (form == Form.DAEMON) {
            return new DaemonAdapter((Daemon) newInstance(c), args);
        }
        Method[] methods = publicMethods(c);
        if (form == Form.REFLECTIVE) {
            return new ReflectiveAdapter(newInstance(c), methods, args);
        }
        Method main = method(methods, "main", String[].class);
        if (!Modifier.isPublic(c.getModifiers())) {
            // As with java, a class that is not public runs too: its
            // public main is reached the way JNI reaches it.
            main.setAccessible(true);
        }
        return new MainAdapter(main, args);
    }

    /** A new instance through the class's public no-argument constructor. */
    private static Object newInstance(Class<?> c) throws Exception {
        Constructor<?> k = c.getConstructor();
        return direct ? construct(c, k) : k.newInstance();
    }

    /**
     * Calls the method on the target (ignored for a static one) with no
     * argument or one; what the method throws, wrapped in an
     * InvocationTargetException where reflection calls it.
     */
    private static void invoke(Method m, Object target, Object... args) throws Exception {
        if (direct && m.getReturnType() == void.class) {
            call(m.getDeclaringClass(), Modifier.isStatic(m.getModifiers()) ? null : target, m,
                    args);
        } else {
            m.invoke(target, args);
        }
    }

    private static boolean publicConstructor(Class<?> c) {
        if (c.isInterface() || Modifier.isAbstract(c.getModifiers())) {
            return false;
        }
        for (Constructor<?> k : c.getConstructors()) {
            if (k.getParameterCount() == 0) {
                return true;
            }
        }
        return false;
    }

    /**
     * The class's public methods as a form counts them: those of
     * {@code getMethods()} less Object's, which no form counts. For a class
     * that extends Object and implements nothing, its own public methods,
     * found without the reflection data of Object that getMethods builds
     * (and the classes the runtime loads for it); else, or when a method of
     * its own that is not public names a class that cannot be loaded,
     * getMethods.
     */
    private static Method[] publicMethods(Class<?> c) {
        if (c.getSuperclass() == Object.class && c.getInterfaces().length == 0) {
            try {
                Method[] declared = c.getDeclaredMethods();
                int n = 0;
                for (Method m : declared) {
                    if (Modifier.isPublic(m.getModifiers())) {
                        declared[n++] = m;
                    }
                }
                return Arrays.copyOf(declared, n);
            } catch (LinkageError e) {
                // getMethods resolves the public methods' types alone
            }
        }
        return c.getMethods();
    }

    /** A public instance method of the service's own, not one of Thread's; or null. */
    private static Method instanceMethod(Method[] methods, String name, Class<?>... types) {
        Method m = method(methods, name, types);
        return m != null && !Modifier.isStatic(m.getModifiers())
                && m.getDeclaringClass() != Thread.class && m.getDeclaringClass() != Object.class
                ? m : null;
    }

    /**
     * The method that {@code getMethod(name, types)} returns, found among
     * the class's public methods; null where it would throw. Of methods
     * that differ only in their return type, the one whose type is the most
     * specific.
     */
    private static Method method(Method[] methods, String name, Class<?>... types) {
        Method found = null;
        for (Method m : methods) {
            if (m.getName().equals(name) && m.getParameterCount() == types.length
                    && Arrays.equals(m.getParameterTypes(), types)
                    && (found == null || found.getReturnType() != m.getReturnType()
                            && found.getReturnType().isAssignableFrom(m.getReturnType()))) {
                found = m;
            }
        }
        return found;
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
        private final Object instance;
        private final String[] args;
        /** init(String[]), or else init(), or null. */
        private final Method init;
        private final Method start;
        private final Method stop;
        /** Any public destroy(), or null. */
        private final Method destroy;

        ReflectiveAdapter(Object instance, Method[] methods, String[] args) {
            this.instance = instance;
            this.args = args;
            Method withArgs = instanceMethod(methods, "init", String[].class);
            this.init = withArgs != null ? withArgs : instanceMethod(methods, "init");
            this.start = instanceMethod(methods, "start");
            this.stop = instanceMethod(methods, "stop");
            this.destroy = method(methods, "destroy");
        }

        @Override
        public void init() throws Exception {
            if (init != null && init.getParameterCount() == 1) {
                invoke(init, instance, (Object) args.clone());
            } else if (init != null) {
                invoke(init, instance);
            }
        }

        @Override
        public void start() throws Exception {
            invoke(start, instance);
        }

        @Override
        public void stop() throws Exception {
            invoke(stop, instance);
        }

        @Override
        public void destroy() throws Exception {
            if (destroy != null) {
                invoke(destroy, instance);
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
                        invoke(main, null, (Object) copy);
                    } catch (Throwable t) {
                        Throwable cause = report(t);
                        if (!vmEnding()) {
                            ended(true, cause.toString());
                        }
                        return;
                    }
                    awaitServiceThreads();
                    // A server's shutdown hook may end main's thread while
                    // the VM is being ended: that end is no news.
                    if (!vmEnding()) {
                        ended(false, null);
                    }
                }
            }, "main");
            t.setDaemon(false);
            t.start();
        }

        /**
         * Whether the VM's exit has begun: from then on no shutdown hook
         * can be added.
         */
        private static boolean vmEnding() {
            Thread probe = new Thread();
            try {
                Runtime.getRuntime().addShutdownHook(probe);
            } catch (IllegalStateException e) {
                return true;
            }
            Runtime.getRuntime().removeShutdownHook(probe);
            return false;
        }

        /**
         * Returns once no non-daemon thread of the service is left, as the
         * {@code java} launcher's VM would end then: joins each such thread
         * until a look finds none (threads may start others meanwhile).
         */
        private static void awaitServiceThreads() {
            Thread self = Thread.currentThread();
            for (;;) {
                Thread other = null;
                for (Thread t : Thread.getAllStackTraces().keySet()) {
                    if (t != self && t != host && t.isAlive() && !t.isDaemon()
                            && !"DestroyJavaVM".equals(t.getName())) {
                        other = t;
                        break;
                    }
                }
                if (other == null) {
                    return;
                }
                try {
                    other.join();
                } catch (InterruptedException e) {
                    Thread.currentThread().interrupt();
                    return; // the VM is on its way out
                }
            }
        }

        @Override
        public void stop() {}

        @Override
        public void destroy() {}
    }

    /**
     * Prints what a service method threw, and tells the launcher its
     * summary; returns it, unwrapped.
     */
    private static Throwable report(Throwable t) {
        if (t instanceof InvocationTargetException && t.getCause() != null) {
            t = t.getCause();
        }
        t.printStackTrace();
        System.err.flush();
        tell(failure(t));
        return t;
    }

    /**
     * The text of {@code o} as one line of the launcher's error log: each
     * control character (a line's end among them) and each line or
     * paragraph separator a space, so that a message of the service's own
     * never reads as a line of the launcher's.
     */
    static String oneLine(Object o) {
        String s = String.valueOf(o);
        StringBuilder b = new StringBuilder(s.length());
        for (int i = 0; i < s.length(); i++) {
            char c = s.charAt(i);
            b.append(Character.isISOControl(c) || c == '\u2028' || c == '\u2029' ? ' ' : c);
        }
        return b.toString();
    }

    /** Hands the launcher lines for its error log; nothing without one. */
    private static void tell(String lines) {
        try {
            failed(lines);
        } catch (LinkageError e) {
            // No launcher bound it (a VM that hosts the loader by itself):
            // standard error has said it all.
        }
    }

    /**
     * What an operator needs of a throwable, in at most three lines: its
     * class and message; its root cause's, when another; and the first
     * frame of the service's own code, which the runtime's and the
     * loader's frames hide in a long trace.
     */
    static String failure(Throwable t) {
        StringBuilder b = new StringBuilder("Exception ").append(oneLine(t));
        Throwable root = t;
        for (int depth = 0; root.getCause() != null && root.getCause() != root && depth < 64;
                depth++) {
            root = root.getCause();
        }
        if (root != t) {
            b.append("\nCaused by ").append(oneLine(root));
        }
        StackTraceElement own = null;
        for (Throwable c = t; c != null && own == null; c = c == root ? null : c.getCause()) {
            StackTraceElement[] frames = c.getStackTrace();
            for (int i = 0; i < frames.length && own == null; i++) {
                if (servicesOwn(frames[i])) {
                    own = frames[i];
                }
            }
        }
        if (own != null) {
            b.append("\nat ").append(oneLine(own.getClassName())).append('.')
                    .append(oneLine(own.getMethodName())).append('(')
                    .append(own.getFileName() == null ? "Unknown Source"
                            : oneLine(own.getFileName()));
            if (own.getLineNumber() >= 0) {
                b.append(':').append(own.getLineNumber());
            }
            b.append(')');
        }
        return b.toString();
    }

    /** Whether a frame is of the service's code, not the runtime's nor this loader's. */
    private static boolean servicesOwn(StackTraceElement frame) {
        String name = frame.getClassName();
        String[] runtime = {"org.vesk.daemon.support.", "java.", "javax.", "jdk.", "sun.",
            "com.sun."};
        for (int i = 0; i < runtime.length; i++) {
            if (name.startsWith(runtime[i])) {
                return false;
            }
        }
        return true;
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

        // A VM that hosts the loader without the launcher has no one to
        // tell: the calls do nothing there.

        @Override
        public void setStatus(String line) {
            // No more characters than the bound has bytes: a service's
            // megabyte costs no copy of it.
            String cut = line == null ? "" : line.length() > STATUS_LINE_MAX
                    ? line.substring(0, STATUS_LINE_MAX) : line;
            try {
                DaemonLoader.status(cut.getBytes(StandardCharsets.UTF_8));
            } catch (UnsatisfiedLinkError e) {
                return;
            }
        }

        @Override
        public void notReady() {
            try {
                DaemonLoader.readiness(false);
            } catch (UnsatisfiedLinkError e) {
                return;
            }
        }

        @Override
        public void ready() {
            try {
                DaemonLoader.readiness(true);
            } catch (UnsatisfiedLinkError e) {
                return;
            }
        }

        @Override
        public void triggerWatchdog() {
            try {
                DaemonLoader.hung();
            } catch (UnsatisfiedLinkError e) {
                return;
            }
        }
    }
}
