/*
 * Writes HTTP/1.1 responses over a BufferedStream and copies every byte read or written into the
 * traffic log, with sensitive content masked. A response runs in order: begin_response, the header
 * or headerf lines, end_header, the body through the buffered writes, and end_response. end_header
 * records how much of the held output is header. With CHUNKED set, flush uses that count to send
 * the header unframed and then frames the rest of the body as a chunk. Header values are screened
 * and percent-escaped where needed, and a small chunked answer leaves in a single write.
 */
#include "io/http_stream.hpp"

#include <stdio.h>
#include <string.h>

#include "io/escape.hpp"

namespace qvprof {

// The default is 16 MiB (16 * 1048576 bytes); setNodraMaxResponseSizeMB replaces it.
unsigned int HttpStream::NodraMaxResponseSizeBytes = 16777216;

namespace {

const unsigned long kMiB = 1048576;
const unsigned long kLargestResponseMiB = 4095;  // what 32 bits hold

// "<size in hex>\r\n", the line before a chunk; its length.
unsigned long chunk_size_line(char* at, unsigned long size) {
  char digits[16];
  unsigned long n = 0;
  // Digits come out lowest first and are then reversed; 16 hex digits cover any 64-bit size. For
  // example, 300 is 0x12c, so at gets "12c\r\n" and 5 is returned, while 0 still yields "0\r\n".
  do {
    digits[n++] = escape::kLowerHex[size & 15];
    size >>= 4;
  } while (size != 0);
  for (unsigned long i = 0; i < n; i++) at[i] = digits[n - 1 - i];
  memcpy(at + n, "\r\n", 2);
  return n + 2;
}

// Adapter for the output callback of escape::percent_escape: stream is the HttpStream, and true
// means the bytes were written.
bool write_to_stream(void* stream, const char* bytes, unsigned long n) {
  return static_cast<HttpStream*>(stream)->write(bytes, n) >= 0;
}

}  // namespace

HttpStream::HttpStream(Stream* stream, unsigned long input_size, unsigned long output_initial, unsigned long output_max,
                       HttpServer* server)
    : BufferedStream(stream, input_size, output_initial, output_max), _server(server), _header_bytes(0) {}

unsigned long HttpStream::setNodraMaxResponseSizeMB(unsigned long mb) {
  // The size is clamped to 2..4095 MiB, and the clamped value is returned so the caller learns
  // what took effect. An input of 0 gives 2 MiB (2097152 bytes), and 5000 gives 4095 MiB
  // (4293918720 bytes), which still fits the unsigned int.
  if (mb < 2) mb = 2;
  if (mb > kLargestResponseMiB) mb = kLargestResponseMiB;
  NodraMaxResponseSizeBytes = static_cast<unsigned int>(mb * kMiB);
  return mb;
}

// ---------------------------------------------------------------------------
// Traffic log

void HttpStream::log_non_sensitive_content(const char* buf, long n) {
  // An empty or failed read (n below 1) logs nothing. Sensitive content is logged as one '*' per
  // byte, so the log keeps the length of the traffic but not its bytes.
  if (n < 1 || !is_logging()) return;
  if ((_flags & SENSITIVE_CONTENT) == 0) {
    Log::write(buf, static_cast<unsigned long>(n));
    return;
  }
  for (long i = 0; i < n; i++) Log::put('*');
}

void HttpStream::vlog_non_sensitive_content(const char* format, va_list args) {
  if (!is_logging()) return;
  if ((_flags & SENSITIVE_CONTENT) == 0) {
    Log::vprint(format, args);
    return;
  }
  // The formatted length is measured without formatting into memory and then written as that many
  // stars; a negative length from vsnprintf writes none.
  int n = vsnprintf(nullptr, 0, format, args);
  for (int i = 0; i < n; i++) Log::put('*');
}

long HttpStream::read(char* buf, unsigned long len) {
  long n = BufferedStream::read(buf, len);
  log_non_sensitive_content(buf, n);
  return n;
}

long HttpStream::readline(char* buf, unsigned long len) {
  long n = BufferedStream::readline(buf, len);
  if (n >= 0 && is_logging()) {
    // n can exceed len, so at most the len bytes actually in buf are logged, followed by a
    // newline.
    log_non_sensitive_content(buf, static_cast<unsigned long>(n) < len ? n : static_cast<long>(len));
    log_non_sensitive_content("\n", 1);
  }
  return n;
}

long HttpStream::copy_in(const char* buf, unsigned long len) {
  // The bytes are logged before they are handed to the buffer.
  log_non_sensitive_content(buf, static_cast<long>(len));
  return BufferedStream::copy_in(buf, len);
}

long HttpStream::write(const char* buf, unsigned long len) {
  log_non_sensitive_content(buf, static_cast<long>(len));
  return BufferedStream::write(buf, len);
}

long HttpStream::vprint(const char* format, va_list args) {
  va_list copy;
  // args is consumed twice, by the log and by the buffered print, so the log gets its own copy;
  // reusing one va_list for both would be undefined.
  va_copy(copy, args);
  vlog_non_sensitive_content(format, copy);
  va_end(copy);
  return BufferedStream::vprint(format, args);
}

// ---------------------------------------------------------------------------
// Status line and headers

// Bytes that could end or split a header line are never written raw.
long HttpStream::write_header_value(const char* value, unsigned long len) {
  // percent_escape sends the value piecewise through write_to_stream; any negative result becomes
  // -1.
  return escape::percent_escape(write_to_stream, this, value, len, escape::is_header_safe, escape::kUpperHex) < 0 ? -1
                                                                                                                  : 0;
}

long HttpStream::begin_response(int code, const char* reason) {
  // The flag is set before the code is checked, so a refused code still marks the status as
  // written.
  _flags |= STATUS_WRITTEN;
  if (code < 100 || code > 999) return -1;
  char line[64] = "HTTP/1.1 000 ";
  const unsigned long prefix = sizeof "HTTP/1.1 000 " - 1;
  // The three digits overwrite the 000 placeholder; for example, 404 places '4', '0' and '4'.
  line[9] = static_cast<char>('0' + code / 100);
  line[10] = static_cast<char>('0' + code / 10 % 10);
  line[11] = static_cast<char>('0' + code % 10);
  unsigned long reason_length = strlen(reason);
  // In the fast path, a header-safe reason that fits in the 64-byte line together with its CRLF
  // goes out in one write. The prefix is 13 bytes, which leaves room for up to 49 reason bytes.
  // Otherwise the prefix, the escaped reason and the CRLF are written separately.
  if (reason_length + prefix + 2 <= sizeof line && escape::is_header_safe_text(reason, reason_length)) {
    memcpy(line + prefix, reason, reason_length);
    memcpy(line + prefix + reason_length, "\r\n", 2);
    return write(line, prefix + reason_length + 2) < 0 ? -1 : 0;
  }
  if (write(line, prefix) < 0) return -1;
  if (write_header_value(reason, reason_length) < 0) return -1;
  return write("\r\n", 2) < 0 ? -1 : 0;
}

// A line whose value needs no escape (nearly every one) is written whole.
long HttpStream::header(const char* name, const char* value) {
  // A null value writes an empty header. Only the value is screened; the name is written as given.
  if (value == nullptr) value = "";
  unsigned long name_length = strlen(name);
  unsigned long value_length = strlen(value);
  char line[512];
  // The 4 extra bytes are ": " and the CRLF. A 20-byte name with a 400-byte value needs 424 bytes
  // and takes the single write; longer or unsafe values go piece by piece.
  if (name_length + value_length + 4 <= sizeof line && escape::is_header_safe_text(value, value_length)) {
    memcpy(line, name, name_length);
    memcpy(line + name_length, ": ", 2);
    memcpy(line + name_length + 2, value, value_length);
    memcpy(line + name_length + 2 + value_length, "\r\n", 2);
    return write(line, name_length + value_length + 4) < 0 ? -1 : 0;
  }
  if (write(name, name_length) < 0 || write(": ", 2) < 0) return -1;
  if (write_header_value(value, value_length) < 0) return -1;
  return write("\r\n", 2) < 0 ? -1 : 0;
}

long HttpStream::headerf(const char* name, const char* format, ...) {
  va_list args;
  va_start(args, format);
  long result = vheaderf(name, format, args);
  va_end(args);
  return result;
}

// The value is formatted first so that it can be screened like any other.
long HttpStream::vheaderf(const char* name, const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  // vsnprintf with a null buffer returns the length the value needs; formatting through measure
  // leaves args unused for the real formatting.
  int len = vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (len < 0) return -1;
  char small[256];
  unsigned long size = static_cast<unsigned long>(len) + 1;
  // len + 1 leaves room for the terminator. Values up to 255 characters use the stack buffer; a
  // 300-character value allocates 301 bytes, which are freed with the same size below.
  char* value = size <= sizeof small ? small : static_cast<char*>(Memory::alloc(size));
  if (value == nullptr) return -1;
  vsnprintf(value, size, format, args);
  long result = -1;
  // Unlike header, the formatted value always takes the escaping path, in four writes.
  if (write(name, strlen(name)) >= 0 && write(": ", 2) >= 0 &&
      write_header_value(value, static_cast<unsigned long>(len)) >= 0 && write("\r\n", 2) >= 0) {
    result = 0;
  }
  if (value != small) Memory::free(value, size);
  return result;
}

long HttpStream::end_header() {
  _flags |= HEADER_ENDED;
  // _header_bytes counts the held header, including this blank line, so that a chunked flush can
  // send it without chunk framing.
  long result = write("\r\n", 2) < 0 ? -1 : 0;
  _header_bytes = _out.count();
  return result;
}

// ---------------------------------------------------------------------------
// Framing

long HttpStream::write_straight(const char* buf, unsigned long len) {
  // Bypasses the output buffer and succeeds only when every byte was written in one call.
  return _stream->write(buf, len) == static_cast<long>(len) ? static_cast<long>(len) : -1;
}

// The argument is ignored; all held output is flushed.
long HttpStream::flush(long) {
  if (_out.is_empty()) return 0;
  if (_stream->is_closed()) return -1;
  bool chunk = false;
  // With chunked framing, exactly _header_bytes of held header leave first. The remaining body
  // then gets its size line written straight to the stream, followed by the buffer and a CRLF. For
  // example, 120 header bytes and 300 body bytes give flush(120), "12c\r\n", the 300 bytes, then
  // "\r\n".
  if ((_flags & HEADER_ENDED) != 0 && (_flags & CHUNKED) != 0) {
    if (_header_bytes > 0) {
      if (BufferedStream::flush(static_cast<long>(_header_bytes)) != static_cast<long>(_header_bytes)) {
        return -1;
      }
      _header_bytes = 0;
    }
    if (!_out.is_empty()) {
      char size_line[24];
      if (write_straight(size_line, chunk_size_line(size_line, _out.count())) < 0) return -1;
      chunk = true;
    }
  }
  long flushed = BufferedStream::flush(-1);
  if (flushed < 0) return -1;
  // Without chunking, the part of the header already sent is deducted, clamped so that
  // _header_bytes cannot drop below zero.
  if ((_flags & CHUNKED) == 0) {
    _header_bytes -=
        static_cast<unsigned long>(flushed) < _header_bytes ? static_cast<unsigned long>(flushed) : _header_bytes;
  }
  if (chunk && write_straight("\r\n", 2) < 0) return -1;
  return 0;
}

// Framing added to a held body: its size line, the line end after it and
// the last chunk.
const unsigned long kChunkFraming = 24 + 2 + 5;

bool HttpStream::fits_one_write() const {
  // Only a chunked, uncut response with bytes held qualifies. Because _out.count() includes the
  // held header, this sum bounds the whole packet.
  unsigned int chunked = HEADER_ENDED | CHUNKED;
  return (_flags & (chunked | OUTPUT_CUT)) == chunked && !_out.is_empty() &&
         _out.count() + kChunkFraming <= ONE_WRITE_SIZE;
}

// The held header, the body as one chunk and the last chunk leave together:
// one segment for the peer instead of one per piece.
long HttpStream::end_in_one_write() {
  if (_stream->is_closed()) return -1;
  char packet[ONE_WRITE_SIZE];
  // The header goes first, unframed; the body follows as one chunk with its size line and CRLF,
  // and then the last chunk "0\r\n\r\n".
  unsigned long len = _out.take(packet, _header_bytes);
  unsigned long body = _out.count();
  if (body > 0) {
    len += chunk_size_line(packet + len, body);
    len += _out.take(packet + len, body);
    memcpy(packet + len, "\r\n", 2);
    len += 2;
  }
  memcpy(packet + len, "0\r\n\r\n", 5);
  len += 5;
  _flags &= ~CHUNKED;  // the last chunk is on its way already
  return write_straight(packet, len) < 0 ? -1 : 0;
}

// A failed flush or a body cut at the maximum size leaves the answer
// incomplete: the last chunk is then not sent, so the client cannot take the
// cut page for a whole one, and a cut answer ends the connection.
long HttpStream::end_response() {
  bool cut = (_flags & OUTPUT_CUT) != 0;
  long result = fits_one_write() ? end_in_one_write() : flush(-1);
  if (cut) {
    if (!_stream->is_closed()) _stream->close();
    result = -1;
  } else if (result >= 0 && !_stream->is_closed() && (_flags & CHUNKED) != 0) {
    result = write_straight("0\r\n\r\n", 5) < 0 ? -1 : 0;
  }
  // Flags and the header count are cleared so that the next response on a kept connection starts
  // fresh.
  _flags = 0;
  _header_bytes = 0;
  return result;
}

}  // namespace qvprof
