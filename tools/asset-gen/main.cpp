// asset-gen <input_dir> <output.cpp> <symbol>
#include <cstdio>

#include "generate.hpp"

// Exit status separates the outcomes: 2 for a wrong argument count, 1 for a failed generate, 0 for
// success.
int main(int argc, char** argv) {
  // The program name counts too, so three arguments make 4.
  if (argc != 4) {
    std::fprintf(stderr, "usage: asset-gen <input_dir> <output.cpp> <symbol>\n");
    return 2;
  }
  const auto done = tavrine::asset_gen::generate(argv[1], argv[2], argv[3]);
  if (!done) {
    std::fprintf(stderr, "asset-gen: %s\n", done.error().c_str());
    return 1;
  }
  return 0;
}
