import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.zip.CRC32;
import java.util.zip.Deflater;

/**
 * What the agent's tests run inside the JVM. Modes:
 *   wait                 prints "ready", exits when a line arrives on stdin
 *   deflaters N leak|end prints "ready", on a line makes N Deflaters (keeping
 *                        or ending each), prints "done", exits on the next line
 *   workload             four threads compress and checksum; the same output
 *                        on every run
 */
public class AgentProbe {
  static final List<Deflater> kept = new ArrayList<>();
  static final BufferedReader input = new BufferedReader(new InputStreamReader(System.in));

  static void say(String line) {
    System.out.println(line);
    System.out.flush();
  }

  static void deflaters(int count, boolean end) {
    byte[] out = new byte[1024];
    for (int i = 0; i < count; i++) {
      Deflater deflater = new Deflater();
      deflater.setInput(("payload " + i).getBytes());
      deflater.finish();
      deflater.deflate(out);
      if (end) {
        deflater.end();
      } else {
        kept.add(deflater);
      }
    }
  }

  static String task(int task) {
    CRC32 crc = new CRC32();
    byte[] out = new byte[1 << 16];
    long total = 0;
    for (int i = 0; i < 200; i++) {
      byte[] in = ("task " + task + " round " + i + " ").repeat(50).getBytes();
      Deflater deflater = new Deflater();
      deflater.setInput(in);
      deflater.finish();
      int n = deflater.deflate(out);
      deflater.end();
      crc.update(out, 0, n);
      total += n;
    }
    return "task " + task + " crc " + Long.toHexString(crc.getValue()) + " bytes " + total;
  }

  static void workload() throws Exception {
    ExecutorService pool = Executors.newFixedThreadPool(4);
    List<Future<String>> results = new ArrayList<>();
    for (int t = 0; t < 8; t++) {
      final int id = t;
      results.add(pool.submit(() -> task(id)));
    }
    for (Future<String> result : results) say(result.get());
    pool.shutdown();
  }

  public static void main(String[] args) throws Exception {
    switch (args[0]) {
      case "wait":
        say("ready");
        input.readLine();
        break;
      case "deflaters":
        say("ready");
        input.readLine();
        deflaters(Integer.parseInt(args[1]), args[2].equals("end"));
        say("done");
        input.readLine();
        break;
      case "workload":
        workload();
        break;
      default:
        throw new IllegalArgumentException(args[0]);
    }
  }
}
