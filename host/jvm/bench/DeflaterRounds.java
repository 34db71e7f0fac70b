import java.io.BufferedReader;
import java.io.InputStreamReader;
import java.util.zip.Deflater;

/**
 * Native allocation from Java: each round makes and ends 20,000 Deflaters
 * (about six malloc and six free calls in zlib and the JDK each) and prints
 * its time in microseconds. A round starts on each line of stdin.
 */
public class DeflaterRounds {
  public static void main(String[] args) throws Exception {
    BufferedReader input = new BufferedReader(new InputStreamReader(System.in));
    byte[] out = new byte[256];
    byte[] in = "a small payload".getBytes();
    System.out.println("ready");
    System.out.flush();
    while (input.readLine() != null) {
      long start = System.nanoTime();
      for (int i = 0; i < 20000; i++) {
        Deflater deflater = new Deflater();
        deflater.setInput(in);
        deflater.finish();
        deflater.deflate(out);
        deflater.end();
      }
      System.out.println((System.nanoTime() - start) / 1000);
      System.out.flush();
    }
  }
}
