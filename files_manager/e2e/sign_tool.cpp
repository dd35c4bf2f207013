// Signs files with the program's own minisign module, as the publishing side does, so the
// end-to-end suite can check that what we sign verifies with `minisign -V` and in fileherd.
//
// Usage: sign_tool SECRET_KEY TRUSTED_COMMENT FILE...   writes FILE.minisig beside each FILE;
// the key's password, if it has one, is read from the environment variable SIGN_TOOL_PASSWORD.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "platform/minisign.hpp"

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fputs("usage: sign_tool SECRET_KEY TRUSTED_COMMENT FILE...\n", stderr);
    return 2;
  }
  const char* password = std::getenv("SIGN_TOOL_PASSWORD");
  for (int i = 3; i < argc; ++i) {
    std::ifstream in(argv[i], std::ios::binary);
    const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", argv[i]);
      return 1;
    }
    auto signature = fileherd::platform::minisign::sign_with_key_file(argv[1], file, argv[2],
                                                                      password ? password : "");
    if (!signature) {
      std::fprintf(stderr, "%s\n", signature.error().long_form().c_str());
      return 1;
    }
    std::ofstream(std::string(argv[i]) + ".minisig", std::ios::binary) << *signature;
  }
  return 0;
}
