import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.net.InetAddress;
import java.net.ServerSocket;
import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;

/**
 * A service that binds port 80 on loopback in init (where it may), and in
 * init and in start runs each program named in its arguments with the
 * argument /proc/self/status, as a program that the service itself starts:
 * it records "exec-init|exec-start PROGRAM" and the program's CapInh, CapPrm,
 * CapEff, CapBnd, CapAmb and NoNewPrivs values, or "refused" and the reason
 * when the program could not be run.
 */
public class ExecStatus {
    private String[] programs;
    private ServerSocket port80;

    public void init(String[] args) throws Exception {
        programs = args;
        try {
            port80 = new ServerSocket(80, 1, InetAddress.getLoopbackAddress());
            Recorder.record("bound 80");
        } catch (java.io.IOException e) {
            Recorder.record("bind 80 " + e.getMessage());
        }
        runAll("exec-init");
    }

    public void start() throws Exception {
        runAll("exec-start");
    }

    public void stop() throws Exception {
        if (port80 != null) {
            port80.close();
        }
    }

    private void runAll(String when) throws Exception {
        for (String program : programs) {
            String result;
            try {
                result = status(program);
            } catch (java.io.IOException e) {
                result = "refused " + e.getCause().getMessage();
            }
            Recorder.record(when + " " + program + " " + result);
        }
    }

    private static String status(String program) throws Exception {
        Process p = new ProcessBuilder(program, "/proc/self/status").redirectErrorStream(true)
                .start();
        List<String> values = new ArrayList<>();
        String[] wanted = {"CapInh:", "CapPrm:", "CapEff:", "CapBnd:", "CapAmb:", "NoNewPrivs:"};
        String[] found = new String[wanted.length];
        try (BufferedReader in = new BufferedReader(
                new InputStreamReader(p.getInputStream(), StandardCharsets.UTF_8))) {
            for (String line; (line = in.readLine()) != null;) {
                for (int i = 0; i < wanted.length; i++) {
                    if (line.startsWith(wanted[i])) {
                        found[i] = line.substring(wanted[i].length()).trim();
                    }
                }
            }
        }
        int code = p.waitFor();
        for (String f : found) {
            values.add(f == null ? "-" : f);
        }
        return String.join(" ", values) + " exit " + code;
    }
}
