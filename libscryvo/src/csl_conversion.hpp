// The CSL conversion with the one figure the exported entry point does not
// hand back: how many bytes it wrote. For programs built with the library's
// internals, such as the command-line converter.
#pragma once

namespace scryvo {

// As ScryvoCSL::convert_csl_to_bin; on success also stores the bytes written
// from area onwards in *written.
bool convert_csl(char* area, unsigned long max_size, int fd, const char* file_name, unsigned long* count,
                 unsigned long* written);

}  // namespace scryvo
