package org.example.hello;

import org.vesk.daemon.Daemon;
import org.vesk.daemon.DaemonContext;

/**
 * The smallest service of the Daemon form: it says when it starts, whom it
 * greets (its first argument) and when it stops.
 */
public class MavenHello implements Daemon {
    private String name = "world";

    @Override
    public void init(DaemonContext context) {
        String[] args = context.getArguments();
        if (args.length > 0) name = args[0];
    }

    @Override
    public void start() {
        System.out.println("MavenHello: hello, " + name);
        System.out.flush();
    }

    @Override
    public void stop() {
        System.out.println("MavenHello: stopped");
        System.out.flush();
    }

    @Override
    public void destroy() {}
}
