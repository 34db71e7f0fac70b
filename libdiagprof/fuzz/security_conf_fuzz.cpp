// Fuzzes the "security.conf" reader through a real file descriptor: any text
// gives code 0 or a parse error naming the file, never a crash or a read past
// the line buffer, and every rule it accepts is valid.
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include "security/security_conf.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("security.conf", 0);
  if (fd < 0 || write(fd, data, size) != static_cast<ssize_t>(size)) abort();
  char path[64];
  snprintf(path, sizeof path, "/proc/self/fd/%d", fd);
  char error[128];
  snprintf(error, sizeof error, "Parse error at %s line ", path);

  qvprof::SecurityConf conf;
  qvprof::Result result;
  conf.read(path, result);
  close(fd);
  if (result.code() != 0 && (result.code() != -1 || strncmp(result.message(), error, strlen(error)) != 0)) abort();
  if (conf.session_timeout() <= 0) abort();
  for (unsigned int i = 0; i < conf.rule_count(); i++) {
    const qvprof::SecurityRule& rule = conf.rule_at(i);
    int kind = rule.kind();
    bool one_kind = kind == qvprof::SecurityRule::OWNER || kind == qvprof::SecurityRule::USER ||
                    kind == qvprof::SecurityRule::GROUP || kind == qvprof::SecurityRule::ALL;
    int level = rule.privilege().level();
    if (!rule.is_valid() || !one_kind || level < 0 || level > 9) abort();
  }
  return 0;
}
