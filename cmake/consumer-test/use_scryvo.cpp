// The published section tables are readable data of the library.
#include <scryvo/scryvo_csl.hpp>

#include <cstdio>

int main() {
  std::printf("scryvo: %lu section types\n", (unsigned long)Scryvo::_section_types_cnt);
  return Scryvo::_section_types_cnt > 0 ? 0 : 1;
}
