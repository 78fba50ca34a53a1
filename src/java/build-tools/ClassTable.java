import java.io.IOException;
import java.io.PrintWriter;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.Path;
import java.nio.file.Paths;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;
import java.util.stream.Collectors;
import java.util.stream.Stream;

/**
 * Writes the C++ table of the library's classes that the launcher defines
 * in the VM itself: each class's name and bytes, every class after its
 * superclass and interfaces among them, since a class is defined only once
 * those it extends are.
 *
 * <p>Usage: java ClassTable.java CLASSES_DIR OUTPUT.cpp
 */
public final class ClassTable {
    private ClassTable() {}

    /** A class file's own name and the names of its superclass and interfaces. */
    private static final class Header {
        final String name;
        final List<String> supers;

        Header(String name, List<String> supers) {
            this.name = name;
            this.supers = supers;
        }
    }

    public static void main(String[] args) throws IOException {
        Path root = Paths.get(args[0]);
        Map<String, byte[]> bytes = new TreeMap<>();
        Map<String, Header> headers = new TreeMap<>();
        List<Path> files;
        try (Stream<Path> walk = Files.walk(root)) {
            files = walk.filter(p -> p.toString().endsWith(".class")).sorted()
                        .collect(Collectors.toList());
        }
        for (Path p : files) {
            byte[] b = Files.readAllBytes(p);
            Header h = header(b);
            bytes.put(h.name, b);
            headers.put(h.name, h);
        }
        List<String> order = new ArrayList<>();
        for (String name : headers.keySet()) place(name, headers, order, new ArrayList<>());
        try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(Paths.get(args[1]),
                                                                       StandardCharsets.UTF_8))) {
            out.println("// Written by src/java/build-tools/ClassTable.java from the classes of");
            out.println("// vesk-daemon.jar; every class follows those it extends.");
            out.println("#include \"loader_classes.h\"");
            out.println();
            out.println("namespace {");
            for (int i = 0; i < order.size(); ++i) {
                byte[] b = bytes.get(order.get(i));
                out.print("const unsigned char class_" + i + "[] = {");
                for (int j = 0; j < b.length; ++j) {
                    if (j % 16 == 0) out.print("\n    ");
                    out.print((b[j] & 0xff) + ",");
                }
                out.println("\n};");
            }
            out.println("} // namespace");
            out.println();
            out.println("const embedded_class embedded_classes[] = {");
            for (int i = 0; i < order.size(); ++i)
                out.println("    {\"" + order.get(i) + "\", class_" + i + ", sizeof class_" + i + "},");
            out.println("};");
            out.println("const size_t embedded_class_count = " + order.size() + ";");
        }
    }

    private static void place(String name, Map<String, Header> headers, List<String> order,
                              List<String> path) {
        Header h = headers.get(name);
        if (h == null || order.contains(name)) return;
        if (path.contains(name)) throw new IllegalStateException("circular: " + path);
        path.add(name);
        for (String s : h.supers) place(s, headers, order, path);
        path.remove(path.size() - 1);
        order.add(name);
    }

    /** Reads the constant pool as far as the class's own and super names need. */
    private static Header header(byte[] b) {
        java.nio.ByteBuffer in = java.nio.ByteBuffer.wrap(b);
        if (in.getInt() != 0xCAFEBABE) throw new IllegalArgumentException("not a class file");
        in.getShort();
        in.getShort();
        int count = in.getShort() & 0xffff;
        String[] utf8 = new String[count];
        int[] classNames = new int[count];
        for (int i = 1; i < count; ++i) {
            int tag = in.get();
            switch (tag) {
                case 1: {
                    byte[] s = new byte[in.getShort() & 0xffff];
                    in.get(s);
                    utf8[i] = new String(s, StandardCharsets.UTF_8); // the names are ASCII
                    break;
                }
                case 7: classNames[i] = in.getShort() & 0xffff; break;
                case 8: case 16: case 19: case 20: in.getShort(); break;
                case 15: in.get(); in.getShort(); break;
                case 3: case 4: case 9: case 10: case 11: case 12: case 17: case 18: in.getInt(); break;
                case 5: case 6: in.getLong(); ++i; break;
                default: throw new IllegalArgumentException("constant pool tag " + tag);
            }
        }
        in.getShort(); // access flags
        String name = utf8[classNames[in.getShort() & 0xffff]];
        List<String> supers = new ArrayList<>();
        int superIndex = in.getShort() & 0xffff;
        if (superIndex != 0) supers.add(utf8[classNames[superIndex]]);
        int interfaces = in.getShort() & 0xffff;
        for (int i = 0; i < interfaces; ++i) supers.add(utf8[classNames[in.getShort() & 0xffff]]);
        return new Header(name, supers);
    }
}
