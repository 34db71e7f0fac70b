import java.nio.charset.StandardCharsets;
import java.util.ArrayList;
import java.util.List;
import java.util.concurrent.ThreadLocalRandom;
import java.util.zip.CRC32;
import java.util.zip.Deflater;

/**
 * A small service for the console demo: three order workers compress and
 * checksum records and end their Deflaters, while the report archiver keeps
 * every Deflater it makes and never ends one, so their native zlib memory
 * stays live. Runs until interrupted.
 */
public class DemoService {
  static final int ORDER_WORKERS = 3;
  // The archiver stops growing here, so the demo stays bounded (about 100 MB).
  static final int MAX_KEPT_REPORTS = 300;

  static byte[] record(int id) {
    StringBuilder text = new StringBuilder();
    for (int i = 0; i < 40; i++) {
      text.append("{\"order\":").append(id).append(",\"line\":").append(i).append(",\"qty\":")
          .append(ThreadLocalRandom.current().nextInt(100)).append("}\n");
    }
    return text.toString().getBytes(StandardCharsets.UTF_8);
  }

  /** The well-behaved path: every Deflater is ended. */
  static long compressOrder(int id, byte[] buffer) {
    Deflater deflater = new Deflater();
    try {
      deflater.setInput(record(id));
      deflater.finish();
      int n = deflater.deflate(buffer);
      CRC32 crc = new CRC32();
      crc.update(buffer, 0, n);
      return crc.getValue();
    } finally {
      deflater.end();
    }
  }

  /** The leak: the archiver keeps its Deflaters to "reuse" them and never ends them. */
  static final class ReportArchiver {
    private final List<Deflater> open = new ArrayList<>();

    int archive(int day, byte[] buffer) {
      Deflater deflater = new Deflater(Deflater.BEST_COMPRESSION);
      deflater.setInput(record(day));
      deflater.finish();
      int n = deflater.deflate(buffer);
      if (open.size() < MAX_KEPT_REPORTS) open.add(deflater);
      return n;
    }
  }

  static void orderWorker() {
    byte[] buffer = new byte[1 << 16];
    long checksum = 0;
    for (int id = 0; !Thread.currentThread().isInterrupted(); id++) {
      checksum ^= compressOrder(id, buffer);
      sleep(5);
    }
  }

  static void reportWorker() {
    ReportArchiver archiver = new ReportArchiver();
    byte[] buffer = new byte[1 << 16];
    for (int day = 0; !Thread.currentThread().isInterrupted(); day++) {
      archiver.archive(day, buffer);
      sleep(500);
    }
  }

  static void sleep(long ms) {
    try {
      Thread.sleep(ms);
    } catch (InterruptedException e) {
      Thread.currentThread().interrupt();
    }
  }

  public static void main(String[] args) throws Exception {
    List<Thread> threads = new ArrayList<>();
    for (int i = 0; i < ORDER_WORKERS; i++) threads.add(new Thread(DemoService::orderWorker, "order-" + i));
    threads.add(new Thread(DemoService::reportWorker, "report-archiver"));
    for (Thread thread : threads) thread.start();
    System.out.println("demo: " + ORDER_WORKERS + " order workers and the report archiver are running (Ctrl-C stops)");
    for (Thread thread : threads) thread.join();
  }
}
